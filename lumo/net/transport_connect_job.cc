#include "lumo/net/transport_connect_job.h"

#include <algorithm>
#include <utility>

#include "lumo/base/logging.h"
#include "lumo/base/source_location.h"
#include "lumo/net/host_resolver.h"
#include "lumo/net/host_text_internal.h"
#include "lumo/net/net_errors.h"

namespace lumo {

namespace {

// How long the main attempt may stay pending before the IPv4-first attempt
// joins it.
constexpr absl::Duration kIPv6FallbackDelay = absl::Milliseconds(300);

bool IsIPv6(const IPEndPoint& endpoint) {
  return endpoint.GetFamily() == ADDRESS_FAMILY_IPV6;
}

// A second, IPv4-first attempt helps when the list starts with IPv6 but
// holds other families as well.
bool NeedsIPv4Fallback(const std::vector<IPEndPoint>& addresses) {
  return !addresses.empty() && IsIPv6(addresses.front()) &&
         !std::all_of(addresses.begin(), addresses.end(), IsIPv6);
}

}  // namespace

TransportConnectJob::TransportConnectJob(const HostPortPair& endpoint,
                                         ConnectJob::Delegate* delegate)
    : ConnectJob(ConnectionTimeout(), delegate), endpoint_(endpoint) {}

TransportConnectJob::~TransportConnectJob() = default;

// static
std::unique_ptr<ConnectJob> TransportConnectJob::CreateTransportConnectJob(
    const HostPortPair& endpoint, ConnectJob::Delegate* delegate) {
  return std::make_unique<TransportConnectJob>(endpoint, delegate);
}

// static
absl::Duration TransportConnectJob::ConnectionTimeout() {
  return absl::Seconds(240);
}

// static
void TransportConnectJob::MakeAddressListStartWithIPv4(
    std::vector<IPEndPoint>* list) {
  auto first_ipv4 = std::find_if(
      list->begin(), list->end(),
      [](const IPEndPoint& e) { return e.GetFamily() == ADDRESS_FAMILY_IPV4; });
  if (first_ipv4 == list->end() || first_ipv4 == list->begin()) return;
  std::rotate(list->begin(), first_ipv4, list->end());
}

bool TransportConnectJob::HasEstablishedConnection() const { return false; }

int TransportConnectJob::ConnectInternal() {
  next_state_ = STATE_RESOLVE_HOST;
  return DoLoop(OK);
}

int TransportConnectJob::DoLoop(int result) {
  int rv = result;
  do {
    const int state = next_state_;
    next_state_ = STATE_NONE;
    switch (state) {
      case STATE_RESOLVE_HOST:
        rv = DoResolveHost();
        break;
      case STATE_RESOLVE_HOST_COMPLETE:
        rv = DoResolveHostComplete(rv);
        break;
      case STATE_TRANSPORT_CONNECT:
        rv = DoTransportConnect();
        break;
      case STATE_TRANSPORT_CONNECT_COMPLETE:
        rv = DoTransportConnectComplete(rv);
        break;
      default:
        rv = ERR_FAILED;
        break;
    }
    // ERR_IO_PENDING is tested first: after it the job may be gone.
  } while (rv != ERR_IO_PENDING && next_state_ != STATE_NONE);
  return rv;
}

void TransportConnectJob::OnIOComplete(int result) {
  // A completion that arrives after the limit has ended the job (the
  // delegate kept it) has nobody to tell.
  if (is_finished()) return;
  const int rv = DoLoop(result);
  if (rv != ERR_IO_PENDING) NotifyDelegateOfCompletion(rv);
}

void TransportConnectJob::OnTimedOutInternal() {
  // The limit ends the job: a lookup still in flight has nobody to answer.
  resolve_request_.reset();
}

int TransportConnectJob::DoResolveHost() {
  next_state_ = STATE_RESOLVE_HOST_COMPLETE;
  // A text that is neither a name nor a canonical literal never reaches a
  // resolver, which might read it another way than the rest of the
  // library does.
  if (internal::ParseHostText(endpoint_.host()).kind ==
      internal::HostTextKind::kInvalid) {
    LUMO_LOG(0, "host resolve failed, host:{}",
             internal::HostTextForLog(endpoint_.host()));
    NotifyDelegateOfCompletion(ERR_NAME_NOT_RESOLVED);
    return ERR_IO_PENDING;
  }
  std::unique_ptr<HostResolveRequest> request = ResolveHostAsync(
      endpoint_,
      [this](bool success, const std::vector<IPEndPoint>& addresses) {
        OnResolveHostComplete(success, addresses);
      });
  // Without a request the answer was known at once: OnResolveHostComplete
  // has run, and may have finished and destroyed the job.
  if (request) resolve_request_ = std::move(request);
  return ERR_IO_PENDING;
}

int TransportConnectJob::DoResolveHostComplete(int result) {
  // The result arrives through OnResolveHostComplete instead.
  return ERR_IO_PENDING;
}

void TransportConnectJob::OnResolveHostComplete(
    bool success, const std::vector<IPEndPoint>& addresses) {
  // A resolver that answers with no usable address leaves nothing to
  // connect to; that is a failed resolution too.
  if (!success || addresses.empty()) {
    LUMO_LOG(0, "host resolve failed, host:{}",
             internal::HostTextForLog(endpoint_.host()));
    NotifyDelegateOfCompletion(ERR_NAME_NOT_RESOLVED);
    return;
  }
  for (const IPEndPoint& address : addresses) {
    LUMO_LOG(2, "after host resolve, endpoint:{}", address.ToString());
  }
  addresses_ = std::make_unique<std::vector<IPEndPoint>>(addresses);
  next_state_ = STATE_TRANSPORT_CONNECT;
  OnIOComplete(OK);
}

int TransportConnectJob::DoTransportConnect() {
  next_state_ = STATE_TRANSPORT_CONNECT_COMPLETE;
  transport_socket_ =
      client_socket_factory()->CreateTransportClientSocket(*addresses_);
  const bool need_fallback = NeedsIPv4Fallback(*addresses_);
  LUMO_LOG(2, "is need try ipv6 connect with ipv4 fallback:{}", need_fallback);
  const int rv =
      transport_socket_->Connect([this](int result) { OnIOComplete(result); });
  if (rv == ERR_IO_PENDING && need_fallback) {
    fallback_timer_.Start(LUMO_FROM_HERE, kIPv6FallbackDelay,
                          [this] { DoIPv6FallbackTransportConnect(); });
  }
  return rv;
}

int TransportConnectJob::DoTransportConnectComplete(int result) {
  LUMO_LOG(2, "transport connect complete, result:{}", result);
  if (result == OK) {
    IPEndPoint peer_address;
    IPEndPoint local_address;
    if (transport_socket_->GetPeerAddress(&peer_address) == OK &&
        transport_socket_->GetLocalAddress(&local_address) == OK) {
      LUMO_LOG(2, "transport connect complete, peer_addr:{}, local_addr:{}",
               peer_address.ToString(), local_address.ToString());
    }
    SetUpConnectedSocket(transport_socket_.get());
    SetSocket(std::move(transport_socket_));
  } else {
    LUMO_LOG(0, "transport connect failed:{}", result);
    transport_socket_.reset();
  }
  // The main attempt decided; a fallback attempt in flight is dropped.
  fallback_timer_.Stop();
  fallback_transport_socket_.reset();
  fallback_addresses_.reset();
  return result;
}

void TransportConnectJob::SetUpConnectedSocket(TransportClientSocket* socket) {
  if (no_delay() && !socket->SetNoDelay(true)) {
    LUMO_LOG(0, "transport connect, set no delay failed");
  }
}

void TransportConnectJob::DoIPv6FallbackTransportConnect() {
  if (is_finished()) return;
  LUMO_LOG(2, "ipv6 fallback transport connect");
  if (next_state_ != STATE_TRANSPORT_CONNECT_COMPLETE) return;

  fallback_addresses_ = std::make_unique<std::vector<IPEndPoint>>(*addresses_);
  MakeAddressListStartWithIPv4(fallback_addresses_.get());
  fallback_transport_socket_ =
      client_socket_factory()->CreateTransportClientSocket(
          *fallback_addresses_);
  const int rv = fallback_transport_socket_->Connect(
      [this](int result) { DoIPv6FallbackTransportConnectComplete(result); });
  if (rv != ERR_IO_PENDING) DoIPv6FallbackTransportConnectComplete(rv);
}

void TransportConnectJob::DoIPv6FallbackTransportConnectComplete(int result) {
  if (is_finished()) return;
  LUMO_LOG(2, "ipv6 fallback transport connect complete, result:{}", result);
  if (next_state_ != STATE_TRANSPORT_CONNECT_COMPLETE) return;

  if (result == OK) {
    IPEndPoint peer_address;
    IPEndPoint local_address;
    if (fallback_transport_socket_->GetPeerAddress(&peer_address) == OK &&
        fallback_transport_socket_->GetLocalAddress(&local_address) == OK) {
      LUMO_LOG(2,
               "fallback transport connect complete, peer_addr:{}, "
               "local_addr:{}",
               peer_address.ToString(), local_address.ToString());
    }
    SetUpConnectedSocket(fallback_transport_socket_.get());
    SetSocket(std::move(fallback_transport_socket_));
    next_state_ = STATE_NONE;
  } else {
    LUMO_LOG(2, "ipv6 fallback transport connect failed, result:{}", result);
    fallback_transport_socket_.reset();
    fallback_addresses_.reset();
  }
  // The fallback decided, whichever way: the main attempt is abandoned.
  transport_socket_.reset();
  NotifyDelegateOfCompletion(result);
}

}  // namespace lumo
