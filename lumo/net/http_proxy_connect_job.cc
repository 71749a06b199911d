/*
 * Runs a proxy connection as a state machine: connect to the proxy through an inner job, wrap that
 * job's socket in an HttpProxyClientSocket, open the tunnel, and on an authentication refusal go
 * round once more with NTLM. DoLoop() runs the steps until one has to wait or none is left; the
 * inner job and the tunnel socket both resume it through OnIOComplete(). At any time the
 * connection belongs to either transport_job_ or http_proxy_socket_, and success moves the latter
 * into the base class. The steps share next_state_ and ntlm_retry_.
 */
#include "lumo/net/http_proxy_connect_job.h"

#include <utility>

#include "lumo/base/logging.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/secure_zero_internal.h"
#include "lumo/net/transport_connect_job.h"

namespace lumo {

// The base gets a zero duration, so no window is set here; the tunnel window starts with
// ResetTimer() when an exchange begins.
HttpProxyConnectJob::HttpProxyConnectJob(const HostPortPair& endpoint,
                                         const ProxyServer& proxy_server,
                                         ConnectJob::Delegate* delegate)
    : ConnectJob(absl::ZeroDuration(), delegate),
      endpoint_(endpoint),
      proxy_server_(proxy_server) {}

HttpProxyConnectJob::~HttpProxyConnectJob() {
  // The sockets go first: their callbacks point here.
  http_proxy_socket_.reset();
  transport_job_.reset();
  internal::WipeProxyPassword(&proxy_server_);
}

bool HttpProxyConnectJob::HasEstablishedConnection() const {
  // The flag is needed because transport_job_ is released once its socket is passed on, and it
  // stays set through a start-over.
  if (has_established_connection_) return true;
  return transport_job_ && transport_job_->HasEstablishedConnection();
}

void HttpProxyConnectJob::OnConnectJobComplete(int result, ConnectJob* job) {
  OnIOComplete(result);
}

int HttpProxyConnectJob::ConnectInternal() {
  next_state_ = STATE_BEGIN_CONNECT;
  int rv = DoLoop(OK);
  if (rv != ERR_IO_PENDING) rv = HandleConnectResult(rv);
  return rv;
}

// HandleConnectResult() is not run on this path, so the failure reason is set here.
void HttpProxyConnectJob::OnTimedOutInternal() {
  set_proxy_failure_reason(ProxyFailureReason::kTimedOut);
  http_proxy_socket_.reset();
  transport_job_.reset();
  next_state_ = STATE_NONE;
}

int HttpProxyConnectJob::DoLoop(int result) {
  int rv = result;
  do {
    const int state = next_state_;
    // Cleared before the step runs, so a step that sets no successor ends the loop and its result
    // becomes the job's.
    next_state_ = STATE_NONE;
    switch (state) {
      case STATE_BEGIN_CONNECT:
        rv = DoBeginConnect();
        break;
      case STATE_TRANSPORT_CONNECT:
        rv = DoTransportConnect();
        break;
      case STATE_TRANSPORT_CONNECT_COMPLETE:
        rv = DoTransportConnectComplete(rv);
        break;
      case STATE_HTTP_PROXY_CONNECT:
        rv = DoHttpProxyConnect();
        break;
      case STATE_HTTP_PROXY_CONNECT_COMPLETE:
        rv = DoHttpProxyConnectComplete(rv);
        break;
      case STATE_HTTP_PROXY_NTLM_CONNECT:
        rv = DoHttpProxyNTLMConnect();
        break;
      case STATE_HTTP_PROXY_NTLM_CONNECT_COMPLETE:
        rv = DoHttpProxyNTLMConnectComplete(rv);
        break;
      default:
        rv = ERR_FAILED;
        break;
    }
    // ERR_IO_PENDING is tested first: after it the job may be gone.
  } while (rv != ERR_IO_PENDING && next_state_ != STATE_NONE);
  return rv;
}

void HttpProxyConnectJob::OnIOComplete(int result) {
  // A leftover completion after the window ended the job.
  if (is_finished()) return;
  int rv = DoLoop(result);
  if (rv == ERR_IO_PENDING) return;
  rv = HandleConnectResult(rv);
  // Must stay the last statement, since the delegate may destroy the job during the call.
  NotifyDelegateOfCompletion(rv);
}

int HttpProxyConnectJob::HandleConnectResult(int result) {
  if (result == OK) {
    SetSocket(std::move(http_proxy_socket_));
    return result;
  }
  // A tunnel that failed says why; reaching the proxy recorded its own.
  if (http_proxy_socket_) {
    set_proxy_failure_reason(http_proxy_socket_->failure_reason());
  }
  LUMO_LOG(0, "http proxy connect job failed:{}", result);
  LUMO_LOG(0, "http proxy connect job, proxy failure reason:{}",
           ProxyFailureReasonToString(proxy_failure_reason()));
  return result;
}

ProxyServer::Scheme HttpProxyConnectJob::GetProxyServerScheme() const {
  return proxy_server_.scheme();
}

int HttpProxyConnectJob::DoBeginConnect() {
  if (GetProxyServerScheme() != ProxyServer::SCHEME_HTTP) {
    // Only made directly, never by CreateConnectJob: there is no tunnel to
    // open, and success without a socket must not be reported.
    LUMO_LOG(0, "http proxy connect job with a non-http proxy scheme:{}",
             static_cast<int>(GetProxyServerScheme()));
    return ERR_UNEXPECTED;
  }
  next_state_ = STATE_TRANSPORT_CONNECT;
  return OK;
}

int HttpProxyConnectJob::DoTransportConnect() {
  // Set before the inner Connect(), whose report may arrive before that call returns and would
  // continue from next_state_.
  next_state_ = STATE_TRANSPORT_CONNECT_COMPLETE;
  transport_job_ = TransportConnectJob::CreateTransportConnectJob(
      proxy_server_.host_port_pair(), this);
  transport_job_->set_no_delay(no_delay());
  return transport_job_->Connect();
}

int HttpProxyConnectJob::DoTransportConnectComplete(int result) {
  if (result != OK) {
    LUMO_LOG(0, "http proxy connect job, connect failed:{}", result);
    set_proxy_failure_reason(ProxyFailureReason::kProxyUnreachable);
    // The inner error goes to the log; the caller sees one code for any failure to reach the
    // proxy.
    return ERR_PROXY_CONNECTION_FAILED;
  }
  has_established_connection_ = true;
  next_state_ =
      ntlm_retry_ ? STATE_HTTP_PROXY_NTLM_CONNECT : STATE_HTTP_PROXY_CONNECT;
  return OK;
}

void HttpProxyConnectJob::CreateHttpProxySocket() {
  // The socket has to be taken out before the inner job is destroyed on the next line.
  http_proxy_socket_ = client_socket_factory()->CreateHttpProxyClientSocket(
      transport_job_->PassSocket(), endpoint_, proxy_server_);
  transport_job_.reset();
}

int HttpProxyConnectJob::DoHttpProxyConnect() {
  next_state_ = STATE_HTTP_PROXY_CONNECT_COMPLETE;
  ResetTimer(tunnel_timeout_);
  CreateHttpProxySocket();
  return http_proxy_socket_->Connect(
      [this](int result) { OnIOComplete(result); });
}

int HttpProxyConnectJob::DoHttpProxyConnectComplete(int result) {
  // The flag limits this to one start-over; a second refusal is returned as it is. Returning OK
  // with a next state set keeps DoLoop() going.
  if (result == ERR_NETWORK_ACCESS_DENIED && !ntlm_retry_) {
    // The proxy wants authentication: once more, on a new connection, with
    // NTLM. The running window is left alone.
    next_state_ = STATE_BEGIN_CONNECT;
    http_proxy_socket_.reset();
    ntlm_retry_ = true;
    return OK;
  }
  return result;
}

int HttpProxyConnectJob::DoHttpProxyNTLMConnect() {
  next_state_ = STATE_HTTP_PROXY_NTLM_CONNECT_COMPLETE;
  // Starts a fresh window. With 30 s, a refusal after 10 s leaves 20 s for the new connection, and
  // the NTLM exchange then has its own 30 s.
  ResetTimer(tunnel_timeout_);
  CreateHttpProxySocket();
  return http_proxy_socket_->RestartWithNTLMAuth(
      [this](int result) { OnIOComplete(result); });
}

int HttpProxyConnectJob::DoHttpProxyNTLMConnectComplete(int result) {
  return result;
}

}  // namespace lumo
