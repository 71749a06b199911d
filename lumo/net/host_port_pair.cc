/*
 * Holds a host string and a port as a plain value; equality and ordering compare the two stored
 * fields directly, and the text form joins them without altering the host.
 */
#include "lumo/net/host_port_pair.h"

#include <utility>

#include "lumo/base/itoa.h"
#include "lumo/net/ip_endpoint.h"

namespace lumo {

HostPortPair::HostPortPair() : port_(0) {}

HostPortPair::HostPortPair(const std::string& host, unsigned short port)
    : host_(host), port_(port) {}

HostPortPair::HostPortPair(const HostPortPair& other) = default;
HostPortPair& HostPortPair::operator=(const HostPortPair& other) = default;

HostPortPair::HostPortPair(HostPortPair&& other) noexcept
    : host_(std::move(other.host_)), port_(other.port_) {
  // The standard leaves a moved-from string valid but unspecified, so this clear is what
  // guarantees an empty host.
  other.host_.clear();
}

HostPortPair& HostPortPair::operator=(HostPortPair&& other) noexcept {
  // Without this test a self-move would reach the clear below and lose the host.
  if (this != &other) {
    host_ = std::move(other.host_);
    other.host_.clear();
    port_ = other.port_;
  }
  return *this;
}

HostPortPair::~HostPortPair() = default;

// static
HostPortPair HostPortPair::FromIPEndPoint(const IPEndPoint& endpoint) {
  return HostPortPair(endpoint.ToStringWithoutPort(), endpoint.port());
}

void HostPortPair::set_host(const std::string& host) {
  if (&host != &host_) host_ = host;
}

bool HostPortPair::Equals(const HostPortPair& other) const {
  return port_ == other.port_ && host_ == other.host_;
}

bool HostPortPair::operator<(const HostPortPair& other) const {
  if (port_ != other.port_) return port_ < other.port_;
  return host_ < other.host_;
}

bool HostPortPair::IsEmpty() const { return host_.empty() && port_ == 0; }

std::string HostPortPair::ToString() const {
  std::string port_text;
  Itoa(port_, 10, &port_text);
  std::string text;
  // The 1 is for the colon: "a" with port 80 reserves 1 + 1 + 2 = 4 characters.
  text.reserve(host_.size() + 1 + port_text.size());
  text.append(host_).append(":").append(port_text);
  return text;
}

}  // namespace lumo
