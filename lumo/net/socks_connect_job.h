#ifndef LUMO_NET_SOCKS_CONNECT_JOB_H_
#define LUMO_NET_SOCKS_CONNECT_JOB_H_

#include <memory>

#include "absl/time/time.h"
#include "lumo/base/export.h"
#include "lumo/net/connect_job.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/proxy_server.h"
#include "lumo/net/socks5_client_socket.h"

namespace lumo {

// The connect job that reaches a destination through a SOCKS version 5
// proxy: an inner TransportConnectJob opens the TCP connection to the proxy
// (within its own 240 seconds), then a SOCKS5ClientSocket runs the handshake
// over it, within HandshakeTimeout() from the moment the proxy connection is
// up. The result socket is the SOCKS5ClientSocket.
//
// Results: OK; ERR_PROXY_CONNECTION_FAILED when the proxy cannot be reached
// (whatever the inner failure was); the SOCKS socket's code when the
// handshake fails (the proxy connection is closed then); ERR_TIMED_OUT when
// the handshake takes too long. proxy_failure_reason() then says which
// party refused: kProxyUnreachable, kTimedOut, or the SOCKS socket's own
// reason (authentication refused, destination refused, protocol error,
// connection lost, invalid destination). Connect() always returns
// ERR_IO_PENDING. A
// proxy host that fails at once (empty, or holding a NUL) is reported before
// it returns; a proxy name the resolver rejects is reported later, and
// destroying the job cancels that lookup. Same thread and ownership rules as
// ConnectJob.
class LUMO_EXPORT SOCKSConnectJob : public ConnectJob,
                                    public ConnectJob::Delegate {
 public:
  SOCKSConnectJob(const HostPortPair& endpoint, const ProxyServer& proxy_server,
                  ConnectJob::Delegate* delegate);
  ~SOCKSConnectJob() override;

  // The default limit of the handshake: 30 seconds.
  static absl::Duration HandshakeTimeout();

  // Replaces the handshake limit of this job; takes effect when the proxy
  // connection comes up (a zero value means no limit). Call before
  // Connect().
  void set_handshake_timeout(absl::Duration timeout) {
    handshake_timeout_ = timeout;
  }

  // True once the TCP connection to the proxy is up and the handshake is
  // due or running.
  bool HasEstablishedConnection() const override;

 protected:
  enum State {
    STATE_TRANSPORT_CONNECT = 0,
    STATE_TRANSPORT_CONNECT_COMPLETE = 1,
    STATE_SOCKS_CONNECT = 2,
    STATE_SOCKS_CONNECT_COMPLETE = 3,
    STATE_NONE = 4,
  };

  int ConnectInternal() override;
  // The handshake's limit ended the job.
  void OnTimedOutInternal() override;

  int DoLoop(int result);
  virtual int DoTransportConnect();
  int DoTransportConnectComplete(int result);
  int DoSOCKSConnect();
  int DoSOCKSConnectComplete(int result);

  void OnIOComplete(int result);
  // The inner job's report.
  void OnConnectJobComplete(int result, ConnectJob* job) override;

 private:
  HostPortPair endpoint_;
  ProxyServer proxy_server_;
  int next_state_ = STATE_NONE;
  std::unique_ptr<ConnectJob> transport_job_;
  std::unique_ptr<SOCKS5ClientSocket> socks_socket_;
  absl::Duration handshake_timeout_ = HandshakeTimeout();
};

}  // namespace lumo

#endif  // LUMO_NET_SOCKS_CONNECT_JOB_H_
