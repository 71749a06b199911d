#ifndef LUMO_NET_PROXY_FAILURE_REASON_H_
#define LUMO_NET_PROXY_FAILURE_REASON_H_

#include "lumo/base/export.h"

namespace lumo {

// Why a connection through a proxy failed, one step finer than the
// NetError the job reports. The result codes stay what they always were (a
// refused SOCKS5 password and an HTTP proxy that refuses every credential
// both give ERR_SOCKS_CONNECTION_FAILED, for instance); this says which of
// the parties refused, so that a caller can tell a wrong password from an
// unreachable proxy or a destination the proxy would not reach, and decide
// whether trying again can help.
//
// Read it from ConnectJob::proxy_failure_reason() once the job has
// reported a failure. The text form (ProxyFailureReasonToString) is fixed
// and made for log lines; it never carries credentials, hosts or bytes
// from the peer.
enum class ProxyFailureReason {
  // No proxy failure: the job succeeded, has not reported yet, made no
  // proxy connection (a direct job), or failed before a proxy was involved.
  kNone = 0,
  // The TCP connection to the proxy could not be made: its host did not
  // resolve, the connection was refused, or the proxy was not reached in
  // time.
  kProxyUnreachable = 1,
  // The proxy refused the credentials, or asked for a kind of
  // authentication this client cannot give (a SOCKS5 proxy refusing every
  // offered method, an HTTP 401/407 that survives the NTLM start-over).
  kAuthenticationRefused = 2,
  // The proxy accepted the client but would not or could not reach the
  // destination (a SOCKS5 reply code other than success, an HTTP reply
  // other than 200, 401 or 407).
  kDestinationRefused = 3,
  // The proxy answered with bytes its protocol does not allow: a wrong
  // version, a method that was not offered, an unreadable or over-long
  // reply.
  kProtocolError = 4,
  // The proxy closed or reset the connection, or the connection failed,
  // before the tunnel was up.
  kConnectionLost = 5,
  // The handshake with the proxy did not finish within its time limit.
  kTimedOut = 6,
  // The destination host text was refused before anything was sent to the
  // proxy: it holds bytes no request may carry, or is neither a host name
  // nor an IP literal.
  kInvalidDestination = 7,
  // The client side could not take part: the system has no NTLM, the
  // credentials could not be turned into a token.
  kLocalFailure = 8,
};

// A short fixed text for logs: "none", "proxy unreachable",
// "authentication refused", "destination refused", "protocol error",
// "connection lost", "timed out", "invalid destination", "local failure";
// "unknown" for any other value.
LUMO_EXPORT const char* ProxyFailureReasonToString(ProxyFailureReason reason);

}  // namespace lumo

#endif  // LUMO_NET_PROXY_FAILURE_REASON_H_
