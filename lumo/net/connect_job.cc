/*
 * Runs what the kinds of connect job have in common: the time limit, the single report and the
 * choice of the concrete class. Connect() starts the timer and then the subclass's
 * ConnectInternal(). A pending job ends either through NotifyDelegateOfCompletion() or through
 * OnTimeout(), which drops the socket and makes the same report. `finished_` joins these paths:
 * the first to end the job sets it, and later ones return without effect.
 */
#include "lumo/net/connect_job.h"

#include <utility>

#include "lumo/base/logging.h"
#include "lumo/base/source_location.h"
#include "lumo/net/http_proxy_connect_job.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/socks_connect_job.h"
#include "lumo/net/transport_connect_job.h"

namespace lumo {

ConnectJob::Delegate::~Delegate() = default;

ConnectJob::ConnectJob(absl::Duration timeout, Delegate* delegate)
    : timeout_(timeout), delegate_(delegate) {}

ConnectJob::~ConnectJob() = default;

int ConnectJob::Connect() {
  // Whole milliseconds decide, truncated toward zero: 0.9 ms becomes 0 and starts no timer, 1.5 ms
  // becomes 1 and does. The timer starts before ConnectInternal(), because that call may report
  // and destroy the job.
  if (absl::ToInt64Milliseconds(timeout_) != 0) {
    timer_.Start(LUMO_FROM_HERE, timeout_, [this] { OnTimeout(); });
  }
  const int result = ConnectInternal();
  if (result != ERR_IO_PENDING) {
    // The caller has the final result; no report may follow, so the limit
    // goes too.
    delegate_ = nullptr;
    finished_ = true;
    timer_.Stop();
  }
  // After ERR_IO_PENDING the report may already have been made and the job
  // destroyed: nothing of `this` is touched.
  return result;
}

void ConnectJob::SetConnectTimeout(int milliseconds) {
  timeout_ = absl::Milliseconds(milliseconds);
}

std::unique_ptr<StreamSocket> ConnectJob::PassSocket() {
  return std::move(socket_);
}

void ConnectJob::SetSocket(std::unique_ptr<StreamSocket> socket) {
  socket_ = std::move(socket);
}

void ConnectJob::NotifyDelegateOfCompletion(int result) {
  if (finished_) return;
  finished_ = true;
  // A delegate that keeps the job must not get a second report from the
  // limit.
  timer_.Stop();
  if (result != OK) LUMO_LOG(0, "connect job failed:{}", result);
  // Copied to a local and cleared first, because the call may destroy the job; no member is used
  // after it.
  Delegate* delegate = delegate_;
  delegate_ = nullptr;
  if (delegate != nullptr) delegate->OnConnectJobComplete(result, this);
}

void ConnectJob::ResetTimer(absl::Duration remaining) {
  timer_.Stop();
  if (finished_) return;
  if (remaining != absl::ZeroDuration()) {
    timer_.Start(LUMO_FROM_HERE, remaining, [this] { OnTimeout(); });
  }
}

ClientSocketFactory* ConnectJob::client_socket_factory() {
  return ClientSocketFactory::GetDefaultFactory();
}

void ConnectJob::OnTimedOutInternal() {}

void ConnectJob::OnTimeout() {
  if (finished_) return;
  LUMO_LOG(0, "connect job timeout");
  // A socket stored before the limit ran out is destroyed here, so the delegate does not find one
  // alongside ERR_TIMED_OUT.
  SetSocket(nullptr);
  OnTimedOutInternal();
  NotifyDelegateOfCompletion(ERR_TIMED_OUT);
}

// static
std::unique_ptr<ConnectJob> ConnectJob::CreateConnectJob(
    const HostPortPair& endpoint, const ProxyServer& proxy,
    Delegate* delegate) {
  const HostPortPair& proxy_address = proxy.host_port_pair();
  LUMO_LOG(2,
           "proxy_server scheme:{},host:{},port:{},username len:{},pass len:{}",
           static_cast<int>(proxy.scheme()), proxy_address.host(),
           proxy_address.port(), proxy.proxy_auth().username.size(),
           proxy.proxy_auth().password.size());
  switch (proxy.scheme()) {
    case ProxyServer::SCHEME_HTTP:
      return std::make_unique<HttpProxyConnectJob>(endpoint, proxy, delegate);
    case ProxyServer::SCHEME_SOCKS:
      return std::make_unique<SOCKSConnectJob>(endpoint, proxy, delegate);
    default:
      return TransportConnectJob::CreateTransportConnectJob(endpoint, delegate);
  }
}

// static
std::unique_ptr<ConnectJob> ConnectJob::CreateConnectJobWithGlobalProxy(
    const HostPortPair& endpoint, Delegate* delegate) {
  return CreateConnectJob(endpoint, GetGlobalProxy(), delegate);
}

}  // namespace lumo
