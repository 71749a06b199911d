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
// `Connect` connects the system socket: `Write` sends to the peer, only the
// peer's datagrams are received, and the system's report that nobody
// listens at the peer's port surfaces as ERR_CONNECTION_REFUSED.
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

  // Creates the handle on the current IO thread's loop for `family`. The
  // system socket is made by `Bind`, or by the first `Connect`, send or
  // receive, which bind an unbound socket to the family's any-address
  // (0.0.0.0 or ::) and a system-chosen port. Every endpoint given must be
  // of `family` (an IPv4-mapped IPv6 address is IPv6). With
  // ADDRESS_FAMILY_UNSPECIFIED the family is that of the first endpoint
  // given to `Bind`, `Connect` or a send, or IPv4 when a receive comes
  // first. Returns OK, ERR_UNEXPECTED when the socket is already open (the
  // open handle is kept), ERR_INVALID_ARGUMENT for a value that is no
  // family, or the translated libuv failure (the socket stays closed).
  int Open(AddressFamily family);

  // Whether the socket is open.
  bool IsValid() const;
  // Whether `Connect` has succeeded. Close leaves this (and the peer) in
  // place: a reopened socket is connected to the same peer again before its
  // first send or receive.
  bool is_connected() const { return connected_; }

  // Binds to `address` (port 0: chosen by the system). ERR_INVALID_HANDLE
  // when closed, ERR_ADDRESS_INVALID for an endpoint without a usable
  // address or of another family than the one opened, or the translated
  // libuv result (also when the socket is bound already).
  int Bind(const IPEndPoint& address);

  // Connects the socket to `address` (binding an unbound one first, see
  // `Open`): from then on it sends only there and receives only from there
  // (a datagram from elsewhere that was already queued is dropped too). No
  // packet is sent, so an absent peer shows only later, as
  // ERR_CONNECTION_REFUSED from a pending receive or from a later write.
  // Returns OK, ERR_INVALID_HANDLE when closed, ERR_SOCKET_IS_CONNECTED when
  // connected already (the first peer is kept), ERR_ADDRESS_INVALID for an
  // endpoint without a usable address or of another family than the one
  // opened, or the translated libuv failure (the socket stays unconnected).
  int Connect(const IPEndPoint& address);

  // The peer given to `Connect`; ERR_SOCKET_NOT_CONNECTED when closed or not
  // connected (`address` is then unchanged).
  int GetPeerName(IPEndPoint& address) const;
  // The bound local address; ERR_SOCKET_NOT_CONNECTED when closed, the
  // translated libuv failure when the socket is not bound yet, or
  // ERR_ADDRESS_INVALID. `address` is unchanged on failure.
  int GetSockName(IPEndPoint& address) const;

  // Receives the next datagram into the first `len` bytes of `buf`. Returns
  // ERR_IO_PENDING; `callback` then runs with the datagram's length (0 for an
  // empty datagram) or a negative NetError, and `*address` (when not null)
  // holds the sender; it must stay valid until the callback has run or the
  // socket is closed. A datagram longer than `len` completes with
  // ERR_MSG_TOO_BIG: `buf` holds its first `len` bytes, `*address` its
  // sender, and the rest is lost. A `len` of 0 completes with
  // ERR_NO_BUFFER_SPACE and leaves the datagram queued. A connected socket
  // completes with ERR_CONNECTION_REFUSED when the system learns that
  // nobody listens at the peer's port.
  // Fails at once, without running `callback`, with ERR_INVALID_HANDLE when
  // closed, ERR_INVALID_ARGUMENT for a negative `len` or a null `buf`,
  // ERR_UNEXPECTED while a receive is pending, or the translated libuv
  // failure (of binding or reconnecting the socket, see `Open` and
  // `is_connected`, or of starting to receive).
  int RecvFrom(std::shared_ptr<IOBuffer> buf, int len, IPEndPoint* address,
               CompletionOnceCallback callback);
  // RecvFrom without the sender.
  int Read(std::shared_ptr<IOBuffer> buf, int len,
           CompletionOnceCallback callback);

  // Sends the first `len` bytes of `buf` as one datagram to `address`.
  // Returns ERR_IO_PENDING; `callback` then runs with `len` or a negative
  // NetError (ERR_MSG_TOO_BIG for a datagram the system will not carry;
  // on a connected socket ERR_CONNECTION_REFUSED when an earlier datagram
  // found nobody at the peer's port).
  // Fails at once, without running `callback`, with ERR_INVALID_HANDLE when
  // closed, ERR_INVALID_ARGUMENT for a negative `len` or a null `buf`,
  // ERR_UNEXPECTED while a send is pending, ERR_ADDRESS_INVALID for an
  // endpoint without a usable address or of another family than the one
  // opened, ERR_SOCKET_IS_CONNECTED on a connected socket for any endpoint
  // but its peer, or the translated libuv failure.
  int SendTo(std::shared_ptr<IOBuffer> buf, int len, const IPEndPoint& address,
             CompletionOnceCallback callback);
  // SendTo the peer given to `Connect`; ERR_SOCKET_NOT_CONNECTED without
  // one.
  int Write(std::shared_ptr<IOBuffer> buf, int len,
            CompletionOnceCallback callback);

  // Set the system's receive and send buffer sizes in bytes (the system may
  // round, cap or double them). ERR_INVALID_HANDLE when closed,
  // ERR_INVALID_ARGUMENT for a size of 0 or less (nothing is changed),
  // otherwise the translated libuv result (a failure also when the socket
  // is not bound yet).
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

  // Whether `address` is of the socket's family (any, while unspecified).
  bool IsOfOpenedFamily(const IPEndPoint& address) const;
  // Binds an unbound socket to its family's any-address and a port the
  // system picks; `family` decides while the socket's is unspecified.
  int BindIfUnbound(AddressFamily family);
  // What a send or receive needs first: the binding above, and for a socket
  // reopened after Close the connection to its peer.
  int PrepareForIO(AddressFamily family);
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
  // The family given to Open, or once bound the family of the bound
  // address.
  AddressFamily family_ = ADDRESS_FAMILY_UNSPECIFIED;
  // Whether the current handle is bound. libuv never binds on its own: every
  // send, receive and Connect binds first (BindIfUnbound).
  bool bound_ = false;
  // Whether the current handle is connected to `connected_address_`; false
  // after Close until PrepareForIO reconnects a reopened socket.
  bool handle_connected_ = false;
  // Whether libuv is receiving on the handle (between uv_udp_recv_start and
  // uv_udp_recv_stop).
  bool receiving_ = false;
};

}  // namespace lumo

#endif  // LUMO_NET_UDP_SOCKET_LIBUV_H_
