// POSIX only: the peers these tests kill and restart (echo servers, microsocks,
// TLS servers) and the network namespaces are POSIX sockets and processes.
#include <dirent.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/packet_session.h"
#include "lumo/net/testing/isolated_network.h"
#include "lumo/net/testing/packet_test_server.h"
#include "lumo/net/testing/skip_unless.h"
#include "lumo/net/testing/socks_test_servers.h"
#include "lumo/net/testing/test_certificates.h"
#include "lumo/net/testing/test_io_thread.h"
#include "lumo/net/testing/test_server_process.h"
#include "lumo/net/testing/tls_test_server.h"
#include "lumo/task/task_queue.h"

namespace lumo {
namespace {

using State = PacketSession::State;
using Reason = PacketSession::Reason;
using PacketFate = PacketSession::PacketFate;
using testing::MakeTestPacket;
using testing::PacketTestServer;
using testing::TestIOThread;

// One change as the test saw it, with the task-clock time it arrived.
struct SeenChange {
  PacketSession::StateChange change;
  absl::Duration at;
};

// Records what a session reports on its IO thread, for the test thread to
// wait on.
class Recorder {
 public:
  // Runs on the IO thread while the test thread may sit in WaitFor. The time is read here, inside
  // the callback, so intervals computed from `at` measure the session and not how late the test
  // woke up.
  void AddChange(const PacketSession::StateChange& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.push_back({change, TaskClockNow()});
    cv_.notify_all();
  }
  void AddPacket(absl::Span<const unsigned char> packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The span dies with the callback, so the payload is copied. The 4 skipped bytes are the head
    // (`head_len` keeps its default of 4 in these tests); a packet shorter than that would make
    // `packet.size() - 4` wrap around.
    packets_.emplace_back(reinterpret_cast<const char*>(packet.data()) + 4,
                          packet.size() - 4);
    cv_.notify_all();
  }
  void AddDone(uint64_t id, PacketFate fate) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_.emplace_back(id, fate);
    cv_.notify_all();
  }

  // Waits until `ready` holds (checked under the lock); false on timeout.
  bool WaitFor(const std::function<bool()>& ready,
               absl::Duration limit = testing::kTestTimeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // `ready` runs with `mutex_` held, and the mutex is not recursive, so a predicate must keep to
    // Count, packets_locked and done_locked; calling changes(), packets(), done() or CountLocked
    // from it would deadlock. The result is the predicate's last value, so a condition that comes
    // true right at the limit still counts.
    return cv_.wait_for(lock, absl::ToChronoMilliseconds(limit), ready);
  }

  // Changes to `state` (with `reason` unless it is empty) seen so far.
  int Count(State state, std::optional<Reason> reason = std::nullopt) {
    // Takes no lock itself: the caller holds `mutex_`, as a WaitFor predicate does. It goes over
    // the whole history, so a state the session has already left still counts.
    int n = 0;
    for (const SeenChange& seen : changes_) {
      if (seen.change.state == state &&
          (!reason || seen.change.reason == *reason)) {
        ++n;
      }
    }
    return n;
  }
  int CountLocked(State state, std::optional<Reason> reason = std::nullopt) {
    // "Locked" here means that it takes the lock, the opposite of packets_locked and done_locked,
    // which expect the lock to be held already.
    std::lock_guard<std::mutex> lock(mutex_);
    return Count(state, reason);
  }

  std::vector<SeenChange> changes() {
    // Returns a copy, so the test can walk it while the IO thread goes on appending; changes
    // reported later are not in it.
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }
  std::vector<std::string> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  std::vector<std::pair<uint64_t, PacketFate>> done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }
  // Unlocked views for use inside WaitFor predicates.
  const std::vector<std::string>& packets_locked() const { return packets_; }
  size_t done_locked() const { return done_.size(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SeenChange> changes_;
  std::vector<std::string> packets_;
  std::vector<std::pair<uint64_t, PacketFate>> done_;
};

PacketSessionOptions BaseOptions(uint16_t port) {
  PacketSessionOptions options;
  options.destination = HostPortPair("127.0.0.1", port);
  // An engaged optional, even though the ProxyServer in it is default-constructed: left empty, the
  // session would follow the global proxy, and the tests would depend on state outside them.
  options.proxy = ProxyServer();
  options.packet_length_function = testing::TestPacketLength;
  // With these bounds the first wait after a failure is drawn from 50 to 100 ms, and from the
  // second on from 50 to 200 ms, since 50 * 2^2 already reaches the maximum.
  options.backoff_min = absl::Milliseconds(50);
  options.backoff_max = absl::Milliseconds(200);
  // Turns network polling off, so that a change on the machine running the tests cannot replace a
  // connection in the middle of one. The tests about network changes set an interval again.
  options.network_poll_interval = absl::ZeroDuration();
  return options;
}

// BaseOptions with a heartbeat: a "ping" packet every `interval`, and a
// connection given up after `idle_limit` without a packet.
PacketSessionOptions HeartbeatOptions(uint16_t port, absl::Duration interval,
                                      absl::Duration idle_limit) {
  PacketSessionOptions options = BaseOptions(port);
  // This has to be a whole framed packet; Start() refuses a bare payload, as
  // StartRefusesOptionsThatCannotWork checks.
  options.ping_packet = MakeTestPacket("ping");
  options.heartbeat_interval = interval;
  options.idle_limit = idle_limit;
  return options;
}

// A session on its own IO thread, created, driven and destroyed there.
class SessionHarness {
 public:
  explicit SessionHarness(PacketSessionOptions options) {
    // The closures handed to Run here capture locals and parameters by reference, which works
    // because Run returns after the closure has finished. The callbacks set inside capture `this`
    // and run later, on the IO thread, so the harness must outlive the session.
    io_.Run([&] {
      session_ = std::make_unique<PacketSession>(std::move(options));
      session_->set_state_callback([this](const PacketSession::StateChange& c) {
        recorder_.AddChange(c);
      });
      session_->set_packet_callback([this](absl::Span<const unsigned char> p) {
        recorder_.AddPacket(p);
      });
      session_->set_packet_done_callback([this](uint64_t id, PacketFate fate) {
        recorder_.AddDone(id, fate);
      });
    });
  }
  ~SessionHarness() {
    // The session belongs to the IO thread, so it is destroyed there, while that thread still
    // runs. Left to the member destructors, it would be destroyed on the test thread.
    io_.Run([&] { session_.reset(); });
  }

  int Start() {
    // Starts as an error, so that a closure that did not run cannot pass for OK.
    int rv = ERR_UNEXPECTED;
    io_.Run([&] { rv = session_->Start(); });
    return rv;
  }
  void Stop() {
    io_.Run([&] { session_->Stop(); });
  }
  // Frames `payload` before sending, so it cannot produce a malformed packet; tests of refused
  // packets call the session's Send directly. `id` may stay null when the test has no use for it.
  int Send(const std::string& payload, uint64_t* id = nullptr) {
    int rv = ERR_UNEXPECTED;
    io_.Run([&] { rv = session_->Send(MakeTestPacket(payload), id); });
    return rv;
  }
  // `count` is a total since the session was created, not since this call. After one connection,
  // waiting for kConnected with a count of 2 therefore waits for the first reconnect, and returns
  // at once if that has already happened.
  bool WaitForState(State state, std::optional<Reason> reason, int count = 1,
                    absl::Duration limit = testing::kTestTimeout) {
    return recorder_.WaitFor(
        [&] { return recorder_.Count(state, reason) >= count; }, limit);
  }
  bool WaitForPackets(size_t n) {
    return recorder_.WaitFor(
        [&] { return recorder_.packets_locked().size() >= n; });
  }

  TestIOThread& io() { return io_; }
  Recorder& recorder() { return recorder_; }
  // Dereference the result inside io().Run only, since the session's methods belong to the IO
  // thread.
  std::unique_ptr<PacketSession>& session() { return session_; }

 private:
  // Declared first and so destroyed last: the callbacks write into the recorder from the IO
  // thread, which must be gone before the recorder is.
  Recorder recorder_;
  TestIOThread io_;
  std::unique_ptr<PacketSession> session_;
};

// Both ends are included: Numbered(4, 8) gives m4, m5, m6, m7, m8. It is empty when `first` is
// above `last`.
std::vector<std::string> Numbered(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back("m" + std::to_string(i));
  return out;
}

TEST(PacketSessionTest, ServerRestartedQueuedPacketsArriveOnceInOrder) {
  PacketTestServer server(PacketTestServer::Mode::kEcho);
  ASSERT_TRUE(server.Start());
  SessionHarness h(BaseOptions(server.port()));
  ASSERT_EQ(h.Start(), OK);
  ASSERT_TRUE(h.WaitForState(State::kConnected, Reason::kConnected));
  for (const std::string& m : Numbered(1, 3)) ASSERT_EQ(h.Send(m), OK);
  ASSERT_TRUE(h.WaitForPackets(3));

  server.Stop();
  ASSERT_TRUE(h.WaitForState(State::kWaiting, Reason::kConnectionLost));
  // There is no connection now, yet Send returns OK: the packets take ids 4 to 8 and wait in the
  // queue.
  for (const std::string& m : Numbered(4, 8)) ASSERT_EQ(h.Send(m), OK);
  // Some attempts fail against the closed port while the packets wait.
  ASSERT_TRUE(h.WaitForState(State::kWaiting, Reason::kConnectFailed, 2));
  // Still the three from the first connection. Failed attempts neither report nor drop what is
  // queued.
  EXPECT_EQ(h.recorder().done().size(), 3u);

  // Taken before the server starts, so the span checked below includes the server's own start. The
  // session's destination is fixed in its options, so it can come back only if the server listens
  // on its former port again.
  const absl::Duration restarted = TaskClockNow();
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(h.WaitForState(State::kConnected, Reason::kConnected, 2));
  ASSERT_TRUE(h.WaitForPackets(8));
  const std::vector<SeenChange> changes = h.recorder().changes();
  absl::Duration back;
  for (const SeenChange& seen : changes) {
    // Overwritten at each match, so `back` ends up as the time of the last connection, the one
    // after the restart.
    if (seen.change.state == State::kConnected) back = seen.at;
  }
  // Back within one wait (at most backoff_max) plus the attempt itself.
  EXPECT_LE(back - restarted, absl::Milliseconds(200) + absl::Seconds(3));

  EXPECT_EQ(h.recorder().packets(), Numbered(1, 8));
  // The server's own list is compared as well as the echoes. It covers both of its runs, so a
  // packet sent again on the second connection would show up here as a duplicate.
  EXPECT_EQ(server.received(), Numbered(1, 8));
  const auto done = h.recorder().done();
  ASSERT_EQ(done.size(), 8u);
  for (size_t i = 0; i < done.size(); ++i) {
    // Ids count up from 1 in the order of Send, so the report at index i carries id i + 1; a gap
    // or a swap would show a packet lost or reordered.
    EXPECT_EQ(done[i].first, i + 1);
    EXPECT_EQ(done[i].second, PacketFate::kWritten);
  }
}

// A packet whose write was under way when the connection died goes out
// whole on the next connection, and is reported written once.
TEST(PacketSessionTest, PacketCutOffMidWriteIsSentWholeOnTheNextConnection) {
  PacketTestServer stuck(PacketTestServer::Mode::kNeverRead);
  ASSERT_TRUE(stuck.Start());
  const uint16_t port = stuck.port();
  PacketSessionOptions options = BaseOptions(port);
  // Send counts the whole packet against this bound, and the packet below is meant to outgrow a
  // send buffer of up to 4 MB, so the default bound of 4 MiB would leave no certain room for it.
  options.max_queued_bytes = 8 * 1024 * 1024;
  SessionHarness h(options);
  ASSERT_EQ(h.Start(), OK);
  ASSERT_TRUE(h.WaitForState(State::kConnected, Reason::kConnected));
  // More than the socket buffers on both sides hold (the client's send
  // buffer grows to 4 MB at most; the server's window is small).
  const std::string big(PacketStreamSocket::kMaxPacketLength - 4, 'z');
  // The payload is 4 bytes short of the limit because framing adds the head: the framed packet is
  // exactly kMaxPacketLength, the longest that Send accepts.
  ASSERT_EQ(h.Send(big), OK);
  // Gives the write time to fill the buffers and stall. That nothing has been reported after it
  // shows the packet is still in flight, which is the situation the test needs before it cuts the
  // connection.
  testing::SleepFor(absl::Milliseconds(200));
  EXPECT_TRUE(h.recorder().done().empty());

  stuck.Stop();
  ASSERT_TRUE(h.WaitForState(State::kWaiting, Reason::kConnectionLost));
  PacketTestServer echo(PacketTestServer::Mode::kEcho);
  // Takes over the port of the stopped server, since the session goes on trying that one.
  ASSERT_TRUE(echo.Start(port));
  ASSERT_TRUE(h.WaitForPackets(1));
  EXPECT_EQ(h.recorder().packets(), std::vector<std::string>{big});
  // This server saw the second connection only. Had the session gone on from where the first write
  // stopped, the bytes here would begin in the middle of the packet and not equal `big`.
  EXPECT_EQ(echo.received(), std::vector<std::string>{big});
  const auto done = h.recorder().done();
  // One report for two write attempts: the cut-off write reported nothing and left the packet at
  // the front of the queue.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].second, PacketFate::kWritten);
}

TEST(PacketSessionTest, UnansweredHeartbeatReplacesTheConnection) {
  PacketTestServer server(PacketTestServer::Mode::kSilent);
  ASSERT_TRUE(server.Start());
  PacketSessionOptions options = HeartbeatOptions(
      server.port(), absl::Milliseconds(100), absl::Milliseconds(600));
  SessionHarness h(options);
  ASSERT_EQ(h.Start(), OK);
  ASSERT_TRUE(h.WaitForState(State::kWaiting, Reason::kHeartbeatTimeout));
  const auto changes = h.recorder().changes();
  absl::Duration connected, timed_out;
  for (const SeenChange& seen : changes) {
    // A default absl::Duration is zero, which stands here for "not seen yet", so the first
    // connection's time is kept and later ones are ignored.
    if (seen.change.state == State::kConnected && connected == absl::Duration())
      connected = seen.at;
    if (seen.change.reason == Reason::kHeartbeatTimeout) {
      timed_out = seen.at;
      EXPECT_EQ(seen.change.net_error, ERR_TIMED_OUT);
      // Stops at the first timeout. The session goes on reconnecting and timing out, and a later
      // round would otherwise overwrite `timed_out` and make the measured span too long.
      break;
    }
  }
  // 10 ms under the idle limit of 600 ms, to allow for clock rounding and for the small gap
  // between arming the timer and recording the change.
  EXPECT_GE(timed_out - connected, absl::Milliseconds(590));
  const std::vector<std::string> got = server.received();
  // About five pings fit into 600 ms at one every 100 ms; asking for two shows that they repeat
  // and leaves room for a slow machine.
  EXPECT_GE(std::count(got.begin(), got.end(), "ping"), 2);
  // It comes back and gives up again: the connection is replaced.
  EXPECT_TRUE(h.WaitForState(State::kConnected, Reason::kConnected, 2));
}

TEST(PacketSessionTest, AnsweredHeartbeatKeepsTheConnection) {
  PacketTestServer server(PacketTestServer::Mode::kEcho);
  ASSERT_TRUE(server.Start());
  PacketSessionOptions options = HeartbeatOptions(
      server.port(), absl::Milliseconds(50), absl::Milliseconds(1000));
  SessionHarness h(options);
  ASSERT_EQ(h.Start(), OK);
  ASSERT_TRUE(h.WaitForState(State::kConnected, Reason::kConnected));
  // Longer than the idle limit of 1000 ms, so a session that did not restart its idle time on each
  // echoed ping would have given up by now and reported kWaiting.
  testing::SleepFor(absl::Milliseconds(1500));
  EXPECT_EQ(h.recorder().CountLocked(State::kWaiting), 0);
  EXPECT_EQ(server.accepted(), 1);
  // Echoed pings reach the packet callback like other packets. 1500 ms at one every 50 ms makes
  // about 30; 10 is a loose lower bound.
  EXPECT_GE(h.recorder().packets().size(), 10u);
}

// Microsocks on a port of the test's choosing, so it can come back there.
bool StartMicrosocksAt(testing::ServerProcess* process, uint16_t port,
                       const std::string& log) {
  const std::string program = testing::FindProgram("microsocks");
  // The wait runs only if the process could be started. True therefore means that the proxy
  // accepts connections on `port`, not merely that it was launched.
  return process->Start(
             {program, "-i", "127.0.0.1", "-p", std::to_string(port)}, log) &&
         process->WaitUntilListening(port);
}

TEST(PacketSessionTest, ProxyKilledAndRestartedMidSession) {
  std::string why;
  LUMO_SKIP_UNLESS(testing::MicrosocksAvailable(&why), why);
  PacketTestServer server(PacketTestServer::Mode::kEcho);
  ASSERT_TRUE(server.Start());
  testing::TempDirectory dir;
  // Chosen once and used for both runs of the proxy, because the session keeps the proxy address
  // it was created with.
  const uint16_t socks_port = testing::FreeLoopbackPort();
  testing::ServerProcess proxy;
  ASSERT_TRUE(StartMicrosocksAt(&proxy, socks_port, dir.Join("log")));

  PacketSessionOptions options = BaseOptions(server.port());
  options.proxy =
      ProxyServer(ProxyServer::SCHEME_SOCKS,
                  HostPortPair("127.0.0.1", socks_port), ProxyAuth());
  SessionHarness h(options);
  ASSERT_EQ(h.Start(), OK);
  ASSERT_TRUE(h.WaitForState(State::kConnected, Reason::kConnected));
  ASSERT_EQ(h.Send("before"), OK);
  ASSERT_TRUE(h.WaitForPackets(1));

  proxy.Stop();
  ASSERT_TRUE(h.WaitForState(State::kWaiting, Reason::kConnectionLost));
  // Makes sure that at least one attempt met the dead proxy, so the loop at the end of the test
  // has a failure to check.
  ASSERT_TRUE(h.WaitForState(State::kWaiting, Reason::kConnectFailed));
  ASSERT_EQ(h.Send("after"), OK);
  bool start_ok = false;
  // The port may not be free again at once after the proxy was stopped, so the start is tried up
  // to 20 times with 100 ms between tries. Meanwhile the session keeps failing and backing off,
  // and "after" stays queued.
  for (int i = 0; i < 20 && !start_ok; ++i) {
    start_ok = StartMicrosocksAt(&proxy, socks_port, dir.Join("log"));
    if (!start_ok) testing::SleepFor(absl::Milliseconds(100));
  }
  ASSERT_TRUE(start_ok);
  ASSERT_TRUE(h.WaitForState(State::kConnected, Reason::kConnected, 2));
  ASSERT_TRUE(h.WaitForPackets(2));
  EXPECT_EQ(h.recorder().packets(),
            (std::vector<std::string>{"before", "after"}));
  for (const SeenChange& seen : h.recorder().changes()) {
    if (seen.change.reason == Reason::kConnectFailed) {
      // The destination was up the whole time, so each failed attempt has to be blamed on the
      // proxy.
      EXPECT_EQ(seen.change.proxy_failure,
                ProxyFailureReason::kProxyUnreachable);
    }
  }
}

TEST(PacketSessionTest, CertificateThatStopsVerifyingBacksOff) {
  const testing::TestPki pki = testing::TestPki::Make();
  TLSClientConfig config;
  // With the system store off, the test CA is the only trust anchor, so the verdict on a
  // certificate does not depend on the machine.
  config.trust_system_store = false;
  config.extra_trust_anchors_pem = pki.ca.cert_pem;
  auto context = TLSContext::CreateClient(config);
  ASSERT_NE(context, nullptr);
  testing::CertificateSpec other_ca_spec;
  other_ca_spec.common_name = "other ca";
  other_ca_spec.is_ca = true;
  const testing::TestCertificate other_ca =
      testing::MakeCertificate(other_ca_spec, nullptr);
  testing::CertificateSpec leaf_spec;
  leaf_spec.common_name = "127.0.0.1";
  // Matches the address the session connects to. The second server's certificate is then wrong in
  // its issuer alone, and the failure is ERR_CERT_AUTHORITY_INVALID and not a name mismatch.
  leaf_spec.ip_addresses = {"127.0.0.1"};
  testing::TestCertificate untrusted =
      testing::MakeCertificate(leaf_spec, &other_ca);

  // Framed here for its size: the server is told to abort after that many echoed bytes, head
  // included, so the connection ends right after "hello" has come back.
  const std::string first = MakeTestPacket("hello");
  auto good = std::make_unique<testing::TlsTestServer>(
      pki.leaf, testing::TlsTestServer::Mode::kEchoThenAbort, first.size());
  const uint16_t port = good->port();
  PacketSessionOptions options = BaseOptions(port);
  options.tls_context = context;
  options.backoff_min = absl::Milliseconds(100);
  options.backoff_max = absl::Milliseconds(400);
  SessionHarness h(options);
  ASSERT_EQ(h.Start(), OK);
  ASSERT_TRUE(h.WaitForState(State::kConnected, Reason::kConnected));
  ASSERT_EQ(h.Send("hello"), OK);
  ASSERT_TRUE(h.WaitForPackets(1));
  ASSERT_TRUE(h.WaitForState(State::kWaiting, Reason::kConnectionLost));
  // Must come before `bad` is created, which binds the same port.
  good.reset();
  testing::TlsTestServer bad(untrusted, testing::TlsTestServer::Mode::kEcho, 0,
                             port);

  // This first failure may be a plain refusal, if an attempt fell between the two servers. That is
  // why the loop below picks out certificate failures by their error code.
  ASSERT_TRUE(h.WaitForState(State::kWaiting, Reason::kConnectFailed, 1));
  const absl::Duration from = TaskClockNow();
  testing::SleepFor(absl::Milliseconds(2000));
  h.Stop();
  const auto changes = h.recorder().changes();
  int attempts = 0;
  int cert_failures = 0;
  for (size_t i = 0; i < changes.size(); ++i) {
    const PacketSession::StateChange& c = changes[i].change;
    // Counts only attempts begun in the 2 s window. With waits of at least 100 ms, 2000 / 100 = 20
    // waits fit into it, plus one that was already running when it opened: 21 at most.
    if (c.state == State::kConnecting && changes[i].at >= from) ++attempts;
    if (c.reason == Reason::kConnectFailed &&
        c.net_error == ERR_CERT_AUTHORITY_INVALID) {
      ++cert_failures;
      EXPECT_GE(c.delay, absl::Milliseconds(100));
      EXPECT_LE(c.delay, absl::Milliseconds(400));
    }
  }
  EXPECT_GE(cert_failures, 2);
  // 2 s of waits of 100 ms or more: never more than one attempt per wait.
  EXPECT_LE(attempts, 21);
  // The connection to the first server. A certificate that fails to verify must not surface as
  // kConnected, not even briefly.
  EXPECT_EQ(h.recorder().CountLocked(State::kConnected), 1);
}

TEST(PacketSessionTest, BackoffDelaysGrowWithJitterAndResetWhenStable) {
  PacketTestServer server(PacketTestServer::Mode::kEcho);
  ASSERT_TRUE(server.Start());
  const uint16_t port = server.port();
  server.Stop();  // refused until it starts again
  PacketSessionOptions options = BaseOptions(port);
  // With 20 and 320 ms the upper ends of the draws are 40, 80, 160, 320 and then 320 again: the
  // cap is reached at the fourth failure.
  options.backoff_min = absl::Milliseconds(20);
  options.backoff_max = absl::Milliseconds(320);
  options.stable_period = absl::Milliseconds(300);
  SessionHarness h(options);
  ASSERT_EQ(h.Start(), OK);
  constexpr int kWaits = 12;
  // One more, so that the attempt after the last one checked is in.
  ASSERT_TRUE(
      h.WaitForState(State::kWaiting, Reason::kConnectFailed, kWaits + 1));

  // Copied after 13 waits were reported, so each of the first 12 has the attempt that followed it
  // in the list.
  const auto changes = h.recorder().changes();
  std::set<int64_t> capped_delays;
  int waits = 0;
  for (size_t i = 0; i < changes.size() && waits < kWaits; ++i) {
    const PacketSession::StateChange& c = changes[i].change;
    if (c.state != State::kWaiting) continue;
    ++waits;
    // Nothing has connected yet, so the n-th wait carries n failures.
    EXPECT_EQ(c.failures, waits);
    // The same formula as the session's, worked out independently. For the third wait it is 20 * 8
    // = 160 ms; for the twelfth, 20 * 4096 ms is cut to 320.
    const absl::Duration ceiling = std::min(
        absl::Milliseconds(320), absl::Milliseconds(20) * (1 << waits));
    EXPECT_GE(c.delay, absl::Milliseconds(20));
    EXPECT_LE(c.delay, ceiling);
    // Waits 5 to 12 are all drawn from the full range of 20 to 320 ms, which makes eight samples.
    // A set drops equal values, so its size tells how many distinct delays there were.
    if (waits >= 5) capped_delays.insert(absl::ToInt64Milliseconds(c.delay));
    // Exactly one attempt follows a wait, and not before it is over (the
    // task clock counts whole milliseconds).
    ASSERT_LT(i + 1, changes.size());
    const SeenChange& next = changes[i + 1];
    EXPECT_EQ(next.change.state, State::kConnecting);
    EXPECT_EQ(next.change.reason, Reason::kRetryDue);
    EXPECT_GE(next.at - changes[i].at, c.delay - absl::Milliseconds(1));
  }
  // Full jitter: the waits drawn at the cap are spread, not one value.
  EXPECT_GE(capped_delays.size(), 3u);

  ASSERT_TRUE(server.Start(port));
  ASSERT_TRUE(h.WaitForState(State::kConnected, Reason::kConnected));
  testing::SleepFor(absl::Milliseconds(600));  // past the stable period
  server.Stop();
  ASSERT_TRUE(h.WaitForState(State::kWaiting, Reason::kConnectionLost));
  for (const SeenChange& seen : h.recorder().changes()) {
    if (seen.change.reason != Reason::kConnectionLost) continue;
    // Without the reset the count would have gone on from the 13 or more failures before, with a
    // wait of up to 320 ms. Starting again, the loss is failure 1 and its wait at most 20 * 2 = 40
    // ms.
    EXPECT_EQ(seen.change.failures, 1);
    EXPECT_LE(seen.change.delay, absl::Milliseconds(40));
  }
}

TEST(PacketSessionTest, ConnectionLostBeforeStablePeriodKeepsCounting) {
  PacketTestServer server(PacketTestServer::Mode::kCloseAtOnce);
  ASSERT_TRUE(server.Start());
  PacketSessionOptions options = BaseOptions(server.port());
  options.backoff_min = absl::Milliseconds(5);
  options.backoff_max = absl::Milliseconds(40);
  SessionHarness h(options);
  ASSERT_EQ(h.Start(), OK);
  // Each attempt connects and is closed straight away, far short of the default stable period of
  // 30 s, so kConnected in between must not clear the count.
  ASSERT_TRUE(h.WaitForState(State::kWaiting, Reason::kConnectionLost, 5));
  int n = 0;
  for (const SeenChange& seen : h.recorder().changes()) {
    // The session keeps running, so more than five losses may be recorded; the limit on `n`
    // restricts the check to the first five, which must count 1, 2, 3, 4, 5.
    if (seen.change.reason == Reason::kConnectionLost && n < 5) {
      EXPECT_EQ(seen.change.failures, ++n);
    }
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines these macros, while Clang answers through __has_feature. That test sits in a nested
// #if because a preprocessor without __has_feature could not parse its call form, even behind a
// defined() check in the same condition.
constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif
#else
constexpr bool kUnderSanitizer = false;
#endif

// The count is a few too high, as it takes in "." and ".." and the descriptor of the directory
// being read. The surplus is the same in each call, so it cancels out in a difference, which is
// how the result is used.
int CountOpenDescriptors() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (::readdir(dir) != nullptr) ++n;
  ::closedir(dir);
  return n;
}

long ResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmRSS:     1234 kB": substr(6) drops the label, and stol skips the
    // blanks and stops at the unit, giving 1234.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(PacketSessionTest, ThousandReconnectCyclesKeepMemoryAndDescriptorsFlat) {
  PacketTestServer server(PacketTestServer::Mode::kCloseAtOnce);
  ASSERT_TRUE(server.Start());
  PacketSessionOptions options = BaseOptions(server.port());
  options.backoff_min = absl::Milliseconds(1);
  options.backoff_max = absl::Milliseconds(2);
  // A connect job's time limit is a timer task that stays queued, inert,
  // until its deadline even when the job is long gone (queued tasks are
  // never cancelled). With the default limit of 240 s, 1,000 attempts a
  // second would hold a few hundred thousand of them; a short limit lets
  // their number settle within the warm-up, so that what is measured is
  // the session.
  options.connect_timeout = absl::Milliseconds(500);
  // Only counted, so that nothing of the test itself grows per cycle.
  std::mutex mutex;
  std::condition_variable cv;
  int connections = 0;
  // `n` is a total since the session started: the test waits for 500 and then for 1500, which
  // leaves 1,000 cycles between the two measurements.
  const auto wait_for_connections = [&](int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(120),
                       [&] { return connections >= n; });
  };
  TestIOThread io;
  std::unique_ptr<PacketSession> session;
  io.Run([&] {
    session = std::make_unique<PacketSession>(options);
    session->set_state_callback([&](const PacketSession::StateChange& c) {
      if (c.state != State::kConnected) return;
      std::lock_guard<std::mutex> lock(mutex);
      ++connections;
      cv.notify_all();
    });
    ASSERT_EQ(session->Start(), OK);
  });
  ASSERT_TRUE(wait_for_connections(500));
  // Counted on the IO thread, which opens and closes the session's
  // sockets, so that the count is ordered with them.
  int fds_before = 0;
  io.Run([&] { fds_before = CountOpenDescriptors(); });
  const long rss_before = ResidentKilobytes();
  const absl::Duration started = TaskClockNow();
  ASSERT_TRUE(wait_for_connections(1500));
  const absl::Duration took = TaskClockNow() - started;
  int fds_after = 0;
  io.Run([&] { fds_after = CountOpenDescriptors(); });
  const long rss_after = ResidentKilobytes();
  // The session is destroyed on its own thread, and while the mutex, the condition variable and
  // the counter its callback refers to still exist.
  io.Run([&] { session.reset(); });
  std::printf(
      "1,000 reconnect cycles in %lld ms: descriptors %d -> %d, "
      "resident %ld kB -> %ld kB\n",
      static_cast<long long>(absl::ToInt64Milliseconds(took)), fds_before,
      fds_after, rss_before, rss_after);
  // The server's thread and the session each hold at most a connection in
  // passing.
  EXPECT_LE(fds_after - fds_before, 2);
  // A session that kept anything per cycle would pile it up: 1,000 receive
  // buffers alone are 4 MB. The sanitizers' allocators hold freed memory
  // back (in quarantine, or with its history), so there only the
  // descriptors are counted.
  if (!kUnderSanitizer) {
    // 256 kB over 1,000 cycles is about a quarter of a kilobyte each: room for allocator noise,
    // but far below what one kept 4096-byte receive buffer per cycle would add.
    EXPECT_LE(rss_after - rss_before, 256)
        << rss_before << " kB before, " << rss_after << " kB after";
  }
}

TEST(PacketSessionTest, StopDropsQueuedPacketsInOrderAndRefusesMore) {
  PacketTestServer server(PacketTestServer::Mode::kEcho);
  ASSERT_TRUE(server.Start());
  const uint16_t port = server.port();
  server.Stop();
  PacketSessionOptions options = BaseOptions(port);
  // With at least 30 s before the next attempt, the session stays in kWaiting for the whole test,
  // so nothing leaves the queue except through Stop.
  options.backoff_min = absl::Seconds(30);
  options.backoff_max = absl::Seconds(60);
  options.max_queued_packets = 3;
  // Room for 42 bytes, heads included. In the cases below, a takes 14 and b 15, making 29; c would
  // make 43 and is refused; d, at 13, makes exactly 42 and fits, so reaching the bound is allowed.
  // The queue then holds three packets, and e is refused.
  options.max_queued_bytes = 3 * (4 + 10);
  SessionHarness h(options);
  ASSERT_EQ(h.Start(), OK);
  ASSERT_TRUE(h.WaitForState(State::kWaiting, Reason::kConnectFailed));

  struct Case {
    std::string packet;
    int want;
  };
  const std::string ten(10, 'a');
  const Case cases[] = {
      {MakeTestPacket(ten), OK},
      {MakeTestPacket(std::string(11, 'b')), OK},
      {MakeTestPacket(std::string(10, 'c')), ERR_INSUFFICIENT_RESOURCES},
      {MakeTestPacket(std::string(9, 'd')), OK},
      {MakeTestPacket("e"), ERR_INSUFFICIENT_RESOURCES},  // count bound
      {"abc", ERR_INVALID_ARGUMENT},                      // shorter than a head
      {MakeTestPacket("f").substr(0, 4), ERR_INVALID_ARGUMENT},  // cut short
  };
  std::vector<uint64_t> ids;
  for (const Case& c : cases) {
    // A marker unlike the ids handed out here, so that a refused Send that wrote to `id` would be
    // noticed.
    uint64_t id = 777;
    int rv = ERR_UNEXPECTED;
    // Goes past the harness's Send, which would add a head and turn the malformed cases into valid
    // packets.
    h.io().Run([&] { rv = h.session()->Send(c.packet, &id); });
    EXPECT_EQ(rv, c.want) << c.packet.size();
    if (rv == OK) {
      ids.push_back(id);
    } else {
      EXPECT_EQ(id, 777u);
    }
  }
  size_t queued = 0;
  h.io().Run([&] { queued = h.session()->queued_packets(); });
  EXPECT_EQ(queued, 3u);

  h.Stop();
  // Read without waiting: Stop reports the dropped packets before it returns.
  const auto done = h.recorder().done();
  ASSERT_EQ(done.size(), 3u);
  for (size_t i = 0; i < done.size(); ++i) {
    EXPECT_EQ(done[i].first, ids[i]);
    EXPECT_EQ(done[i].second, PacketFate::kDropped);
  }
  const auto changes = h.recorder().changes();
  // The last change recorded, with nothing reported after it.
  EXPECT_EQ(changes.back().change.state, State::kStopped);
  EXPECT_EQ(changes.back().change.reason, Reason::kHostRequest);
  EXPECT_EQ(h.Send("late"), ERR_SOCKET_NOT_CONNECTED);
  // Nothing runs after Stop: no attempt, no wait.
  testing::SleepFor(absl::Milliseconds(200));
  EXPECT_EQ(h.recorder().changes().size(), changes.size());
}

TEST(PacketSessionTest, StartRefusesOptionsThatCannotWork) {
  struct Case {
    const char* what;
    std::function<void(PacketSessionOptions*)> change;
  };
  const Case cases[] = {
      {"no length function",
       [](PacketSessionOptions* o) { o->packet_length_function = nullptr; }},
      {"no head", [](PacketSessionOptions* o) { o->head_len = 0; }},
      {"ping not a packet",
       [](PacketSessionOptions* o) { o->ping_packet = "ping"; }},
      {"min above max",
       [](PacketSessionOptions* o) { o->backoff_min = absl::Seconds(2); }},
      {"min zero",
       [](PacketSessionOptions* o) { o->backoff_min = absl::ZeroDuration(); }},
      {"no queue", [](PacketSessionOptions* o) { o->max_queued_packets = 0; }},
  };
  TestIOThread io;
  for (const Case& c : cases) {
    // The port is never contacted: the options are refused before an attempt starts. Each case
    // spoils one thing in options that are otherwise valid.
    PacketSessionOptions options = BaseOptions(1);
    // Lowered so that the 2 s minimum of the "min above max" case exceeds it.
    options.backoff_max = absl::Seconds(1);
    c.change(&options);
    io.Run([&] {
      // Created, tried and destroyed within one closure on the IO thread, so no harness is needed.
      PacketSession session(options);
      EXPECT_EQ(session.Start(), ERR_INVALID_ARGUMENT) << c.what;
      EXPECT_EQ(session.state(), State::kIdle) << c.what;
    });
  }
}

// Where the host destroys the session from inside a callback.
enum class DestroyIn { kConnectedState, kWaitingState, kPacket, kWritten };

TEST(PacketSessionTest, DestroyingTheSessionInsideAnyCallbackIsSafe) {
  for (DestroyIn where : {DestroyIn::kConnectedState, DestroyIn::kWaitingState,
                          DestroyIn::kPacket, DestroyIn::kWritten}) {
    SCOPED_TRACE(static_cast<int>(where));
    // A wait has to be provoked by a lost connection, hence the server that closes at once. The
    // other cases need a connection that lasts, or an echo.
    PacketTestServer server(where == DestroyIn::kWaitingState
                                ? PacketTestServer::Mode::kCloseAtOnce
                                : PacketTestServer::Mode::kEcho);
    ASSERT_TRUE(server.Start());
    TestIOThread io;
    std::unique_ptr<PacketSession> session;
    std::mutex mutex;
    std::condition_variable cv;
    bool destroyed = false;
    // Runs inside one of the session's callbacks, so reset() destroys the object whose call is
    // still on the stack. The running closure survives because the session holds its callables
    // through shared pointers for the length of a call. After the reset only the test's own locals
    // are touched.
    auto destroy = [&] {
      session.reset();
      std::lock_guard<std::mutex> lock(mutex);
      destroyed = true;
      cv.notify_all();
    };
    io.Run([&] {
      session = std::make_unique<PacketSession>(BaseOptions(server.port()));
      session->set_state_callback([&](const PacketSession::StateChange& c) {
        if (c.state == State::kConnected) {
          if (where == DestroyIn::kConnectedState) return destroy();
          if (where != DestroyIn::kWaitingState) {
            // One packet provokes both remaining cases: its write triggers the done callback and
            // its echo the packet callback. The write may be reported before Send returns, so in
            // the kWritten case the session may be gone on return, and nothing below uses it.
            session->Send(MakeTestPacket("x"), nullptr);
          }
        }
        if (c.state == State::kWaiting && where == DestroyIn::kWaitingState) {
          destroy();
        }
      });
      session->set_packet_callback([&](absl::Span<const unsigned char>) {
        if (where == DestroyIn::kPacket) destroy();
      });
      session->set_packet_done_callback([&](uint64_t, PacketFate) {
        if (where == DestroyIn::kWritten) destroy();
      });
      ASSERT_EQ(session->Start(), OK);
    });
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return destroyed; }));
    lock.unlock();
    // The IO thread goes on running tasks.
    EXPECT_TRUE(io.Run([] {}));
  }
}

TEST(PacketSessionTest, StatefulCallbacksKeepTheirStateBetweenCalls) {
  PacketTestServer server(PacketTestServer::Mode::kEcho);
  ASSERT_TRUE(server.Start());
  TestIOThread io;
  std::unique_ptr<PacketSession> session;
  std::mutex mutex;
  std::condition_variable cv;
  int packets_seen = 0;
  int done_seen = 0;
  io.Run([&] {
    session = std::make_unique<PacketSession>(BaseOptions(server.port()));
    session->set_packet_callback(
        [&, n = 0](absl::Span<const unsigned char>) mutable {
          std::lock_guard<std::mutex> lock(mutex);
          // `n` lives in the callable itself. If the session called a fresh copy each time, `n`
          // would be 1 on each call and the wait for 3 would run out.
          packets_seen = ++n;
          cv.notify_all();
        });
    session->set_packet_done_callback([&, n = 0](uint64_t, PacketFate) mutable {
      std::lock_guard<std::mutex> lock(mutex);
      // No notification is needed: the test waits on `packets_seen` and reads `done_seen`
      // afterwards, under the same mutex.
      done_seen = ++n;
    });
    for (int i = 0; i < 3; ++i) {
      // Sent before Start: an idle session accepts packets and keeps them for its first
      // connection.
      ASSERT_EQ(session->Send(MakeTestPacket("x"), nullptr), OK);
    }
    ASSERT_EQ(session->Start(), OK);
  });
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60),
                          [&] { return packets_seen == 3; }));
  EXPECT_EQ(done_seen, 3);
  // Released before Run: a callback waiting for this mutex would hold up the IO thread, and Run
  // would wait for that thread in turn.
  lock.unlock();
  io.Run([&] { session.reset(); });
}

// A snapshot source the test changes at will.
class TestNetworkSource : public NetworkSnapshotSource {
 public:
  // Locked because the session's polling and the test's Set happen on different threads. What the
  // text says does not matter, only whether it differs from the one before.
  std::string Take() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++takes_;
    return snapshot_;
  }
  void Set(const std::string& snapshot) {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot_ = snapshot;
  }

 private:
  std::mutex mutex_;
  std::string snapshot_ = "one";
  int takes_ = 0;
};

TEST(PacketSessionTest, NetworkChangeCutsTheWaitAndReplacesTheConnection) {
  PacketTestServer server(PacketTestServer::Mode::kEcho);
  ASSERT_TRUE(server.Start());
  const uint16_t port = server.port();
  server.Stop();
  auto source = std::make_shared<TestNetworkSource>();
  PacketSessionOptions options = BaseOptions(port);
  // A wait of a minute or more, while the waits below give up after 30 s: a reconnect seen in time
  // must come from the network change and not from the wait running out.
  options.backoff_min = absl::Seconds(60);
  options.backoff_max = absl::Seconds(120);
  options.network_poll_interval = absl::Milliseconds(50);
  options.network_source = source;
  SessionHarness h(options);
  ASSERT_EQ(h.Start(), OK);
  ASSERT_TRUE(h.WaitForState(State::kWaiting, Reason::kConnectFailed));
  ASSERT_TRUE(server.Start(port));
  // Long enough for several polls at 50 ms. The server is reachable by now, so only the wait keeps
  // the session from connecting.
  testing::SleepFor(absl::Milliseconds(200));
  // Nothing changed: the session keeps waiting its minute.
  EXPECT_EQ(h.recorder().CountLocked(State::kConnected), 0);

  source->Set("two");
  ASSERT_TRUE(h.WaitForState(State::kConnecting, Reason::kNetworkChange, 1,
                             absl::Seconds(30)));
  ASSERT_TRUE(h.WaitForState(State::kConnected, Reason::kConnected, 1,
                             absl::Seconds(30)));

  // This change meets a live connection, which has to be replaced directly, without going through
  // kWaiting.
  source->Set("three");
  ASSERT_TRUE(h.WaitForState(State::kConnected, Reason::kConnected, 2,
                             absl::Seconds(30)));
  EXPECT_EQ(
      h.recorder().CountLocked(State::kConnecting, Reason::kNetworkChange), 2);
  // The one wait is that of the failed first attempt; neither network change added another.
  EXPECT_EQ(h.recorder().CountLocked(State::kWaiting), 1);
  ASSERT_EQ(h.Send("still here"), OK);
  ASSERT_TRUE(h.WaitForPackets(1));
  // One connection for each change: repeated polls of an unchanged snapshot opened no more.
  EXPECT_EQ(server.accepted(), 2);
}

// Whether the namespace tests can run here; `*why` says what is missing.
bool CanBuildNetworks(std::string* why) {
  if (!testing::CanIsolateNetwork()) {
    *why = "network namespaces need root";
    return false;
  }
  // Stops at the first missing tool and names it in `*why`, which is left untouched when
  // everything is there.
  for (const char* tool : {"ip", "nft"}) {
    if (testing::FindProgram(tool).empty()) {
      *why = std::string(tool) + " is missing (iproute2, nftables)";
      return false;
    }
  }
  return true;
}

// In a network namespace of the test's own: a connected session whose
// path starts dropping every packet (nftables, no reset, no error) finds
// out through its heartbeat, and comes back when the path does.
TEST(PacketSessionTest, SilentlyDroppedPathIsFoundByTheHeartbeat) {
  std::string why;
  LUMO_SKIP_UNLESS(CanBuildNetworks(&why), why);
  // The server and the session are created inside the body because a socket belongs to the network
  // namespace it was opened in.
  const auto body = [] {
    PacketTestServer server(PacketTestServer::Mode::kEcho);
    ASSERT_TRUE(server.Start());
    PacketSessionOptions options = HeartbeatOptions(
        server.port(), absl::Milliseconds(100), absl::Milliseconds(800));
    options.connect_timeout = absl::Seconds(1);
    SessionHarness h(options);
    ASSERT_EQ(h.Start(), OK);
    ASSERT_TRUE(h.WaitForState(State::kConnected, Reason::kConnected));
    // Longer than the idle limit of 800 ms, so the connection has already outlived it once on
    // answered pings before the path is cut.
    testing::SleepFor(absl::Milliseconds(1200));  // pings answered
    EXPECT_EQ(h.recorder().CountLocked(State::kWaiting), 0);

    const std::string port = std::to_string(server.port());
    // The ruleset goes to nft on its standard input. It drops both directions: packets to the
    // server's port and its replies from that port.
    ASSERT_EQ(testing::RunTool("nft", {"-f", "-"},
                               testing::OutputFilterRuleset(
                                   "    tcp dport " + port +
                                   " drop\n    tcp sport " + port + " drop\n")),
              0);
    ASSERT_TRUE(h.WaitForState(State::kWaiting, Reason::kHeartbeatTimeout));
    // Attempts into the black hole run out their limit.
    ASSERT_TRUE(h.WaitForState(State::kWaiting, Reason::kConnectFailed));
    for (const SeenChange& seen : h.recorder().changes()) {
      if (seen.change.reason == Reason::kConnectFailed) {
        // The dropped packets bring back no refusal, so an attempt can end only through the 1 s
        // connect limit set above.
        EXPECT_EQ(seen.change.net_error, ERR_TIMED_OUT);
      }
    }
    ASSERT_EQ(testing::RunTool("nft", {"delete", "table", "inet", "lumo"}), 0);
    ASSERT_TRUE(h.WaitForState(State::kConnected, Reason::kConnected, 2));
    ASSERT_EQ(h.Send("through again"), OK);
    // Searches for the payload and does not count packets, because the echoed pings land in the
    // same list and would satisfy a count at once. The unlocked view is used since the predicate
    // runs under the recorder's lock.
    ASSERT_TRUE(h.recorder().WaitFor([&] {
      const auto& got = h.recorder().packets_locked();
      return std::find(got.begin(), got.end(), "through again") != got.end();
    }));
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork({}, body));
}

// In a network namespace of the test's own, with the machine's own
// snapshot source: interfaces, addresses and a default route that come and
// go make the session reconnect each time, and cut a long wait short.
TEST(PacketSessionTest, FlappingInterfacesTriggerReconnects) {
  std::string why;
  LUMO_SKIP_UNLESS(CanBuildNetworks(&why), why);
  const auto body = [] {
    using testing::RunTool;
    PacketTestServer server(PacketTestServer::Mode::kEcho);
    ASSERT_TRUE(server.Start());
    PacketSessionOptions options = BaseOptions(server.port());
    options.backoff_min = absl::Seconds(60);
    options.backoff_max = absl::Seconds(120);
    options.network_poll_interval = absl::Milliseconds(50);
    SessionHarness h(options);
    ASSERT_EQ(h.Start(), OK);
    ASSERT_TRUE(h.WaitForState(State::kConnected, Reason::kConnected));
    // About six polls of a network that stays as it is, which must not trigger a reconnect; this
    // also shows that the system's snapshot is steady from one poll to the next.
    testing::SleepFor(absl::Milliseconds(300));
    EXPECT_EQ(
        h.recorder().CountLocked(State::kConnecting, Reason::kNetworkChange),
        0);

    ASSERT_EQ(RunTool("ip", {"link", "add", "v0", "type", "veth", "peer",
                             "name", "v1"}),
              0);
    ASSERT_EQ(RunTool("ip", {"link", "set", "v0", "up"}), 0);
    ASSERT_EQ(RunTool("ip", {"addr", "add", "192.0.2.1/24", "dev", "v0"}), 0);
    ASSERT_TRUE(h.WaitForState(State::kConnected, Reason::kConnected, 2));
    // Not an exact number: the link, its state and its address are set by separate commands, and a
    // poll falling between them sees more than one change.
    EXPECT_GE(
        h.recorder().CountLocked(State::kConnecting, Reason::kNetworkChange),
        1);

    // A wait of a minute or more, cut short by a new default route.
    server.Stop();
    ASSERT_TRUE(h.WaitForState(State::kWaiting, Reason::kConnectionLost));
    ASSERT_TRUE(server.Start());
    // Taken as baselines because the number of reconnects up to here depends on how the polls
    // fell; the checks below compare against them.
    const int changes_before =
        h.recorder().CountLocked(State::kConnecting, Reason::kNetworkChange);
    int connected = h.recorder().CountLocked(State::kConnected);
    ASSERT_EQ(RunTool("ip", {"link", "set", "v1", "up"}), 0);
    ASSERT_EQ(RunTool("ip", {"route", "add", "default", "via", "192.0.2.254"}),
              0);
    ASSERT_TRUE(h.WaitForState(State::kConnected, Reason::kConnected,
                               connected + 1, absl::Seconds(30)));
    EXPECT_GT(
        h.recorder().CountLocked(State::kConnecting, Reason::kNetworkChange),
        changes_before);

    // The interfaces go away.
    testing::SleepFor(absl::Milliseconds(200));
    // Read after a pause of several polls, so that a late reconnect from the route change is less
    // likely to be taken for the one that follows the deletion.
    connected = h.recorder().CountLocked(State::kConnected);
    // Deleting one end of a veth pair removes the other too, and the address and default route go
    // with it.
    ASSERT_EQ(RunTool("ip", {"link", "del", "v0"}), 0);
    ASSERT_TRUE(h.WaitForState(State::kConnected, Reason::kConnected,
                               connected + 1, absl::Seconds(30)));
    ASSERT_EQ(h.Send("after the flaps"), OK);
    // There is no heartbeat here, so the first packet to arrive is the echo of this one. If
    // another change replaced the connection first, the packet would wait in the queue for the
    // next one.
    ASSERT_TRUE(h.WaitForPackets(1));
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork({}, body));
}

}  // namespace
}  // namespace lumo
