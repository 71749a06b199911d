#ifndef LUMO_NET_PACKET_SESSION_H_
#define LUMO_NET_PACKET_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/random/random.h"
#include "absl/time/time.h"
#include "absl/types/span.h"
#include "lumo/base/export.h"
#include "lumo/net/connect_job.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/network_snapshot.h"
#include "lumo/net/packet_stream_socket.h"
#include "lumo/net/proxy_failure_reason.h"
#include "lumo/net/proxy_server.h"
#include "lumo/net/tls_stream_socket.h"
#include "lumo/net/weak_factory.h"
#include "lumo/task/timer.h"

namespace lumo {

// What a PacketSession is asked to keep up, and how.
struct PacketSessionOptions {
  // Where to connect, and through what: a proxy of its own, or (when
  // empty) the global proxy as it is at each attempt.
  HostPortPair destination;
  std::optional<ProxyServer> proxy;
  // TLS with the destination when set (a client context).
  std::shared_ptr<const TLSContext> tls_context;
  // Limit of one connection attempt (the connect job's); zero keeps the
  // job's own default.
  absl::Duration connect_timeout = absl::ZeroDuration();

  // The packet framing (see PacketStreamSocket::SetPacketInfo).
  unsigned int head_len = 4;
  PacketStreamSocket::PacketLengthFunction packet_length_function = nullptr;
  unsigned int initial_receive_capacity = 4096;

  // Waits between attempts: exponential with full jitter. After the n-th
  // failure in a row the wait is drawn uniformly from
  // [backoff_min, min(backoff_max, backoff_min * 2^n)]; a connection that
  // stays up for `stable_period` starts the count again (zero: every
  // connection does).
  absl::Duration backoff_min = absl::Seconds(1);
  absl::Duration backoff_max = absl::Seconds(60);
  absl::Duration stable_period = absl::Seconds(30);

  // Heartbeat: while connected, `ping_packet` (a whole packet of the
  // host's framing) is sent every `heartbeat_interval`, unless a write is
  // in progress; when no packet at all arrives for `idle_limit`, the
  // connection is taken for dead and replaced. A zero interval sends no
  // pings; a zero idle limit never gives up on a quiet connection.
  std::string ping_packet;
  absl::Duration heartbeat_interval = absl::ZeroDuration();
  absl::Duration idle_limit = absl::ZeroDuration();

  // How often the machine's network is looked at (zero: never). A change
  // cuts a wait short, and replaces a connection or an attempt under way,
  // at once. Null `network_source` polls the system's
  // (NetworkSnapshotSource::CreateSystemSource).
  absl::Duration network_poll_interval = absl::Seconds(5);
  std::shared_ptr<NetworkSnapshotSource> network_source;

  // Bounds of the packets waiting to be written (count and bytes, the
  // packet being written included). Send refuses what would go beyond.
  size_t max_queued_packets = 1024;
  size_t max_queued_bytes = 4 * 1024 * 1024;
};

// Keeps one packet connection to a server up for a host: connects (with a
// connect job, through the proxy and TLS the options name), frames packets
// with a PacketStreamSocket, notices a dead connection (end of stream, an
// error, a heartbeat that goes unanswered), waits with exponential backoff
// and full jitter before each new attempt, and reconnects at once when the
// machine's network changes. Outgoing packets wait in a bounded queue while
// there is no connection and go out in order once there is one.
//
// There is never more than one connection or attempt at a time, and never
// more than one attempt per wait: a wait ends in one attempt, when its time
// is up or when a network change cuts it short (network changes are seen
// at most once per poll). The host sees every change of state through one
// callback, with the reason.
//
// Everything runs on the IO thread that creates the session: every method
// is called there and every callback runs there. Callbacks may destroy the
// session (nothing of it is touched afterwards) or call Stop() or Send().
// Destroying the session ends everything without running any callback.
class LUMO_EXPORT PacketSession : private ConnectJob::Delegate {
 public:
  enum class State {
    kIdle,        // created, not started
    kConnecting,  // one connection attempt under way
    kConnected,   // packets flow
    kWaiting,     // waiting `delay` before the next attempt
    kStopped,     // stopped by the host; Start() begins again
  };

  enum class Reason {
    kHostRequest,       // Start() or Stop()
    kConnected,         // the attempt succeeded
    kConnectFailed,     // the attempt failed: `net_error`, `proxy_failure`
    kConnectionLost,    // the peer closed, or a read or write failed
    kHeartbeatTimeout,  // nothing arrived within the idle limit
    kNetworkChange,     // the machine's addresses or gateways changed
    kRetryDue,          // the wait is over
  };

  // One change of state, as the host is told it.
  struct StateChange {
    State state = State::kIdle;
    Reason reason = Reason::kHostRequest;
    // The failure behind kConnectFailed and kConnectionLost (and
    // ERR_TIMED_OUT for kHeartbeatTimeout); OK otherwise.
    int net_error = 0;
    // For kConnectFailed through a proxy: which party refused.
    ProxyFailureReason proxy_failure = ProxyFailureReason::kNone;
    // For kWaiting: how long until the next attempt.
    absl::Duration delay = absl::ZeroDuration();
    // Failed attempts (and lost connections) in a row so far.
    int failures = 0;
  };

  // What became of a packet that Send accepted.
  enum class PacketFate {
    kWritten,  // handed whole to a connection's transport
    kDropped,  // still queued when the host stopped the session
  };

  using StateCallback = std::function<void(const StateChange&)>;
  // Every packet received, head included; the span is valid only during the
  // call.
  using PacketCallback = std::function<void(absl::Span<const unsigned char>)>;
  using PacketDoneCallback = std::function<void(uint64_t id, PacketFate)>;

  // Checks nothing yet: Start() does.
  explicit PacketSession(PacketSessionOptions options);
  PacketSession(const PacketSession&) = delete;
  PacketSession& operator=(const PacketSession&) = delete;
  // Cancels the attempt, closes the connection and forgets the queue; no
  // callback runs.
  ~PacketSession() override;

  // Set before Start(); each may be empty. Each is kept as one object and
  // called as that object (never a copy), so a stateful callable keeps its
  // state from call to call.
  void set_state_callback(StateCallback callback) {
    state_callback_ = std::make_shared<StateCallback>(std::move(callback));
  }
  void set_packet_callback(PacketCallback callback) {
    packet_callback_ = std::make_shared<PacketCallback>(std::move(callback));
  }
  void set_packet_done_callback(PacketDoneCallback callback) {
    packet_done_callback_ =
        std::make_shared<PacketDoneCallback>(std::move(callback));
  }

  // Starts connecting (state kConnecting, reason kHostRequest, reported
  // before this returns, as may be the attempt's result). Returns OK, or
  // ERR_INVALID_ARGUMENT (and nothing starts) when the options cannot work:
  // no packet-length function, a head of 0 bytes, a ping packet that is not
  // one whole packet of the framing, backoff_min under a millisecond or
  // above backoff_max, a zero queue bound. ERR_UNEXPECTED when the session
  // is running already.
  int Start();

  // Ends the attempt, the connection and every timer at once, reports every
  // packet still queued as kDropped (in the order sent), then kStopped with
  // kHostRequest. Does nothing on a session that is idle or stopped.
  void Stop();

  // Queues one whole packet of the framing for sending; it goes out in
  // order, on this connection or on the next ones. OK with its id in `*id`
  // (ids count up from 1); ERR_INVALID_ARGUMENT when the packet-length
  // function does not give the packet's own length, or the packet is longer
  // than PacketStreamSocket::kMaxPacketLength;
  // ERR_INSUFFICIENT_RESOURCES when the queue's count or bytes would pass
  // their bound; ERR_SOCKET_NOT_CONNECTED after Stop(). A refused packet
  // leaves `*id` and the queue as they were. The packet may be written (and
  // its kWritten reported) before this returns; `*id` is set before that
  // report runs.
  int Send(std::string packet, uint64_t* id);

  State state() const { return state_; }
  size_t queued_packets() const { return queue_.size(); }
  size_t queued_bytes() const { return queued_bytes_; }

 private:
  struct QueuedPacket {
    uint64_t id;
    std::shared_ptr<StringIOBuffer> buffer;
    int len;
  };
  enum class WriteKind { kNone, kPacket, kPing };

  // ConnectJob::Delegate.
  void OnConnectJobComplete(int result, ConnectJob* job) override;

  // Whether `packet` is one whole packet of the framing; its length in
  // `*len`.
  bool IsWholePacket(const std::string& packet, int* len) const;
  void StartAttempt(Reason reason);
  void HandleConnectResult(int result);
  // Makes the connected packet socket from the job's socket.
  void OnConnected(std::unique_ptr<StreamSocket> socket);
  // Drops the attempt or connection and waits. Returns false when a
  // callback destroyed the session.
  bool EnterWaiting(Reason reason, int net_error,
                    ProxyFailureReason proxy_failure);
  // Ends the attempt, the connection and the timers that belong to them.
  void TearDownConnection();
  absl::Duration NextDelay();

  void OnPacket(absl::Span<const unsigned char> packet);
  void OnClosed();
  void OnWriteComplete(uint64_t generation, int result);
  // Writes queued packets while the transport takes them at once. Returns
  // false when a callback destroyed the session.
  bool PumpWrites();
  // A packet write finished: pops and reports it. False when destroyed.
  bool CompleteFrontPacket();
  void SendPing();
  void OnIdleTimeout();
  void OnStable();
  void PollNetwork();

  // Report to the host; false when the callback destroyed the session.
  bool Notify(const StateChange& change);
  bool NotifyDone(uint64_t id, PacketFate fate);

  const PacketSessionOptions options_;
  std::shared_ptr<NetworkSnapshotSource> network_source_;
  std::string network_snapshot_;

  State state_ = State::kIdle;
  int failures_ = 0;
  std::unique_ptr<ConnectJob> job_;
  std::unique_ptr<PacketStreamSocket> packet_socket_;
  // Bumped whenever a connection or attempt ends, so that a completion of
  // an old one is recognised.
  uint64_t generation_ = 0;
  WriteKind write_in_flight_ = WriteKind::kNone;
  std::shared_ptr<StringIOBuffer> ping_buffer_;

  std::deque<QueuedPacket> queue_;
  size_t queued_bytes_ = 0;
  uint64_t next_id_ = 1;

  OneShotTimer retry_timer_;
  OneShotTimer idle_timer_;
  OneShotTimer stable_timer_;
  RepeatingTimer heartbeat_timer_;
  RepeatingTimer network_timer_;
  absl::BitGen random_;

  // Shared, so that a call holds the callable alive even when the callback
  // destroys the session (or replaces itself) while it runs.
  std::shared_ptr<StateCallback> state_callback_;
  std::shared_ptr<PacketCallback> packet_callback_;
  std::shared_ptr<PacketDoneCallback> packet_done_callback_;
  WeakFactory<PacketSession> weak_factory_{this};
};

}  // namespace lumo

#endif  // LUMO_NET_PACKET_SESSION_H_
