/*
 * Keeps a packet connection going across failures: an attempt ends in a connected socket or in a
 * randomized wait, and a lost or silent connection leads to that same wait and then a new attempt.
 * Packets sit in a queue that outlives the connections and is drained one write at a time. Tearing
 * down a connection raises generation_, which is how late completions and interrupted callers
 * learn that theirs is gone. Host callbacks may stop or destroy the session, so Notify and
 * NotifyDone report whether it still exists.
 */
#include "lumo/net/packet_session.h"

#include <algorithm>
#include <utility>

#include "lumo/base/logging.h"
#include "lumo/base/source_location.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/tls_connect_job.h"

namespace lumo {

namespace {

const char* StateName(PacketSession::State state) {
  switch (state) {
    case PacketSession::State::kIdle:
      return "idle";
    case PacketSession::State::kConnecting:
      return "connecting";
    case PacketSession::State::kConnected:
      return "connected";
    case PacketSession::State::kWaiting:
      return "waiting";
    case PacketSession::State::kStopped:
      return "stopped";
  }
  return "unknown";
}

const char* ReasonName(PacketSession::Reason reason) {
  switch (reason) {
    case PacketSession::Reason::kHostRequest:
      return "host request";
    case PacketSession::Reason::kConnected:
      return "connected";
    case PacketSession::Reason::kConnectFailed:
      return "connect failed";
    case PacketSession::Reason::kConnectionLost:
      return "connection lost";
    case PacketSession::Reason::kHeartbeatTimeout:
      return "heartbeat timeout";
    case PacketSession::Reason::kNetworkChange:
      return "network change";
    case PacketSession::Reason::kRetryDue:
      return "retry due";
  }
  return "unknown";
}

}  // namespace

PacketSession::PacketSession(PacketSessionOptions options)
    : options_(std::move(options)) {}

// The weak factory goes first, then the sockets and the job, which end
// without calling back.
PacketSession::~PacketSession() = default;

// The size is checked first so that the length function has a full header to read. The length it
// finds must match the string exactly: 12 bytes whose header says 10 are refused, as are two
// packets in one string.
bool PacketSession::IsWholePacket(const std::string& packet, int* len) const {
  if (packet.size() < options_.head_len ||
      packet.size() > PacketStreamSocket::kMaxPacketLength) {
    return false;
  }
  unsigned int total = 0;
  const absl::Span<const unsigned char> bytes(
      reinterpret_cast<const unsigned char*>(packet.data()), packet.size());
  if (!options_.packet_length_function(bytes, total) ||
      total != packet.size()) {
    return false;
  }
  *len = static_cast<int>(total);
  return true;
}

// Works from idle or stopped. The options are checked before any member changes, so a refused
// Start leaves the session as it was. Packets sent while idle are kept and go out on the first
// connection.
int PacketSession::Start() {
  if (state_ != State::kIdle && state_ != State::kStopped) {
    return ERR_UNEXPECTED;
  }
  const PacketSessionOptions& o = options_;
  int ping_len = 0;
  // NextDelay counts in whole milliseconds, so a backoff_min below one would truncate to 0 and
  // allow retries with no pause.
  if (o.packet_length_function == nullptr || o.head_len == 0 ||
      o.backoff_min < absl::Milliseconds(1) || o.backoff_max < o.backoff_min ||
      o.max_queued_packets == 0 || o.max_queued_bytes == 0 ||
      (!o.ping_packet.empty() && !IsWholePacket(o.ping_packet, &ping_len))) {
    LUMO_LOG(0, "packet session options refused");
    return ERR_INVALID_ARGUMENT;
  }
  ping_buffer_ = o.ping_packet.empty()
                     ? nullptr
                     : std::make_shared<StringIOBuffer>(o.ping_packet);
  network_source_ = o.network_source;
  if (o.network_poll_interval > absl::ZeroDuration()) {
    if (network_source_ == nullptr) {
      network_source_ = NetworkSnapshotSource::CreateSystemSource();
    }
    // The baseline for PollNetwork, taken before the timer starts so that the first poll has
    // something to compare with.
    network_snapshot_ = network_source_->Take();
    network_timer_.Start(LUMO_FROM_HERE, o.network_poll_interval,
                         [this] { PollNetwork(); });
  }
  failures_ = 0;
  StartAttempt(Reason::kHostRequest);
  return OK;
}

// The connection, the state and the queue are settled before the host is called: a Send from a
// callback is then refused, and a Start from one finds an empty queue.
void PacketSession::Stop() {
  if (state_ == State::kIdle || state_ == State::kStopped) return;
  TearDownConnection();
  network_timer_.Stop();
  state_ = State::kStopped;
  // Walked from a local, since a callback may restart the session and fill queue_ again, or
  // destroy the session.
  std::deque<QueuedPacket> dropped;
  dropped.swap(queue_);
  queued_bytes_ = 0;
  LUMO_LOG(2, "packet session stopped, dropped packets:{}", dropped.size());
  for (const QueuedPacket& packet : dropped) {
    if (!NotifyDone(packet.id, PacketFate::kDropped)) return;
  }
  // A callback above may have started the session again.
  if (state_ != State::kStopped) return;
  StateChange change;
  change.state = State::kStopped;
  change.reason = Reason::kHostRequest;
  change.failures = failures_;
  Notify(change);
}

int PacketSession::Send(std::string packet, uint64_t* id) {
  if (state_ == State::kStopped) return ERR_SOCKET_NOT_CONNECTED;
  int len = 0;
  if (options_.packet_length_function == nullptr ||
      !IsWholePacket(packet, &len)) {
    return ERR_INVALID_ARGUMENT;
  }
  // Written as a subtraction because queued_bytes_ stays within the limit, so it can't wrap. With
  // a limit of 100 and 90 bytes queued, a packet of 10 fits and one of 11 is refused.
  if (queue_.size() >= options_.max_queued_packets ||
      static_cast<size_t>(len) > options_.max_queued_bytes - queued_bytes_) {
    return ERR_INSUFFICIENT_RESOURCES;
  }
  const uint64_t packet_id = next_id_++;
  queue_.push_back({packet_id,
                    std::make_shared<StringIOBuffer>(
                        std::make_unique<std::string>(std::move(packet))),
                    len});
  queued_bytes_ += static_cast<size_t>(len);
  // Stored before pumping, as the write may finish at once and the done callback then runs inside
  // this call.
  if (id != nullptr) *id = packet_id;
  if (state_ == State::kConnected && write_in_flight_ == WriteKind::kNone) {
    PumpWrites();
  }
  return OK;
}

void PacketSession::StartAttempt(Reason reason) {
  TearDownConnection();
  state_ = State::kConnecting;
  StateChange change;
  change.state = State::kConnecting;
  change.reason = reason;
  change.failures = failures_;
  if (!Notify(change) || state_ != State::kConnecting) return;

  const ProxyServer proxy = options_.proxy ? *options_.proxy : GetGlobalProxy();
  job_ = options_.tls_context
             ? TLSConnectJob::Create(options_.destination, proxy,
                                     options_.tls_context, this)
             : ConnectJob::CreateConnectJob(options_.destination, proxy, this);
  if (options_.connect_timeout > absl::ZeroDuration()) {
    // A positive timeout under a millisecond, say 0.4 ms, truncates to 0 and is raised to 1.
    job_->SetConnectTimeout(static_cast<int>(std::max<int64_t>(
        1, absl::ToInt64Milliseconds(options_.connect_timeout))));
  }
  // Connect may run host code before it returns. The weak proxy is asked first below, because
  // generation_ can't be read once the session is destroyed.
  const uint64_t generation = generation_;
  const auto weak = weak_factory_.GetWeakProxy();
  const int result = job_->Connect();
  // ERR_IO_PENDING: the report comes (or already came) through
  // OnConnectJobComplete. Anything else is final and no report follows.
  if (result == ERR_IO_PENDING) return;
  if (GetThisFromWeakProxy(weak) == nullptr || generation != generation_) {
    return;
  }
  HandleConnectResult(result);
}

void PacketSession::OnConnectJobComplete(int result, ConnectJob* job) {
  // Ignores a report from a job that has since been replaced or dropped.
  if (job != job_.get()) return;
  HandleConnectResult(result);
}

// Both the immediate and the reported result end here, with job_ still set. Success without a
// socket is turned into ERR_UNEXPECTED and takes the failure path.
void PacketSession::HandleConnectResult(int result) {
  std::unique_ptr<StreamSocket> socket;
  if (result == OK) {
    socket = job_->PassSocket();
    if (socket == nullptr) result = ERR_UNEXPECTED;
  }
  if (result != OK) {
    // Read now, since EnterWaiting destroys the job.
    const ProxyFailureReason proxy_failure = job_->proxy_failure_reason();
    EnterWaiting(Reason::kConnectFailed, result, proxy_failure);
    return;
  }
  // The job may be inside its own report: destroying it there is allowed.
  job_.reset();
  OnConnected(std::move(socket));
}

// The state and timers are set before the host is told, and the receive callback is installed
// after that, so the host hears of the connection before its first packet.
void PacketSession::OnConnected(std::unique_ptr<StreamSocket> socket) {
  packet_socket_ = std::make_unique<PacketStreamSocket>();
  packet_socket_->AdoptConnectedStreamSocket(std::move(socket));
  packet_socket_->SetPacketInfo(options_.head_len,
                                options_.packet_length_function,
                                options_.initial_receive_capacity);
  packet_socket_->SetOnCloseCallback(
      [this](PacketStreamSocket*) { OnClosed(); });
  state_ = State::kConnected;
  write_in_flight_ = WriteKind::kNone;
  // With a stable period, failures_ survives the connect until OnStable, so a server that accepts
  // and soon hangs up still makes the backoff grow.
  if (options_.stable_period > absl::ZeroDuration()) {
    stable_timer_.Start(LUMO_FROM_HERE, options_.stable_period,
                        [this] { OnStable(); });
  } else {
    failures_ = 0;
  }
  if (ping_buffer_ != nullptr &&
      options_.heartbeat_interval > absl::ZeroDuration()) {
    heartbeat_timer_.Start(LUMO_FROM_HERE, options_.heartbeat_interval,
                           [this] { SendPing(); });
  }
  if (options_.idle_limit > absl::ZeroDuration()) {
    idle_timer_.Start(LUMO_FROM_HERE, options_.idle_limit,
                      [this] { OnIdleTimeout(); });
  }
  LUMO_LOG(2, "packet session connected, failures before:{}", failures_);

  const uint64_t generation = generation_;
  StateChange change;
  change.state = State::kConnected;
  change.reason = Reason::kConnected;
  change.failures = failures_;
  // The generation is compared rather than the state: a callback that stops and restarts the
  // session could leave it connected again over another socket.
  if (!Notify(change) || generation != generation_) return;

  const auto weak = weak_factory_.GetWeakProxy();
  // Packets already waiting in the transport may be delivered, or its end
  // found, before this returns.
  packet_socket_->SetOnReceivePacketCallback(
      [this](PacketStreamSocket*, absl::Span<const unsigned char> packet) {
        OnPacket(packet);
      });
  if (GetThisFromWeakProxy(weak) == nullptr || generation != generation_) {
    return;
  }
  PumpWrites();
}

// Common end of failed connects, lost connections and timeouts. Returns false when the host
// destroyed the session in the callback; members must not be touched after that.
bool PacketSession::EnterWaiting(Reason reason, int net_error,
                                 ProxyFailureReason proxy_failure) {
  TearDownConnection();
  // The cap keeps the counter from overflowing while a server stays away for long.
  if (failures_ < 1000) ++failures_;
  const absl::Duration delay = NextDelay();
  state_ = State::kWaiting;
  // Armed before the host hears of it, so that a Stop() in the callback
  // finds it.
  retry_timer_.Start(LUMO_FROM_HERE, delay,
                     [this] { StartAttempt(Reason::kRetryDue); });
  LUMO_LOG(0, "packet session {}, error:{}, proxy failure:{}, retry in ms:{}",
           ReasonName(reason), net_error,
           ProxyFailureReasonToString(proxy_failure),
           absl::ToInt64Milliseconds(delay));
  StateChange change;
  change.state = State::kWaiting;
  change.reason = reason;
  change.net_error = net_error;
  change.proxy_failure = proxy_failure;
  change.delay = delay;
  change.failures = failures_;
  return Notify(change);
}

// Leaves queue_ and network_timer_ alone, as both span connections. A packet whose write was
// pending is still at the front of the queue and is written again from its start on the next
// connection.
void PacketSession::TearDownConnection() {
  ++generation_;
  retry_timer_.Stop();
  idle_timer_.Stop();
  stable_timer_.Stop();
  heartbeat_timer_.Stop();
  write_in_flight_ = WriteKind::kNone;
  // Either may be inside one of its own callbacks; both allow being
  // destroyed there, and neither calls back from its destructor.
  job_.reset();
  packet_socket_.reset();
}

// Picks a random delay between backoff_min and a ceiling that doubles per failure. With a minimum
// of 1 s and a maximum of 30 s, three failures give 1 to 8 s; five reach 32 s, cut to 30.
absl::Duration PacketSession::NextDelay() {
  absl::Duration ceiling = options_.backoff_min;
  for (int i = 0; i < failures_ && ceiling < options_.backoff_max; ++i) {
    ceiling *= 2;
  }
  ceiling = std::min(ceiling, options_.backoff_max);
  const int64_t low = absl::ToInt64Milliseconds(options_.backoff_min);
  const int64_t high = std::max(low, absl::ToInt64Milliseconds(ceiling));
  return absl::Milliseconds(
      absl::Uniform<int64_t>(absl::IntervalClosed, random_, low, high));
}

void PacketSession::OnPacket(absl::Span<const unsigned char> packet) {
  if (options_.idle_limit > absl::ZeroDuration()) idle_timer_.Reset();
  if (packet_callback_ == nullptr || !*packet_callback_) return;
  // The local copy keeps the callback alive if the host replaces it or destroys the session while
  // it runs.
  const std::shared_ptr<PacketCallback> callback = packet_callback_;
  (*callback)(packet);
}

void PacketSession::OnClosed() {
  EnterWaiting(Reason::kConnectionLost, ERR_CONNECTION_CLOSED,
               ProxyFailureReason::kNone);
}

void PacketSession::OnWriteComplete(uint64_t generation, int result) {
  // A completion from a torn-down connection must not clear the flag or pop a packet that now
  // belongs to a newer one.
  if (generation != generation_) return;
  const WriteKind kind = write_in_flight_;
  write_in_flight_ = WriteKind::kNone;
  if (result < 0) {
    EnterWaiting(Reason::kConnectionLost, result, ProxyFailureReason::kNone);
    return;
  }
  // A finished ping has no queue entry, so popping here would lose an unsent packet. The pump then
  // sends what waited behind the ping.
  if (kind == WriteKind::kPacket && !CompleteFrontPacket()) return;
  PumpWrites();
}

// Loops while writes finish at once; a pending one resumes through OnWriteComplete. The conditions
// are tested anew each round because the done callback may stop the session or send more. Returns
// false once the session is destroyed.
bool PacketSession::PumpWrites() {
  while (state_ == State::kConnected && write_in_flight_ == WriteKind::kNone &&
         !queue_.empty()) {
    const QueuedPacket& packet = queue_.front();
    const uint64_t generation = generation_;
    write_in_flight_ = WriteKind::kPacket;
    const int result = packet_socket_->Write(
        packet.buffer, packet.len,
        [this, generation](int r) { OnWriteComplete(generation, r); });
    if (result == ERR_IO_PENDING) return true;
    write_in_flight_ = WriteKind::kNone;
    if (result < 0) {
      return EnterWaiting(Reason::kConnectionLost, result,
                          ProxyFailureReason::kNone);
    }
    if (!CompleteFrontPacket()) return false;
  }
  return true;
}

// The entry and its bytes are released before the host is told, so a Send from the done callback
// finds the room.
bool PacketSession::CompleteFrontPacket() {
  const QueuedPacket packet = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= static_cast<size_t>(packet.len);
  return NotifyDone(packet.id, PacketFate::kWritten);
}

// A ping bypasses the queue: it has no id, counts toward no limit and reports no fate. One that
// falls due during another write is skipped, not saved up.
void PacketSession::SendPing() {
  if (state_ != State::kConnected || write_in_flight_ != WriteKind::kNone) {
    return;
  }
  const uint64_t generation = generation_;
  write_in_flight_ = WriteKind::kPing;
  const int result = packet_socket_->Write(
      ping_buffer_, static_cast<int>(options_.ping_packet.size()),
      [this, generation](int r) { OnWriteComplete(generation, r); });
  if (result == ERR_IO_PENDING) return;
  write_in_flight_ = WriteKind::kNone;
  if (result < 0) {
    EnterWaiting(Reason::kConnectionLost, result, ProxyFailureReason::kNone);
    return;
  }
  PumpWrites();
}

// OnPacket restarts this timer and writes do not, so sending pings alone won't keep a silent
// connection.
void PacketSession::OnIdleTimeout() {
  EnterWaiting(Reason::kHeartbeatTimeout, ERR_TIMED_OUT,
               ProxyFailureReason::kNone);
}

void PacketSession::OnStable() {
  LUMO_LOG(2, "packet session stable, failures forgotten:{}", failures_);
  failures_ = 0;
}

// A change cuts a wait short and also replaces a working or half-made connection. It doesn't count
// as a failure, so the backoff is not raised.
void PacketSession::PollNetwork() {
  std::string snapshot = network_source_->Take();
  if (snapshot == network_snapshot_) return;
  network_snapshot_ = std::move(snapshot);
  LUMO_LOG(2, "packet session network change in state {}", StateName(state_));
  if (state_ == State::kConnecting || state_ == State::kConnected ||
      state_ == State::kWaiting) {
    StartAttempt(Reason::kNetworkChange);
  }
}

// Returns false if the callback destroyed the session, and true when no callback is set. True
// doesn't mean the state is unchanged; callers check that themselves.
bool PacketSession::Notify(const StateChange& change) {
  LUMO_LOG(2, "packet session {}: {}", StateName(change.state),
           ReasonName(change.reason));
  if (state_callback_ == nullptr || !*state_callback_) return true;
  const auto weak = weak_factory_.GetWeakProxy();
  const std::shared_ptr<StateCallback> callback = state_callback_;
  (*callback)(change);
  return GetThisFromWeakProxy(weak) != nullptr;
}

bool PacketSession::NotifyDone(uint64_t id, PacketFate fate) {
  if (packet_done_callback_ == nullptr || !*packet_done_callback_) return true;
  const auto weak = weak_factory_.GetWeakProxy();
  const std::shared_ptr<PacketDoneCallback> callback = packet_done_callback_;
  (*callback)(id, fate);
  return GetThisFromWeakProxy(weak) != nullptr;
}

}  // namespace lumo
