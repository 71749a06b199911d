/*
 * Brings up a connection in two phases under one state machine: an inner ConnectJob reaches the
 * endpoint, then a TLSStreamSocket built on its socket runs the handshake. DoLoop feeds the result
 * of one step into the next until a step has to wait; the inner job's report and the handshake's
 * callback both come back in through OnIOComplete. Whichever of ConnectInternal and OnIOComplete
 * ran the loop to its end reports the result, and neither touches the job's members after that.
 */
#include "lumo/net/tls_connect_job.h"

#include <utility>

#include "lumo/base/logging.h"
#include "lumo/net/net_errors.h"

namespace lumo {

TLSConnectJob::TLSConnectJob(const HostPortPair& endpoint,
                             const ProxyServer& proxy,
                             std::shared_ptr<const TLSContext> context,
                             ConnectJob::Delegate* delegate)
    // The inner job limits the connection; the handshake's limit starts
    // once it is up.
    : ConnectJob(absl::ZeroDuration(), delegate),
      endpoint_(endpoint),
      proxy_(proxy),
      context_(std::move(context)),
      handshake_timeout_(HandshakeTimeout()) {}

TLSConnectJob::~TLSConnectJob() = default;

// static
std::unique_ptr<ConnectJob> TLSConnectJob::Create(
    const HostPortPair& endpoint, const ProxyServer& proxy,
    std::shared_ptr<const TLSContext> context, ConnectJob::Delegate* delegate) {
  return std::make_unique<TLSConnectJob>(endpoint, proxy, std::move(context),
                                         delegate);
}

// static
absl::Duration TLSConnectJob::HandshakeTimeout() { return absl::Seconds(30); }

bool TLSConnectJob::HasEstablishedConnection() const {
  return tls_socket_ != nullptr || (transport_job_ != nullptr &&
                                    transport_job_->HasEstablishedConnection());
}

int TLSConnectJob::ConnectInternal() {
  next_state_ = STATE_TRANSPORT_CONNECT;
  const int rv = DoLoop(OK);
  // Reported here so that every outcome comes through the delegate.
  if (rv != ERR_IO_PENDING) NotifyDelegateOfCompletion(rv);
  return ERR_IO_PENDING;
}

// Destroying tls_socket_ also drops the callback DoTLSHandshake gave it, so a handshake cut off
// here cannot call OnIOComplete later.
void TLSConnectJob::OnTimedOutInternal() {
  transport_job_.reset();
  tls_socket_.reset();
}

int TLSConnectJob::DoLoop(int result) {
  int rv = result;
  do {
    const int state = next_state_;
    // Cleared before the step runs, so a step that names no successor ends the loop. After a
    // refused connection, DoTransportConnectComplete returns the error with STATE_NONE left in
    // place, and that error leaves DoLoop.
    next_state_ = STATE_NONE;
    switch (state) {
      case STATE_TRANSPORT_CONNECT:
        rv = DoTransportConnect();
        break;
      case STATE_TRANSPORT_CONNECT_COMPLETE:
        rv = DoTransportConnectComplete(rv);
        break;
      case STATE_TLS_HANDSHAKE:
        rv = DoTLSHandshake();
        break;
      case STATE_TLS_HANDSHAKE_COMPLETE:
        rv = DoTLSHandshakeComplete(rv);
        break;
      default:
        rv = ERR_FAILED;
        break;
    }
  } while (rv != ERR_IO_PENDING && next_state_ != STATE_NONE);
  return rv;
}

void TLSConnectJob::OnIOComplete(int result) {
  if (is_finished()) return;
  const int rv = DoLoop(result);
  if (rv != ERR_IO_PENDING) NotifyDelegateOfCompletion(rv);
}

int TLSConnectJob::DoTransportConnect() {
  next_state_ = STATE_TRANSPORT_CONNECT_COMPLETE;
  transport_job_ = ConnectJob::CreateConnectJob(endpoint_, proxy_, this);
  transport_job_->set_no_delay(no_delay());
  transport_result_ = ERR_IO_PENDING;
  // A report made inside Connect() must not reach OnIOComplete: that would re-enter DoLoop and
  // destroy transport_job_ while its Connect() is still on the stack. The flag makes
  // OnConnectJobComplete store the code instead, and it is returned from here as if Connect() had
  // returned it.
  in_transport_connect_ = true;
  const int rv = transport_job_->Connect();
  in_transport_connect_ = false;
  if (rv != ERR_IO_PENDING) transport_result_ = rv;
  return transport_result_;
}

void TLSConnectJob::OnConnectJobComplete(int result, ConnectJob* job) {
  if (in_transport_connect_) {
    transport_result_ = result;
    return;
  }
  OnIOComplete(result);
}

int TLSConnectJob::DoTransportConnectComplete(int result) {
  if (result != OK) {
    // Copied out first, because the reason lives in the inner job that the next line destroys.
    set_proxy_failure_reason(transport_job_->proxy_failure_reason());
    transport_job_.reset();
    return result;
  }
  tls_socket_ = TLSStreamSocket::CreateClient(transport_job_->PassSocket(),
                                              endpoint_, context_);
  // This may run inside the inner job's report, which allows its delegate
  // to destroy it.
  transport_job_.reset();
  if (tls_socket_ == nullptr) return ERR_INVALID_ARGUMENT;
  ResetTimer(handshake_timeout_);
  next_state_ = STATE_TLS_HANDSHAKE;
  return OK;
}

int TLSConnectJob::DoTLSHandshake() {
  next_state_ = STATE_TLS_HANDSHAKE_COMPLETE;
  // Capturing a bare this works because the job owns the socket, and the socket drops its callback
  // when destroyed.
  return tls_socket_->Connect([this](int result) { OnIOComplete(result); });
}

int TLSConnectJob::DoTLSHandshakeComplete(int result) {
  if (result == OK) {
    LUMO_LOG(2, "tls connect complete, version:{}",
             tls_socket_->GetProtocolVersion());
    SetSocket(std::move(tls_socket_));
  } else {
    tls_socket_.reset();
  }
  return result;
}

}  // namespace lumo
