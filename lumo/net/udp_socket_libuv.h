#ifndef LUMO_NET_UDP_SOCKET_LIBUV_H_
#define LUMO_NET_UDP_SOCKET_LIBUV_H_

#include <uv.h>

#include <memory>

#include "lumo/base/export.h"
#include "lumo/net/completion_once_callback.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_endpoint.h"

namespace lumo {

// A datagram socket over one libuv UDP handle on the current IO thread's
// loop. Every method runs on the IO thread that was current when `Open` ran;
// completion callbacks run there too, from inside the event loop, never
// before the call that started the operation has returned. A callback may
// start the next operation, close the socket or destroy it.
//
// One request carries one datagram each way. At most one receive and one
// send are outstanding at a time; a second one is refused with
// ERR_UNEXPECTED and leaves the pending one alone. libuv receives only while
// a receive is pending, straight into the caller's buffer: datagrams that
// arrive in between wait in the system's socket buffer.
//
// `Connect` only records a default destination for `Write`; incoming
// datagrams are not filtered by sender.
//
// The handle and the request of a send in flight belong to one owner at a
// time: this socket while it is open, then, from `Close` on, a request
// record of the IO pump that frees them once libuv has closed the handle.
// Nothing here logs.
class LUMO_EXPORT UDPSocketLibuv {
 public:
  UDPSocketLibuv();
  UDPSocketLibuv(const UDPSocketLibuv&) = delete;
  UDPSocketLibuv& operator=(const UDPSocketLibuv&) = delete;
  // Closes the socket; pending callbacks never run.
  ~UDPSocketLibuv();

  // Creates the handle on the current IO thread's loop. The family is not
  // used: the system socket is made by `Bind` or by the first send or
  // receive (an unbound socket is then bound to a system-chosen port).
  // Returns OK, ERR_UNEXPECTED when the socket is already open (the open
  // handle is kept), or the translated libuv failure (the socket stays
  // closed).
  int Open(AddressFamily family);

  // Whether the socket is open.
  bool IsValid() const;
  // Whether `Connect` has recorded a default destination. Close leaves it
  // (and the destination) in place for a reopened socket.
  bool is_connected() const { return connected_; }

  // Binds to `address` (port 0: chosen by the system). ERR_INVALID_HANDLE
  // when closed, ERR_ADDRESS_INVALID for an endpoint without a usable
  // address, or the translated libuv result.
  int Bind(const IPEndPoint& address);

  // Records `address` as the destination of `Write`; no system call is made.
  // ERR_INVALID_HANDLE when closed, ERR_SOCKET_IS_CONNECTED when a
  // destination is already recorded (it is kept), ERR_ADDRESS_INVALID for an
  // endpoint without a usable address.
  int Connect(const IPEndPoint& address);

  // The recorded destination; ERR_SOCKET_NOT_CONNECTED when closed or not
  // connected (`address` is then unchanged).
  int GetPeerName(IPEndPoint& address) const;
  // The bound local address; ERR_SOCKET_NOT_CONNECTED when closed, the
  // translated libuv failure when the socket is not bound yet, or
  // ERR_ADDRESS_INVALID. `address` is unchanged on failure.
  int GetSockName(IPEndPoint& address) const;

  // Receives the next datagram into the first `len` bytes of `buf`. Returns
  // ERR_IO_PENDING; `callback` then runs with the datagram's length (0 for an
  // empty datagram; a longer datagram is cut to `len` and completes with
  // `len`) or a negative NetError, and `*address` (when not null) holds the
  // sender; it must stay valid until the callback has run or the socket is
  // closed. A `len` of 0 completes with ERR_NO_BUFFER_SPACE.
  // Fails at once, without running `callback`, with ERR_INVALID_HANDLE when
  // closed, ERR_INVALID_ARGUMENT for a negative `len` or a null `buf`,
  // ERR_UNEXPECTED while a receive is pending, or the translated libuv
  // failure.
  int RecvFrom(std::shared_ptr<IOBuffer> buf, int len, IPEndPoint* address,
               CompletionOnceCallback callback);
  // RecvFrom without the sender.
  int Read(std::shared_ptr<IOBuffer> buf, int len,
           CompletionOnceCallback callback);

  // Sends the first `len` bytes of `buf` as one datagram to `address`.
  // Returns ERR_IO_PENDING; `callback` then runs with `len` or a negative
  // NetError (ERR_MSG_TOO_BIG for a datagram the system will not carry).
  // Fails at once, without running `callback`, with ERR_INVALID_HANDLE when
  // closed, ERR_INVALID_ARGUMENT for a negative `len` or a null `buf`,
  // ERR_UNEXPECTED while a send is pending, ERR_ADDRESS_INVALID for an
  // endpoint without a usable address, or the translated libuv failure.
  int SendTo(std::shared_ptr<IOBuffer> buf, int len, const IPEndPoint& address,
             CompletionOnceCallback callback);
  // SendTo the destination recorded by `Connect`; ERR_SOCKET_NOT_CONNECTED
  // without one.
  int Write(std::shared_ptr<IOBuffer> buf, int len,
            CompletionOnceCallback callback);

  // Set the system's receive and send buffer sizes (the system may round or
  // double them). ERR_INVALID_HANDLE when closed, otherwise the translated
  // libuv result (a failure also when the socket is not bound yet).
  int SetReceiveBufferSize(int size);
  int SetSendBufferSize(int size);

  // Closes the handle; pending callbacks are dropped unrun. A send in flight
  // keeps its memory until libuv has finished with the handle. The socket
  // may be opened again. Does nothing on a closed socket.
  void Close();

 private:
  struct RecvRecord {
    // Forgets the receive; the callback is left to the caller.
    void Reset() {
      buf.reset();
      len = 0;
      address = nullptr;
    }

    std::shared_ptr<IOBuffer> buf;
    int len = 0;
    IPEndPoint* address = nullptr;
    CompletionOnceCallback callback;
  };

  struct SendRecord {
    // Forgets the finished (or never started) send. The request must no
    // longer be known to libuv.
    void Reset() {
      buf.reset();
      len = 0;
      req.reset();
      uv_buf = uv_buf_init(nullptr, 0);
    }

    std::shared_ptr<IOBuffer> buf;
    int len = 0;
    CompletionOnceCallback callback;
    std::unique_ptr<uv_udp_send_t> req;
    uv_buf_t uv_buf = uv_buf_init(nullptr, 0);
  };

  // Stops libuv receiving unless a receive is pending again.
  void StopReceivingIfIdle();

  // libuv callbacks; each finds its socket through the handle's or the
  // request's `data` and does nothing when that is null (the socket closed).
  static void OnAlloc(uv_handle_t* handle, size_t suggested_size,
                      uv_buf_t* buf);
  static void OnRecv(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf,
                     const struct sockaddr* addr, unsigned flags);
  static void OnSend(uv_udp_send_t* req, int status);

  std::unique_ptr<uv_udp_t> handle_;
  RecvRecord recv_record_;
  SendRecord send_record_;
  bool connected_ = false;
  std::unique_ptr<IPEndPoint> connected_address_;
  // Whether libuv is receiving on the handle (between uv_udp_recv_start and
  // uv_udp_recv_stop).
  bool receiving_ = false;
};

}  // namespace lumo

#endif  // LUMO_NET_UDP_SOCKET_LIBUV_H_
