#ifndef LUMO_NET_TLS_CONNECT_JOB_H_
#define LUMO_NET_TLS_CONNECT_JOB_H_

#include <memory>

#include "absl/time/time.h"
#include "lumo/base/export.h"
#include "lumo/net/connect_job.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/proxy_server.h"
#include "lumo/net/tls_stream_socket.h"

namespace lumo {

// A connection that ends in TLS: connects to `endpoint` the way
// ConnectJob::CreateConnectJob does for `proxy` (directly, or through a
// SOCKS5 or HTTP CONNECT proxy), then runs a TLS handshake with `endpoint`
// over that connection. On OK the job's socket is a connected
// TLSStreamSocket.
//
// The inner job keeps its own limit for the connection; the handshake has
// a limit of its own (30 seconds unless set otherwise), started when the
// connection is up, and reports ERR_TIMED_OUT when it runs out. Failures
// are the inner job's codes (with its proxy_failure_reason(), which this
// job then reports too), or the handshake's (see TLSStreamSocket).
// Connect() always returns ERR_IO_PENDING; failures known at once are
// reported before it returns. Same thread and ownership rules as
// ConnectJob.
class LUMO_EXPORT TLSConnectJob : public ConnectJob,
                                  private ConnectJob::Delegate {
 public:
  TLSConnectJob(const HostPortPair& endpoint, const ProxyServer& proxy,
                std::shared_ptr<const TLSContext> context,
                ConnectJob::Delegate* delegate);
  ~TLSConnectJob() override;

  // A new, unstarted job; `context` must be a client context.
  static std::unique_ptr<ConnectJob> Create(
      const HostPortPair& endpoint, const ProxyServer& proxy,
      std::shared_ptr<const TLSContext> context,
      ConnectJob::Delegate* delegate);

  // The default limit of the handshake.
  static absl::Duration HandshakeTimeout();
  // Sets the handshake's limit for the next Connect(); zero means none.
  void set_handshake_timeout(absl::Duration timeout) {
    handshake_timeout_ = timeout;
  }

  // True from the moment the inner connection is up, or while the inner job
  // itself negotiates with a proxy.
  bool HasEstablishedConnection() const override;

 protected:
  int ConnectInternal() override;
  void OnTimedOutInternal() override;

 private:
  enum State {
    STATE_TRANSPORT_CONNECT,
    STATE_TRANSPORT_CONNECT_COMPLETE,
    STATE_TLS_HANDSHAKE,
    STATE_TLS_HANDSHAKE_COMPLETE,
    STATE_NONE,
  };

  int DoLoop(int result);
  int DoTransportConnect();
  int DoTransportConnectComplete(int result);
  int DoTLSHandshake();
  int DoTLSHandshakeComplete(int result);
  void OnIOComplete(int result);

  // The inner job's report.
  void OnConnectJobComplete(int result, ConnectJob* job) override;

  const HostPortPair endpoint_;
  const ProxyServer proxy_;
  const std::shared_ptr<const TLSContext> context_;
  absl::Duration handshake_timeout_;
  int next_state_ = STATE_NONE;
  std::unique_ptr<ConnectJob> transport_job_;
  // Set while the inner job's Connect() runs, to catch a report made
  // inside it.
  bool in_transport_connect_ = false;
  int transport_result_ = ERR_IO_PENDING;
  std::unique_ptr<TLSStreamSocket> tls_socket_;
};

}  // namespace lumo

#endif  // LUMO_NET_TLS_CONNECT_JOB_H_
