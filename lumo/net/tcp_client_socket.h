#ifndef LUMO_NET_TCP_CLIENT_SOCKET_H_
#define LUMO_NET_TCP_CLIENT_SOCKET_H_

#include <memory>
#include <vector>

#include "lumo/base/export.h"
#include "lumo/net/completion_once_callback.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/tcp_socket.h"
#include "lumo/net/transport_client_socket.h"

namespace lumo {

// A TCP client stream that tries a list of endpoints in order until one
// connects; only the last endpoint's error reaches the caller. All methods
// and callbacks on the IO thread of the transport; callbacks may destroy the
// object.
//
// The address index tells the state: -1 is idle (never connected or
// disconnected); a non-negative index is the endpoint being tried or the one
// connected.
class LUMO_EXPORT TCPClientSocket : public TransportClientSocket {
 public:
  // A socket that will connect to `addresses` in order.
  explicit TCPClientSocket(const std::vector<IPEndPoint>& addresses);
  // Wraps an already connected transport whose peer is `peer_address`; the
  // result is connected at once (used for accepted connections).
  TCPClientSocket(std::unique_ptr<TCPSocket> connected_socket,
                  const IPEndPoint& peer_address);
  TCPClientSocket(const TCPClientSocket&) = delete;
  TCPClientSocket& operator=(const TCPClientSocket&) = delete;
  // Disconnects; pending callbacks never run.
  ~TCPClientSocket() override;

  // A client over `bound_socket`, already bound to `bound_address`, that will
  // connect to `addresses`.
  static std::unique_ptr<TCPClientSocket> CreateFromBoundSocket(
      std::unique_ptr<TCPSocket> bound_socket,
      const std::vector<IPEndPoint>& addresses,
      const IPEndPoint& bound_address);

  // Socket: forwarded to the transport. Write returns `buf_len` when the
  // bytes were written at once (`callback` then never runs), which is the
  // common case.
  int Read(std::shared_ptr<IOBuffer> buf, int buf_len,
           CompletionOnceCallback callback) override;
  int Write(std::shared_ptr<IOBuffer> buf, int buf_len,
            CompletionOnceCallback callback) override;
  int SetReceiveBufferSize(int size) override;
  int SetSendBufferSize(int size) override;

  // StreamSocket:
  // OK at once when already connected or connecting (the callback is then
  // dropped and a pending connect keeps its own). ERR_UNEXPECTED for an
  // empty address list. Otherwise ERR_IO_PENDING, and `callback` gets OK or
  // the last endpoint's error.
  int Connect(CompletionOnceCallback callback) override;
  // The transport's: true once connected until Disconnect, also after end of
  // stream or an error.
  bool IsConnected() const override;
  // Closes the transport and returns to idle; Bind and Connect may be used
  // again.
  void Disconnect() override;
  int GetPeerAddress(IPEndPoint* address) const override;
  // The transport's local endpoint; before the transport is open, the bind
  // address, or ERR_SOCKET_NOT_CONNECTED without one.
  int GetLocalAddress(IPEndPoint* address) const override;

  // TransportClientSocket:
  // Binds every connection attempt to `address`. ERR_UNEXPECTED once a
  // connection was started or a bind address is already set.
  int Bind(const IPEndPoint& address) override;
  bool SetNoDelay(bool no_delay) override;

 private:
  enum ConnectState {
    STATE_CONNECT = 0,
    STATE_CONNECT_COMPLETE = 1,
    STATE_NONE = 2,
  };

  TCPClientSocket(std::unique_ptr<TCPSocket> socket,
                  const std::vector<IPEndPoint>& addresses,
                  int current_address_index,
                  std::unique_ptr<IPEndPoint> bind_address);

  // Starts the connection to one endpoint.
  virtual int ConnectInternal(const IPEndPoint& endpoint);

  int OpenSocket(AddressFamily family);
  int DoConnectLoop(int result);
  int DoConnect();
  int DoConnectComplete(int result);
  void DidCompleteConnect(int result);
  void DidCompleteRead(int result);
  void DidCompleteWrite(int result);

  std::unique_ptr<TCPSocket> socket_;
  std::unique_ptr<IPEndPoint> bind_address_;
  std::vector<IPEndPoint> addresses_;
  int current_address_index_;
  CompletionOnceCallback connect_callback_;
  CompletionOnceCallback read_callback_;
  CompletionOnceCallback write_callback_;
  ConnectState next_connect_state_ = STATE_NONE;
};

}  // namespace lumo

#endif  // LUMO_NET_TCP_CLIENT_SOCKET_H_
