#include "lumo/net/proxy_server.h"

#include <mutex>
#include <tuple>
#include <utility>

#include "lumo/base/no_destructor.h"
#include "lumo/net/secure_zero_internal.h"

namespace lumo {

namespace {

// Holds the global proxy. Created on first use (the function-local static
// makes that race-free) and never destroyed, so it can be read during
// shutdown. std::mutex rather than absl::Mutex so that thread sanitizer
// builds can see the lock.
class GlobalProxyManager {
 public:
  static GlobalProxyManager* Get() {
    static NoDestructor<GlobalProxyManager> manager;
    return manager.get();
  }

  void SetProxy(const ProxyServer& proxy) {
    std::lock_guard<std::mutex> lock(mutex_);
    proxy_ = proxy;
  }

  // Returns a copy made while the lock is held; a reference would let the caller read the strings
  // while SetProxy overwrites them.
  ProxyServer GetProxy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return proxy_;
  }

 private:
  mutable std::mutex mutex_;
  ProxyServer proxy_;
};

}  // namespace

ProxyServer::ProxyServer() : scheme_(SCHEME_DIRECT), is_trusted_proxy_(false) {}

ProxyServer::ProxyServer(Scheme scheme, const HostPortPair& host_port_pair,
                         const ProxyAuth& proxy_auth)
    : scheme_(scheme),
      host_port_pair_(host_port_pair),
      is_trusted_proxy_(false),
      proxy_auth_(proxy_auth) {
  if (scheme_ == SCHEME_DIRECT || scheme_ == SCHEME_INVALID) {
    host_port_pair_ = HostPortPair();
    internal::SecureZeroString(&proxy_auth_.password);
    proxy_auth_ = ProxyAuth();
  }
}

// Every copy of a password this type makes is wiped when it is replaced or
// destroyed: a moved-from short string keeps its bytes in place, and a
// string that grows frees its old buffer as it was.
ProxyServer::ProxyServer(const ProxyServer& other) = default;

ProxyServer& ProxyServer::operator=(const ProxyServer& other) {
  if (this == &other) return *this;
  scheme_ = other.scheme_;
  host_port_pair_ = other.host_port_pair_;
  is_trusted_proxy_ = other.is_trusted_proxy_;
  internal::SecureZeroString(&proxy_auth_.password);
  proxy_auth_ = other.proxy_auth_;
  return *this;
}

ProxyServer::ProxyServer(ProxyServer&& other) noexcept
    : scheme_(other.scheme_),
      host_port_pair_(std::move(other.host_port_pair_)),
      is_trusted_proxy_(other.is_trusted_proxy_),
      proxy_auth_(std::move(other.proxy_auth_)) {
  internal::SecureZeroString(&other.proxy_auth_.password);
}

ProxyServer& ProxyServer::operator=(ProxyServer&& other) noexcept {
  if (this == &other) return *this;
  scheme_ = other.scheme_;
  host_port_pair_ = std::move(other.host_port_pair_);
  is_trusted_proxy_ = other.is_trusted_proxy_;
  internal::SecureZeroString(&proxy_auth_.password);
  proxy_auth_ = std::move(other.proxy_auth_);
  internal::SecureZeroString(&other.proxy_auth_.password);
  return *this;
}

ProxyServer::~ProxyServer() {
  internal::SecureZeroString(&proxy_auth_.password);
}

// static
ProxyServer ProxyServer::Direct() {
  return ProxyServer(SCHEME_DIRECT, HostPortPair(), ProxyAuth());
}

// static
int ProxyServer::GetDefaultPortForScheme(Scheme scheme) {
  switch (scheme) {
    case SCHEME_HTTP:
      return 80;
    case SCHEME_SOCKS:
      return 1080;
    // Also reached by numbers outside the enum, such as a cast 8.
    default:
      return -1;
  }
}

bool ProxyServer::operator==(const ProxyServer& other) const {
  return scheme_ == other.scheme_ &&
         host_port_pair_.Equals(other.host_port_pair_) &&
         is_trusted_proxy_ == other.is_trusted_proxy_;
}

bool ProxyServer::operator<(const ProxyServer& other) const {
  // Named int32_t copies, because std::tie binds lvalues; schemes then order by number, so 2 < 4 <
  // 16.
  const int32_t scheme = scheme_;
  const int32_t other_scheme = other.scheme_;
  return std::tie(scheme, host_port_pair_, is_trusted_proxy_) <
         std::tie(other_scheme, other.host_port_pair_, other.is_trusted_proxy_);
}

void SetGlobalProxy(const ProxyServer& proxy) {
  GlobalProxyManager::Get()->SetProxy(proxy);
}

ProxyServer GetGlobalProxy() { return GlobalProxyManager::Get()->GetProxy(); }

}  // namespace lumo
