#ifndef LUMO_NET_HTTP_PROXY_CLIENT_SOCKET_H_
#define LUMO_NET_HTTP_PROXY_CLIENT_SOCKET_H_

#include <memory>
#include <string>
#include <string_view>

#include "lumo/base/export.h"
#include "lumo/net/completion_once_callback.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/ntlm_client.h"
#include "lumo/net/proxy_failure_reason.h"
#include "lumo/net/proxy_server.h"
#include "lumo/net/stream_socket.h"

namespace lumo {

// A stream socket that opens an HTTP CONNECT tunnel to a destination over a
// transport already connected to an HTTP proxy, then passes reads and
// writes through. Connect() sends one CONNECT (with Basic credentials when
// the proxy has a user name); RestartWithNTLMAuth() runs the two-request
// NTLM exchange on the connection instead.
//
// Every method runs on the IO thread that owns the transport; callbacks run
// there too and may destroy this socket. The socket owns the transport. The
// proxy's password is never logged; the copies of it that the socket makes
// (the Basic header, the NTLM credentials) are built in buffers the socket
// owns and wiped once sent or used, and the socket's own copy when the
// socket is destroyed.
//
// The destination host is read strictly before anything is sent (see
// TransportConnectJob): a text holding CR, LF, a space, another control
// byte or NUL, a leading dot, or a number form such as "0177.0.0.1" is
// refused with ERR_TUNNEL_CONNECTION_FAILED, so no caller's text can add
// lines to the request. The request names an address in its canonical
// form, an IPv6 address in brackets: "CONNECT [::1]:443 HTTP/1.1" and
// "Host: [::1]:443".
class LUMO_EXPORT HttpProxyClientSocket : public StreamSocket {
 public:
  // The largest reply head (status line and headers) accepted from the
  // proxy; a longer one fails the tunnel.
  static constexpr int kMaxReplyHeadersSize = 16 * 1024;
  // The largest body of a 401/407 reply that is read and skipped to keep
  // the connection for the NTLM answer.
  static constexpr int kMaxDiscardedBodySize = 1024 * 1024;

  HttpProxyClientSocket(std::unique_ptr<StreamSocket> transport,
                        const HostPortPair& endpoint,
                        const ProxyServer& proxy_server);
  // As above with the NTLM client to use instead of the system's one (null
  // behaves like a system without NTLM).
  HttpProxyClientSocket(std::unique_ptr<StreamSocket> transport,
                        const HostPortPair& endpoint,
                        const ProxyServer& proxy_server,
                        std::unique_ptr<NtlmClient> ntlm_client);
  HttpProxyClientSocket(const HttpProxyClientSocket&) = delete;
  HttpProxyClientSocket& operator=(const HttpProxyClientSocket&) = delete;
  ~HttpProxyClientSocket() override;

  // Sends the CONNECT request and reads the reply. OK at once when the
  // tunnel is already up; otherwise ERR_IO_PENDING with `callback` to run
  // later, or the failure: ERR_NETWORK_ACCESS_DENIED for a 401 or 407 reply
  // (the caller may start over with RestartWithNTLMAuth on a new
  // connection), ERR_TUNNEL_CONNECTION_FAILED for any other refusal or an
  // unreadable reply, ERR_SOCKS_CONNECTION_FAILED when the proxy closes the
  // connection, ERR_SOCKET_NOT_CONNECTED without a transport, or the
  // transport's error.
  int Connect(CompletionOnceCallback callback) override;

  // Runs the NTLM exchange (negotiate, challenge, authenticate) on this
  // connection. Same returns as Connect(), except that a 401 or 407 to the
  // answer gives ERR_TUNNEL_CONNECTION_FAILED, a system without NTLM or
  // refused credentials give ERR_FAILED, and a reply without a usable
  // challenge gives ERR_SOCKS_CONNECTION_FAILED.
  int RestartWithNTLMAuth(CompletionOnceCallback callback);

  // Closes the transport; a pending Connect callback never runs.
  void Disconnect() override;
  // True while the tunnel is up and the transport connected.
  bool IsConnected() const override;

  // Before the tunnel is up both return ERR_TUNNEL_CONNECTION_FAILED and
  // touch nothing. Bytes the proxy sent after its 200 reply are the
  // tunnel's first bytes: the first reads return them at once.
  int Read(std::shared_ptr<IOBuffer> buf, int buf_len,
           CompletionOnceCallback callback) override;
  int Write(std::shared_ptr<IOBuffer> buf, int buf_len,
            CompletionOnceCallback callback) override;

  // Forwarded to the transport (the peer is the proxy).
  int GetPeerAddress(IPEndPoint* address) const override;
  int GetLocalAddress(IPEndPoint* address) const override;
  int SetReceiveBufferSize(int size) override;
  int SetSendBufferSize(int size) override;

  // Which party refused, after Connect() or RestartWithNTLMAuth() failed
  // (see ProxyFailureReason); kNone before a failure.
  ProxyFailureReason failure_reason() const { return failure_reason_; }

 private:
  enum State {
    STATE_NONE = 0,
    STATE_SEND_REQUEST = 1,
    STATE_SEND_REQUEST_COMPLETE = 2,
    STATE_READ_HEADERS = 3,
    STATE_READ_HEADERS_COMPLETE = 4,
    STATE_NTLM_INIT = 5,
    STATE_NTLM_WRITE = 6,
    STATE_NTLM_WRITE_COMPLETE = 7,
    STATE_NTLM_READ = 8,
    STATE_NTLM_READ_COMPLETE = 9,
    STATE_NTLM_WRITE_TOKEN = 10,
    STATE_NTLM_WRITE_TOKEN_COMPLETE = 11,
    STATE_NTLM_READ_RESULT = 12,
    STATE_NTLM_READ_RESULT_COMPLETE = 13,
    STATE_DONE = 14,
  };

  // What one read did to the reply being collected.
  enum class ReplyProgress {
    kNeedMore,  // the head has not ended yet, or a body is being skipped
    kComplete,  // `buffer_` holds the whole head
    kTooLong,   // the head passed kMaxReplyHeadersSize
  };

  bool CheckDone() const { return next_state_ == STATE_DONE; }

  int DoLoop(int result);
  int DoSendRequest();
  int DoSendRequestComplete(int result);
  int DoReadHeaders();
  int DoReadHeadersComplete(int result);
  int DoNTLMInit();
  int DoNTLMWrite();
  int DoNTLMWriteComplete(int result);
  int DoNTLMRead();
  int DoNTLMReadComplete(int result);
  int DoNTLMWriteToken();
  int DoNTLMWriteTokenComplete(int result);
  int DoNTLMReadResult();
  int DoNTLMReadResultComplete(int result);

  void OnIOComplete(int result);
  void DoCallback(int result);

  // Writes the unsent rest of `buffer_`, then continues in `complete_state`.
  int WriteBuffer(int complete_state);
  // After a write of `result` bytes: back to `write_state` until all is
  // sent, then on to `read_state`. `failure_message` logs a failed write.
  int WriteBufferComplete(int result, int write_state, int read_state,
                          const char* failure_message);
  // Reads the next piece of the reply, then continues in `complete_state`.
  int ReadReply(int complete_state);
  // Takes `result` bytes of the read into the reply.
  ReplyProgress TakeReplyBytes(int result);
  // TakeReplyBytes for a Do*Complete step: true once `buffer_` holds the
  // whole head; otherwise false with `*rv` the step's result (OK with
  // `read_again_state` next, or the failure of a head over the cap).
  bool TakeReply(int result, int read_again_state, int* rv);
  // The tunnel is up: bytes after the head are kept for the first Read.
  int EnterTunnel();

  // Reads the destination host strictly and keeps its "host:port" text for
  // the request; false (logged, reason recorded) when it is refused.
  bool CheckDestination();
  // Writes the CONNECT request into `buffer_`; with an `auth_scheme`, a
  // Proxy-Authorization header of that scheme carries the Base64 of
  // `credential`.
  void BuildRequest(std::string_view auth_scheme, std::string_view credential);
  // Records `reason` for failure_reason() and returns `result`.
  int Fail(int result, ProxyFailureReason reason);
  void WipeSecrets();

  std::unique_ptr<StreamSocket> transport_;
  int next_state_ = STATE_NONE;
  CompletionOnceCallback user_callback_;
  std::shared_ptr<IOBuffer> io_buffer_;
  // The request being sent, then the bytes of the reply.
  std::string buffer_;
  // The decoded NTLM challenge.
  std::string challenge_;
  int bytes_sent_ = 0;
  int bytes_received_ = 0;
  // The length of the reply head in `buffer_`, once it has ended (0 before).
  size_t reply_headers_size_ = 0;
  // Bytes of a 401/407 body still to be read and dropped.
  int64_t body_bytes_to_discard_ = 0;
  // Bytes that arrived after the 200 reply, not yet read by the caller.
  std::string tunnel_leftover_;
  bool ntlm_mode_ = false;
  HostPortPair endpoint_;
  // "host:port" as the request names the destination.
  std::string destination_text_;
  ProxyFailureReason failure_reason_ = ProxyFailureReason::kNone;
  ProxyServer proxy_server_;
  // Set when the NTLM client comes from the constructor.
  bool ntlm_client_given_ = false;
  std::unique_ptr<NtlmClient> ntlm_client_;
};

}  // namespace lumo

#endif  // LUMO_NET_HTTP_PROXY_CLIENT_SOCKET_H_
