#ifndef LUMO_NET_SOCKS5_CLIENT_SOCKET_H_
#define LUMO_NET_SOCKS5_CLIENT_SOCKET_H_

#include <memory>
#include <string>

#include "lumo/base/export.h"
#include "lumo/net/completion_once_callback.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/proxy_failure_reason.h"
#include "lumo/net/proxy_server.h"
#include "lumo/net/stream_socket.h"

namespace lumo {

// A stream socket that tunnels through a SOCKS version 5 proxy (RFC 1928).
// It wraps a socket already connected to the proxy; Connect() runs the
// client handshake: the method selection, the user name/password
// sub-negotiation of RFC 1929 when the proxy asks for it, and a CONNECT
// request that names the destination by its host text (the proxy resolves
// it; an IP literal goes in its canonical text). Once Connect() has
// succeeded, Read and Write carry the tunnelled stream.
//
// The destination host is read strictly before anything is sent (see
// TransportConnectJob): a text holding CR, LF, a space, another control
// byte or NUL, a leading dot, or a number form such as "0177.0.0.1" is
// refused. Only the method offered in the greeting may be chosen by the
// proxy; another is a protocol violation, so the password never goes to a
// proxy that was not asked to check it.
//
// Every reply is read with reads that ask for exactly the bytes it still
// lacks, so the first byte of the tunnelled stream is never taken by the
// handshake and stays for the first Read.
//
// Owns the transport. Every method runs on the IO thread that owns the
// transport; callbacks run there too and may destroy this object. The
// credentials are sent only inside the RFC 1929 request and never logged;
// every buffer that held that request is wiped before it is let go.
class LUMO_EXPORT SOCKS5ClientSocket : public StreamSocket {
 public:
  // `transport` must already be connected to the proxy. The credentials of
  // `proxy_server` are used when they hold a user name.
  SOCKS5ClientSocket(std::unique_ptr<StreamSocket> transport,
                     const HostPortPair& destination,
                     const ProxyServer& proxy_server);
  SOCKS5ClientSocket(const SOCKS5ClientSocket&) = delete;
  SOCKS5ClientSocket& operator=(const SOCKS5ClientSocket&) = delete;
  // Disconnects first; a pending callback never runs.
  ~SOCKS5ClientSocket() override;

  // Runs the handshake. OK at once when it has completed before (the
  // callback is dropped); ERR_IO_PENDING when `callback` will run later with
  // the result; otherwise the failure, returned without running the
  // callback. Failures: ERR_SOCKS_CONNECTION_FAILED for a protocol
  // violation, a refusal (of the method, the credentials or the CONNECT
  // request), a proxy that closes the connection, or a destination host,
  // user name or password longer than 255 bytes, or a destination host
  // refused as above (nothing is sent then); a method that was not offered;
  // ERR_UNEXPECTED while another Connect is pending; a transport failure
  // unchanged. A failed handshake may be started again from the greeting.
  int Connect(CompletionOnceCallback callback) override;
  // Closes the connection to the proxy and drops every pending callback
  // unrun. The handshake must be run again before the next Read or Write.
  void Disconnect() override;
  // The handshake has completed and the transport is connected.
  bool IsConnected() const override;

  // The tunnelled stream, passed to the transport with the same buffer and
  // length: a byte count (0 for end of stream), ERR_IO_PENDING, or a
  // negative NetError. ERR_SOCKET_NOT_CONNECTED until the handshake has
  // completed, so the caller's bytes never mix with the handshake's;
  // ERR_UNEXPECTED while another read (write) is pending.
  int Read(std::shared_ptr<IOBuffer> buf, int buf_len,
           CompletionOnceCallback callback) override;
  int Write(std::shared_ptr<IOBuffer> buf, int buf_len,
            CompletionOnceCallback callback) override;

  // Forwarded to the transport: the peer is the proxy, not the destination.
  int GetPeerAddress(IPEndPoint* address) const override;
  int GetLocalAddress(IPEndPoint* address) const override;
  int SetReceiveBufferSize(int size) override;
  int SetSendBufferSize(int size) override;

  // Which party refused, after Connect() failed (see ProxyFailureReason);
  // kNone before a failure and after a success.
  ProxyFailureReason failure_reason() const { return failure_reason_; }

 private:
  enum State {
    STATE_GREET_WRITE = 0,
    STATE_GREET_WRITE_COMPLETE = 1,
    STATE_GREET_READ = 2,
    STATE_GREET_READ_COMPLETE = 3,
    STATE_AUTH_NEGO_WRITE = 4,
    STATE_AUTH_NEGO_WRITE_COMPLETE = 5,
    STATE_AUTH_NEGO_READ = 6,
    STATE_AUTH_NEGO_READ_COMPLETE = 7,
    STATE_HANDSHAKE_WRITE = 8,
    STATE_HANDSHAKE_WRITE_COMPLETE = 9,
    STATE_HANDSHAKE_READ = 10,
    STATE_HANDSHAKE_READ_COMPLETE = 11,
    STATE_NONE = 12,
  };

  int DoLoop(int result);
  int DoGreetWrite();
  int DoGreetWriteComplete(int result);
  int DoGreetRead();
  int DoGreetReadComplete(int result);
  int DoAuthNegoWrite();
  int DoAuthNegoWriteComplete(int result);
  int DoAuthNegoRead();
  int DoAuthNegoReadComplete(int result);
  int DoHandshakeWrite();
  int DoHandshakeWriteComplete(int result);
  int DoHandshakeRead();
  int DoHandshakeReadComplete(int result);

  // Append the RFC 1929 request or the CONNECT request to `out`; OK.
  int BuildAuthNegoWriteBuffer(std::string* out) const;
  int BuildHandshakeWriteBuffer(std::string* out) const;

  // Sends the unsent rest of `buffer_`, and takes in what the current reply
  // still lacks (up to `read_header_size_`).
  int WriteBufferRest();
  int ReadReplyRest();
  // The shared tail of the three write completions: `next` once the whole
  // message is out.
  int OnMessageWritten(int result, State write_state, State next);
  // Appends the `result` bytes just read to `buffer_`.
  void AppendReadBytes(int result);

  // Records `reason` for failure_reason() and returns `result`.
  int Fail(int result, ProxyFailureReason reason);
  // A transport read or write failed: returned unchanged.
  int FailIO(int result);

  void OnIOComplete(int result);
  void DoCallback(int result);
  void OnReadWriteComplete(int result, CompletionOnceCallback* slot);

  std::unique_ptr<StreamSocket> transport_;
  int next_state_ = STATE_NONE;
  CompletionOnceCallback user_callback_;
  std::shared_ptr<IOBuffer> handshake_buf_;
  std::string buffer_;
  bool completed_handshake_ = false;
  int bytes_sent_ = 0;
  int bytes_received_ = 0;
  int read_header_size_ = 5;
  HostPortPair destination_;
  // The destination as the CONNECT request names it.
  std::string destination_text_;
  // The one method the greeting offered.
  char offered_method_ = 0x00;
  ProxyFailureReason failure_reason_ = ProxyFailureReason::kNone;
  ProxyServer proxy_server_;
  CompletionOnceCallback read_callback_;
  CompletionOnceCallback write_callback_;
};

}  // namespace lumo

#endif  // LUMO_NET_SOCKS5_CLIENT_SOCKET_H_
