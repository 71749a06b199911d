#ifndef LUMO_NET_TRANSPORT_CONNECT_JOB_H_
#define LUMO_NET_TRANSPORT_CONNECT_JOB_H_

#include <memory>
#include <vector>

#include "absl/time/time.h"
#include "lumo/base/export.h"
#include "lumo/net/connect_job.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/host_resolver.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/stream_socket.h"
#include "lumo/net/transport_client_socket.h"
#include "lumo/task/timer.h"

namespace lumo {

// The connect job for a plain TCP connection: resolves the destination (on
// a resolver thread, see ResolveHostAsync, so the IO thread never waits for
// a slow resolver), then connects to the resolved addresses in order through
// a transport client socket.
//
// When the first address is IPv6 and the list also holds other families, a
// second attempt over the same list rotated to start at its first IPv4
// address starts if the first is still pending 300 ms after it began; the
// first attempt to finish, successfully or not, decides the job and the
// other is dropped. The whole job is limited to ConnectionTimeout().
//
// Connect() always returns ERR_IO_PENDING. A host that fails at once (empty,
// or holding a NUL), or a first attempt that fails at once, is reported
// before it returns; a name the resolver rejects is reported later. An IP
// literal skips the resolver thread. Destroying the job, or its limit
// ending it, cancels a lookup in flight. Same thread and ownership rules as
// ConnectJob.
//
// The host is read strictly first (a host name, canonical dotted-decimal
// IPv4 or an IPv6 literal): a text holding CR, LF, a space, another control
// byte or NUL, a leading dot, or a number form such as "0177.0.0.1" that
// resolvers read in more than one way, is refused with
// ERR_NAME_NOT_RESOLVED before any lookup. The connected socket gets
// TCP_NODELAY unless no_delay() was switched off.
class LUMO_EXPORT TransportConnectJob : public ConnectJob {
 public:
  TransportConnectJob(const HostPortPair& endpoint,
                      ConnectJob::Delegate* delegate);
  ~TransportConnectJob() override;

  // A new, unstarted job for `endpoint`.
  static std::unique_ptr<ConnectJob> CreateTransportConnectJob(
      const HostPortPair& endpoint, ConnectJob::Delegate* delegate);

  // The limit of the whole job: 240 seconds.
  static absl::Duration ConnectionTimeout();

  // Rotates `list` left so that its first IPv4 entry comes first, keeping
  // the order of the entries otherwise ([6a, 6b, 4a, 6c, 4b] becomes
  // [4a, 6c, 4b, 6a, 6b]). A list without IPv4 entries, or already starting
  // with one, is left as it is.
  static void MakeAddressListStartWithIPv4(std::vector<IPEndPoint>* list);

  // A direct connection has no intermediate hop: always false.
  bool HasEstablishedConnection() const override;

 protected:
  enum State {
    STATE_RESOLVE_HOST = 0,
    STATE_RESOLVE_HOST_COMPLETE = 1,
    STATE_TRANSPORT_CONNECT = 2,
    STATE_TRANSPORT_CONNECT_COMPLETE = 3,
    STATE_NONE = 4,
  };

  int ConnectInternal() override;
  void OnTimedOutInternal() override;

  int DoLoop(int result);
  int DoResolveHost();
  int DoResolveHostComplete(int result);
  virtual int DoTransportConnect();
  int DoTransportConnectComplete(int result);

  // The fallback timer fired: start the IPv4-first attempt.
  void DoIPv6FallbackTransportConnect();
  void DoIPv6FallbackTransportConnectComplete(int result);

  // Completion of the main attempt, and the re-entry after resolution.
  void OnIOComplete(int result);
  void OnResolveHostComplete(bool success,
                             const std::vector<IPEndPoint>& addresses);

 private:
  HostPortPair endpoint_;
  int next_state_ = STATE_NONE;
  std::unique_ptr<HostResolveRequest> resolve_request_;
  // Turns TCP_NODELAY on for a connected attempt, unless switched off.
  void SetUpConnectedSocket(TransportClientSocket* socket);

  std::unique_ptr<TransportClientSocket> transport_socket_;
  std::unique_ptr<std::vector<IPEndPoint>> addresses_;
  std::unique_ptr<TransportClientSocket> fallback_transport_socket_;
  std::unique_ptr<std::vector<IPEndPoint>> fallback_addresses_;
  OneShotTimer fallback_timer_;
};

}  // namespace lumo

#endif  // LUMO_NET_TRANSPORT_CONNECT_JOB_H_
