#include "lumo/net/proxy_failure_reason.h"

namespace lumo {

const char* ProxyFailureReasonToString(ProxyFailureReason reason) {
  switch (reason) {
    case ProxyFailureReason::kNone:
      return "none";
    case ProxyFailureReason::kProxyUnreachable:
      return "proxy unreachable";
    case ProxyFailureReason::kAuthenticationRefused:
      return "authentication refused";
    case ProxyFailureReason::kDestinationRefused:
      return "destination refused";
    case ProxyFailureReason::kProtocolError:
      return "protocol error";
    case ProxyFailureReason::kConnectionLost:
      return "connection lost";
    case ProxyFailureReason::kTimedOut:
      return "timed out";
    case ProxyFailureReason::kInvalidDestination:
      return "invalid destination";
    case ProxyFailureReason::kLocalFailure:
      return "local failure";
  }
  return "unknown";
}

}  // namespace lumo
