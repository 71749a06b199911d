#ifndef LUMO_NET_HTTP_PROXY_CONNECT_JOB_H_
#define LUMO_NET_HTTP_PROXY_CONNECT_JOB_H_

#include <memory>

#include "absl/time/time.h"
#include "lumo/base/export.h"
#include "lumo/net/connect_job.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/http_proxy_client_socket.h"
#include "lumo/net/proxy_server.h"

namespace lumo {

// The connect job that reaches a destination through an HTTP proxy: a TCP
// connection to the proxy (an inner TransportConnectJob, with its own 240 s
// limit), then a CONNECT tunnel over it. When the proxy answers the first
// CONNECT with 401 or 407, the job starts over once on a new connection to
// the proxy and authenticates with NTLM there. The result socket is the
// HttpProxyClientSocket.
//
// Each tunnel exchange (plain or NTLM) must finish within the tunnel window
// (30 s unless changed), counted from its start; a start-over does not stop
// the running window, so the second connection to the proxy must be made
// within what is left of it.
//
// Connect() returns ERR_IO_PENDING; the report follows through the delegate,
// possibly before Connect() returns (an unresolvable proxy host). Reports:
// ERR_PROXY_CONNECTION_FAILED when the proxy cannot be reached, the
// HttpProxyClientSocket's code when the tunnel fails, ERR_TIMED_OUT when a
// window expires. proxy_failure_reason() then tells them apart:
// kProxyUnreachable, kTimedOut, or the tunnel's own reason; a wrong
// password (refused by Basic and again after the NTLM start-over) is
// kAuthenticationRefused, whatever code the last exchange gave. Same thread
// and ownership rules as ConnectJob. The job
// keeps a copy of the proxy's credentials until it is destroyed, then wipes
// the password.
class LUMO_EXPORT HttpProxyConnectJob : public ConnectJob,
                                        public ConnectJob::Delegate {
 public:
  // The window each tunnel exchange gets by default.
  static constexpr absl::Duration kTunnelTimeout = absl::Seconds(30);

  HttpProxyConnectJob(const HostPortPair& endpoint,
                      const ProxyServer& proxy_server,
                      ConnectJob::Delegate* delegate);
  ~HttpProxyConnectJob() override;

  // True once a TCP connection to the proxy was made (and for the rest of
  // the job's life).
  bool HasEstablishedConnection() const override;

  // Replaces the tunnel window; takes effect at the next exchange. For
  // tests and hosts on slow links; zero means no window.
  void set_tunnel_timeout(absl::Duration timeout) { tunnel_timeout_ = timeout; }

  // The inner job's report.
  void OnConnectJobComplete(int result, ConnectJob* job) override;

 protected:
  enum State {
    STATE_BEGIN_CONNECT = 0,
    STATE_TRANSPORT_CONNECT = 1,
    STATE_TRANSPORT_CONNECT_COMPLETE = 2,
    STATE_HTTP_PROXY_CONNECT = 3,
    STATE_HTTP_PROXY_CONNECT_COMPLETE = 4,
    STATE_HTTP_PROXY_NTLM_CONNECT = 5,
    STATE_HTTP_PROXY_NTLM_CONNECT_COMPLETE = 6,
    STATE_NONE = 7,
  };

  int ConnectInternal() override;
  // The window ended the job: the connection to the proxy, or the attempt
  // to make one, is dropped at once.
  void OnTimedOutInternal() override;

  int DoLoop(int result);
  int DoBeginConnect();
  virtual int DoTransportConnect();
  int DoTransportConnectComplete(int result);
  int DoHttpProxyConnect();
  int DoHttpProxyConnectComplete(int result);
  int DoHttpProxyNTLMConnect();
  int DoHttpProxyNTLMConnectComplete(int result);

  int HandleConnectResult(int result);
  ProxyServer::Scheme GetProxyServerScheme() const;
  void OnIOComplete(int result);

 private:
  // Wraps the inner job's socket in a new HttpProxyClientSocket.
  void CreateHttpProxySocket();

  int next_state_ = STATE_NONE;
  HostPortPair endpoint_;
  ProxyServer proxy_server_;
  bool has_established_connection_ = false;
  bool ntlm_retry_ = false;
  absl::Duration tunnel_timeout_ = kTunnelTimeout;
  std::unique_ptr<ConnectJob> transport_job_;
  std::unique_ptr<HttpProxyClientSocket> http_proxy_socket_;
};

}  // namespace lumo

#endif  // LUMO_NET_HTTP_PROXY_CONNECT_JOB_H_
