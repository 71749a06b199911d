#include "lumo/net/socks_connect_job.h"

#include <utility>

#include "lumo/base/logging.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/transport_connect_job.h"

namespace lumo {

SOCKSConnectJob::SOCKSConnectJob(const HostPortPair& endpoint,
                                 const ProxyServer& proxy_server,
                                 ConnectJob::Delegate* delegate)
    : ConnectJob(absl::ZeroDuration(), delegate),
      endpoint_(endpoint),
      proxy_server_(proxy_server) {}

SOCKSConnectJob::~SOCKSConnectJob() = default;

// static
absl::Duration SOCKSConnectJob::HandshakeTimeout() { return absl::Seconds(30); }

bool SOCKSConnectJob::HasEstablishedConnection() const {
  return next_state_ == STATE_SOCKS_CONNECT ||
         next_state_ == STATE_SOCKS_CONNECT_COMPLETE;
}

void SOCKSConnectJob::OnTimedOutInternal() {
  // Only the handshake runs under this job's own limit; the inner job
  // reports its own timeout as a failure to reach the proxy.
  set_proxy_failure_reason(ProxyFailureReason::kTimedOut);
}

int SOCKSConnectJob::ConnectInternal() {
  next_state_ = STATE_TRANSPORT_CONNECT;
  return DoLoop(OK);
}

int SOCKSConnectJob::DoLoop(int result) {
  int rv = result;
  do {
    const int state = next_state_;
    next_state_ = STATE_NONE;
    switch (state) {
      case STATE_TRANSPORT_CONNECT:
        rv = DoTransportConnect();
        break;
      case STATE_TRANSPORT_CONNECT_COMPLETE:
        rv = DoTransportConnectComplete(rv);
        break;
      case STATE_SOCKS_CONNECT:
        rv = DoSOCKSConnect();
        break;
      case STATE_SOCKS_CONNECT_COMPLETE:
        rv = DoSOCKSConnectComplete(rv);
        break;
      default:
        rv = ERR_FAILED;
        break;
    }
    // ERR_IO_PENDING is tested first: after it the job may be gone.
  } while (rv != ERR_IO_PENDING && next_state_ != STATE_NONE);
  return rv;
}

void SOCKSConnectJob::OnIOComplete(int result) {
  // A completion after the limit ended the job (its delegate kept it) has
  // nobody to tell.
  if (is_finished()) return;
  const int rv = DoLoop(result);
  if (rv != ERR_IO_PENDING) NotifyDelegateOfCompletion(rv);
}

void SOCKSConnectJob::OnConnectJobComplete(int result, ConnectJob* job) {
  OnIOComplete(result);
}

int SOCKSConnectJob::DoTransportConnect() {
  next_state_ = STATE_TRANSPORT_CONNECT_COMPLETE;
  transport_job_ = TransportConnectJob::CreateTransportConnectJob(
      proxy_server_.host_port_pair(), this);
  transport_job_->set_no_delay(no_delay());
  // The inner report may come, and finish this job, before Connect()
  // returns; nothing after the call touches the job.
  return transport_job_->Connect();
}

int SOCKSConnectJob::DoTransportConnectComplete(int result) {
  if (result != OK) {
    LUMO_LOG(0, "socks connect job, connect failed:{}", result);
    set_proxy_failure_reason(ProxyFailureReason::kProxyUnreachable);
    return ERR_PROXY_CONNECTION_FAILED;
  }
  // The handshake gets its own limit from the moment the proxy is reached.
  ResetTimer(handshake_timeout_);
  next_state_ = STATE_SOCKS_CONNECT;
  return OK;
}

int SOCKSConnectJob::DoSOCKSConnect() {
  next_state_ = STATE_SOCKS_CONNECT_COMPLETE;
  socks_socket_ = std::make_unique<SOCKS5ClientSocket>(
      transport_job_->PassSocket(), endpoint_, proxy_server_);
  // We are inside the inner job's report, and it touches nothing of itself
  // after the report returns.
  transport_job_.reset();
  return socks_socket_->Connect([this](int result) { OnIOComplete(result); });
}

int SOCKSConnectJob::DoSOCKSConnectComplete(int result) {
  if (result != OK) {
    LUMO_LOG(0, "socks connect job, socks client socket return failed:{}",
             result);
    set_proxy_failure_reason(socks_socket_->failure_reason());
    LUMO_LOG(0, "socks connect job, proxy failure reason:{}",
             ProxyFailureReasonToString(socks_socket_->failure_reason()));
    socks_socket_->Disconnect();
    return result;
  }
  SetSocket(std::move(socks_socket_));
  return OK;
}

}  // namespace lumo
