#ifndef LUMO_NET_TCP_SOCKET_H_
#define LUMO_NET_TCP_SOCKET_H_

#include <memory>

#include "lumo/base/export.h"
#include "lumo/net/completion_once_callback.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_endpoint.h"

namespace lumo {

// A TCP transport: the same object serves as a client (open, optionally
// bind, connect) or as a listener (open, bind, listen, accept). Every method
// runs on the IO thread that was current when `Open` ran, and completion
// callbacks run there too, from inside the event loop; a callback may destroy
// the socket.
//
// Each asynchronous method either finishes at once (OK, a byte count or a
// negative NetError; the callback is then dropped unrun) or returns
// ERR_IO_PENDING and runs its callback exactly once later. Callers must
// handle both for every call: a write that completes at once, in particular,
// runs no callback. At most one read,
// one write, one connect and one accept are outstanding at a time. After
// `Close` no pending callback ever runs.
class LUMO_EXPORT TCPSocket {
 public:
  virtual ~TCPSocket();

  // Creates the handle on the current IO thread's loop. The family is chosen
  // later by `Bind` or `Connect`. Only on a socket that is not open.
  virtual int Open(AddressFamily family) = 0;
  // ERR_ADDRESS_INVALID for an endpoint without a usable address, otherwise
  // the system's answer (OK, ERR_ADDRESS_IN_USE, ...).
  virtual int Bind(const IPEndPoint& address) = 0;
  // Starts listening; connections that arrive before `Accept` is called wait
  // in the kernel's queue of at most `backlog` connections.
  virtual int Listen(int backlog) = 0;
  // Hands out the next accepted connection in `*socket` and its peer in
  // `*address` (which may be null). Returns OK when one was already queued,
  // ERR_IO_PENDING when `callback` will run once one arrives, or the error of
  // a failed accept.
  virtual int Accept(std::unique_ptr<TCPSocket>* socket, IPEndPoint* address,
                     CompletionOnceCallback callback) = 0;
  // Returns ERR_IO_PENDING and later runs `callback` with OK or the failure;
  // an unusable endpoint gives ERR_ADDRESS_INVALID at once.
  virtual int Connect(const IPEndPoint& address,
                      CompletionOnceCallback callback) = 0;
  // True from a successful connect until Close, also after end of stream or
  // an error: only Close clears it.
  virtual bool IsConnected() const = 0;
  // Reads up to `len` bytes straight into `buf`. Returns ERR_IO_PENDING; the
  // callback receives the byte count, 0 at end of stream, or an error.
  // ERR_SOCKET_NOT_CONNECTED when not connected.
  virtual int Read(std::shared_ptr<IOBuffer> buf, int len,
                   CompletionOnceCallback callback) = 0;
  // Writes all `len` bytes of `buf`. Returns `len` when they were written at
  // once (the callback does not run), or ERR_IO_PENDING and the callback
  // receives `len` or an error, or an error at once.
  // ERR_SOCKET_NOT_CONNECTED when not connected.
  virtual int Write(std::shared_ptr<IOBuffer> buf, int len,
                    CompletionOnceCallback callback) = 0;
  // True when the option was applied. Both require an open socket.
  virtual bool SetKeepAlive(bool enable, unsigned int delay) = 0;
  virtual bool SetNoDelay(bool no_delay) = 0;
  // Closes the connection or listener and drops every pending callback.
  // The socket can be opened again afterwards.
  virtual void Close() = 0;
  // True while the socket is open.
  virtual bool IsValid() const = 0;
  // OK and the endpoint, ERR_SOCKET_NOT_CONNECTED on a socket that is not
  // open, or the system's error; `address` is untouched on failure.
  virtual int GetSockName(IPEndPoint& address) const = 0;
  virtual int GetPeerName(IPEndPoint& address) const = 0;
  // Sets the kernel buffer size (0 only reads it). ERR_INVALID_HANDLE on a
  // socket that is not open.
  virtual int SetReceiveBufferSize(int size) = 0;
  virtual int SetSendBufferSize(int size) = 0;

  // A new, closed libuv-based socket; the caller owns it.
  static TCPSocket* GetNewInstance();
};

}  // namespace lumo

#endif  // LUMO_NET_TCP_SOCKET_H_
