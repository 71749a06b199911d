#ifndef LUMO_NET_CONNECT_JOB_H_
#define LUMO_NET_CONNECT_JOB_H_

#include <memory>

#include "absl/time/time.h"
#include "lumo/base/export.h"
#include "lumo/net/client_socket_factory.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/proxy_failure_reason.h"
#include "lumo/net/proxy_server.h"
#include "lumo/net/stream_socket.h"
#include "lumo/task/timer.h"

namespace lumo {

// Turns a destination and a proxy setting into one connected StreamSocket:
// directly, or through a proxy. A job is created unstarted, started once
// with Connect(), watches a time limit, and reports its result exactly once
// to its delegate; on OK the delegate then takes the socket with
// PassSocket().
//
// A job belongs to the IO thread that calls Connect(): its sockets, its
// timer and the report all run there. The delegate is not owned and must
// outlive the job's report; it owns the job and may destroy it inside
// OnConnectJobComplete. Destroying a job that has not reported cancels it
// silently.
//
// Every job turns Nagle's algorithm off (TCP_NODELAY) on the TCP socket it
// connects, before any byte of a proxy handshake, a TLS handshake or the
// caller's own goes out: the messages this library carries are small and
// latency-bound, and a small write behind an unacknowledged one would
// otherwise wait for the peer's delayed acknowledgement (some 40 ms). A
// caller that streams bulk data and prefers fewer, fuller segments opts out
// with set_no_delay(false) before Connect().
class LUMO_EXPORT ConnectJob {
 public:
  class LUMO_EXPORT Delegate {
   public:
    virtual ~Delegate();

    // The single report of `job`: OK (the job holds the socket) or a
    // negative NetError. May run before the job's Connect() has returned.
    virtual void OnConnectJobComplete(int result, ConnectJob* job) = 0;
  };

  // `timeout` is the limit Connect() starts; under one millisecond means no
  // limit.
  ConnectJob(absl::Duration timeout, Delegate* delegate);
  ConnectJob(const ConnectJob&) = delete;
  ConnectJob& operator=(const ConnectJob&) = delete;
  virtual ~ConnectJob();

  // Whether the job holds a TCP connection to a proxy and is negotiating
  // through it.
  virtual bool HasEstablishedConnection() const = 0;

  // Starts the job; call once. Returns ERR_IO_PENDING when the result comes
  // through the delegate; the report may already have been made (and the
  // job destroyed) when this returns, so the caller must not touch the job
  // after ERR_IO_PENDING unless its delegate kept it. Any other value is the
  // final result and no report follows.
  int Connect();

  // Sets the limit that the next Connect() starts, in milliseconds; a
  // running limit is left alone.
  void SetConnectTimeout(int milliseconds);

  // Whether the TCP socket the job connects (to the destination, or to the
  // proxy that tunnels to it) gets TCP_NODELAY; true unless set otherwise.
  // Call before Connect(); a proxy or TLS job hands the setting to the
  // inner job it makes. A system that refuses the option leaves the
  // connection as it is (logged, not a failure).
  void set_no_delay(bool no_delay) { no_delay_ = no_delay; }
  bool no_delay() const { return no_delay_; }

  // After a failed report: which party refused, for a job that went
  // through a proxy (see ProxyFailureReason). kNone for a direct job, a
  // success, or a job that has not reported.
  ProxyFailureReason proxy_failure_reason() const {
    return proxy_failure_reason_;
  }

  // The result socket, moved out (null when there is none).
  std::unique_ptr<StreamSocket> PassSocket();
  // The result socket, still owned by the job (null when there is none).
  StreamSocket* socket() { return socket_.get(); }

  // Chooses the job for `proxy`'s scheme: a direct TransportConnectJob for
  // SCHEME_DIRECT, SCHEME_INVALID and unknown values (the proxy is then not
  // used); a SOCKSConnectJob for SCHEME_SOCKS and an HttpProxyConnectJob for
  // SCHEME_HTTP. The job is returned unstarted. Logs the proxy's scheme,
  // address and the lengths (only) of its credentials.
  static std::unique_ptr<ConnectJob> CreateConnectJob(
      const HostPortPair& endpoint, const ProxyServer& proxy,
      Delegate* delegate);
  // CreateConnectJob with a copy of the global proxy taken now.
  static std::unique_ptr<ConnectJob> CreateConnectJobWithGlobalProxy(
      const HostPortPair& endpoint, Delegate* delegate);

 protected:
  // The concrete job's work: OK, ERR_IO_PENDING or a failure.
  virtual int ConnectInternal() = 0;

  // Stores the result socket, destroying any previous one.
  void SetSocket(std::unique_ptr<StreamSocket> socket);

  // Makes the report: logs a failure, stops the limit and calls the
  // delegate. Once a report has been made, or Connect() returned a final
  // result, later calls do nothing. The job may be destroyed when this
  // returns: touch nothing of it afterwards.
  void NotifyDelegateOfCompletion(int result);

  // Restarts the limit with `remaining` from now; zero switches it off.
  void ResetTimer(absl::Duration remaining);

  // True once the job has reported or Connect() returned a final result;
  // completions arriving later are leftovers and must be ignored.
  bool is_finished() const { return finished_; }

  // The process-wide factory the jobs make their sockets with.
  ClientSocketFactory* client_socket_factory();

  // Records why the proxy path failed; the concrete proxy jobs set it
  // before they report.
  void set_proxy_failure_reason(ProxyFailureReason reason) {
    proxy_failure_reason_ = reason;
  }

 private:
  // Run on timeout just before the report; nothing to do by default.
  virtual void OnTimedOutInternal();

  void OnTimeout();

  absl::Duration timeout_;
  OneShotTimer timer_;
  Delegate* delegate_;
  std::unique_ptr<StreamSocket> socket_;
  bool finished_ = false;
  bool no_delay_ = true;
  ProxyFailureReason proxy_failure_reason_ = ProxyFailureReason::kNone;
};

}  // namespace lumo

#endif  // LUMO_NET_CONNECT_JOB_H_
