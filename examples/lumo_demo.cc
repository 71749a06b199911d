// lumo-demo: a messaging round trip through the whole library.
//
// An echo server and a client run on two IO threads. The client connects
// with a connect job (directly or through a proxy), wraps the socket in a
// PacketStreamSocket and sends chat messages: Value dictionaries in the blob
// format, encrypted, framed with a 4-byte big-endian length head. The server
// decrypts, decodes and checks each one and answers with the message and the
// MD5 of the plaintext it decrypted; the client checks every answer against
// what it sent. Progress and a summary go to stdout, library logs to stderr.
//
// With --session the client keeps its connection with a PacketSession, and
// the server is stopped and started again on the same port half-way
// through: the session notices, waits with backoff, reconnects and sends
// what was queued, and the client sends again every message the old server
// took but never answered.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "demo_message.h"
#include "demo_options.h"
#include "lumo/base/logging.h"
#include "lumo/base/source_location.h"
#include "lumo/crypto/random_bytes.h"
#include "lumo/net/connect_job.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/packet_session.h"
#include "lumo/net/packet_stream_socket.h"
#include "lumo/net/proxy_config.h"
#include "lumo/net/proxy_config_env.h"
#include "lumo/net/proxy_config_system.h"
#include "lumo/net/proxy_failure_reason.h"
#include "lumo/net/proxy_server.h"
#include "lumo/net/stream_socket.h"
#include "lumo/net/tcp_server_socket.h"
#include "lumo/net/testing/test_certificates.h"
#include "lumo/net/tls_connect_job.h"
#include "lumo/net/tls_stream_socket.h"
#include "lumo/net/transport_client_socket.h"
#include "lumo/task/event.h"
#include "lumo/task/run_loop_thread.h"
#include "lumo/task/task_queue.h"

namespace demo {
namespace {

// Both ends pass this limit to EncodeFrame, so a message that is too large fails before anything
// is queued.
constexpr unsigned int kMaxPacket = lumo::PacketStreamSocket::kMaxPacketLength;

// What both threads report to the main thread.
struct Shared {
  std::atomic<int> replies{0};
  std::atomic<int64_t> wire_bytes{0};
  // --session: half the replies are in, and the server has been told to
  // stop (with messages in flight).
  std::atomic<bool> half_way{false};
  std::mutex mutex;
  std::string failure;  // guarded by mutex; first failure wins
  // Set by the last reply or by a failure. Manual reset keeps it set, so a signal given before the
  // main thread starts to wait is not lost, and a second one changes nothing.
  lumo::Event done{lumo::Event::ResetPolicy::kManual};

  void Fail(const std::string& why) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // One failure often leads to others, such as a closed connection after a mismatch, so later
      // reasons are dropped to keep the cause.
      if (failure.empty()) failure = why;
    }
    // Signalled after the reason is stored, so the main thread finds it there when it wakes.
    done.Signal();
  }
  std::string GetFailure() {
    std::lock_guard<std::mutex> lock(mutex);
    return failure;
  }
};

// Sends frames over a PacketStreamSocket one at a time, queueing the rest.
// Lives on the socket's IO thread.
class FrameWriter {
 public:
  FrameWriter(lumo::PacketStreamSocket* socket, Shared* shared)
      : socket_(socket), shared_(shared) {}

  // Copies the frame into a shared buffer, because the write may finish after the caller's vector
  // is gone.
  void Send(const std::vector<uint8_t>& frame) {
    auto buf = std::make_shared<lumo::IOBufferWithSize>(frame.size());
    std::copy(frame.begin(), frame.end(), buf->data());
    queue_.push_back(std::move(buf));
    // While a write is pending the frame only joins the queue. The completion picks it up, which
    // keeps the frames in order and stops two writes from overlapping.
    if (!writing_) WriteNext();
  }

 private:
  // Writes that finish at once are handled by the loop instead of by recursion. A pending write
  // leaves the loop, and its completion starts it again. The front frame stays queued until
  // OnWritten removes it.
  void WriteNext() {
    while (!queue_.empty()) {
      std::shared_ptr<lumo::IOBufferWithSize> buf = queue_.front();
      const int len = buf->size();
      std::weak_ptr<bool> alive = alive_;
      int rv = socket_->Write(buf, len, [this, alive](int result) {
        // This has to come before any use of a member, since the writer may already be destroyed
        // when the completion runs.
        if (alive.expired()) return;
        // Cleared before WriteNext, which may set it again. The other way round, a newly pending
        // write would look finished and the next Send would start a second one.
        writing_ = false;
        if (OnWritten(result)) WriteNext();
      });
      if (rv == lumo::ERR_IO_PENDING) {
        writing_ = true;
        return;
      }
      if (!OnWritten(rv)) return;
    }
  }

  // Shared by immediate and late completions. Returns whether the queue may go on; after an error
  // the frame stays at the front.
  bool OnWritten(int result) {
    if (result < 0) {
      shared_->Fail(absl::StrCat("packet write failed: ",
                                 lumo::ErrorToShortString(result)));
      return false;
    }
    shared_->wire_bytes += result;
    queue_.pop_front();
    return true;
  }

  // Not owned, and it must outlive the writer. Connection's member order and Client::Shutdown both
  // see to it that the writer goes first.
  lumo::PacketStreamSocket* socket_;
  Shared* shared_;
  std::deque<std::shared_ptr<lumo::IOBufferWithSize>> queue_;
  bool writing_ = false;
  // Expires with this object, so a late completion finds it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The certificates of a TLS run: a CA made for this run alone, and the
// server's certificate for 127.0.0.1 signed by it. A real host has its
// server's certificate signed by a public CA or pins its own.
struct TLSSetup {
  // Both contexts stay null in a run without TLS, and the server and the client take null to mean
  // plain TCP.
  std::shared_ptr<const lumo::TLSContext> server;
  std::shared_ptr<const lumo::TLSContext> client;

  // The CA has to exist first, because it signs the server's certificate. Either context may come
  // back null, so Run tests both before using them.
  static TLSSetup Make() {
    lumo::testing::CertificateSpec ca_spec;
    ca_spec.common_name = "lumo-demo CA";
    ca_spec.is_ca = true;
    const lumo::testing::TestCertificate ca =
        lumo::testing::MakeCertificate(ca_spec, nullptr);
    lumo::testing::CertificateSpec server_spec;
    server_spec.common_name = "127.0.0.1";
    // The client connects to a bare address, so the certificate lists it as an IP address and not
    // just as the common name.
    server_spec.ip_addresses = {"127.0.0.1"};
    const lumo::testing::TestCertificate leaf =
        lumo::testing::MakeCertificate(server_spec, &ca);
    TLSSetup setup;
    setup.server =
        lumo::TLSContext::CreateServer({leaf.cert_pem, leaf.key_pem});
    lumo::TLSClientConfig client;
    // With the system store off, the CA made above is the only trust anchor, so the client accepts
    // only a server certificate that leads back to it.
    client.trust_system_store = false;
    client.extra_trust_anchors_pem = ca.cert_pem;
    setup.client = lumo::TLSContext::CreateClient(client);
    return setup;
  }
};

// The echo server. Every method runs on the server's IO thread.
class EchoServer {
 public:
  EchoServer(const std::vector<uint8_t>& key,
             std::shared_ptr<const lumo::TLSContext> tls, Shared* shared)
      : key_(key), tls_(std::move(tls)), shared_(shared) {}

  // Listens on 127.0.0.1 at `port` (0: one the system picks); the port, or
  // 0 on failure.
  uint16_t Start(uint16_t port) {
    int rv = server_.ListenWithAddressAndPort("127.0.0.1", port, 16);
    lumo::IPEndPoint local;
    if (rv != lumo::OK || server_.GetLocalAddress(&local) != lumo::OK) {
      shared_->Fail(
          absl::StrCat("server listen failed: ", lumo::ErrorToShortString(rv)));
      return 0;
    }
    AcceptNext();
    return local.port();
  }

 private:
  // The writer points at the socket. Members are destroyed in reverse order, so the writer has to
  // be declared second.
  struct Connection {
    std::unique_ptr<lumo::PacketStreamSocket> socket;
    std::unique_ptr<FrameWriter> writer;
  };

  // Takes connections in a loop while they are ready. Once an accept is pending the loop ends, and
  // the callback resumes it through OnAccepted. Only one accept may be outstanding, because all of
  // them fill the same accepted_ slot.
  void AcceptNext() {
    for (;;) {
      int rv = server_.Accept(&accepted_,
                              [this](int result) { OnAccepted(result, true); });
      if (rv == lumo::ERR_IO_PENDING) return;
      if (!OnAccepted(rv, false)) return;
    }
  }

  // Returns whether accepting should go on synchronously.
  bool OnAccepted(int result, bool async) {
    if (result != lumo::OK) {
      shared_->Fail(absl::StrCat("server accept failed: ",
                                 lumo::ErrorToShortString(result)));
      return false;
    }
    // Replies are small: like the client's connect job, the server turns
    // Nagle's algorithm off, or a reply could wait for the delayed
    // acknowledgement of the one before it.
    if (auto* transport =
            dynamic_cast<lumo::TransportClientSocket*>(accepted_.get())) {
      transport->SetNoDelay(true);
    }
    if (tls_) {
      Handshake(
          lumo::TLSStreamSocket::CreateServer(std::move(accepted_), tls_));
    } else {
      Serve(std::move(accepted_));
    }
    if (async) AcceptNext();
    return true;
  }

  // Runs the server side of the TLS handshake, then serves the connection.
  void Handshake(std::unique_ptr<lumo::TLSStreamSocket> socket) {
    // The list takes ownership before Connect starts, which keeps the socket alive through a
    // pending handshake and the raw pointer valid.
    lumo::TLSStreamSocket* raw = socket.get();
    handshakes_.push_back(std::move(socket));
    const int rv = raw->Connect([this, raw](int r) { OnHandshake(raw, r); });
    if (rv != lumo::ERR_IO_PENDING) OnHandshake(raw, rv);
  }

  // Called once for each socket that Handshake put in the list, so the search finds it. The socket
  // leaves the list before the result is tested; a failed one is destroyed on return, a good one
  // moves on to Serve.
  void OnHandshake(lumo::TLSStreamSocket* raw, int result) {
    auto it = std::find_if(handshakes_.begin(), handshakes_.end(),
                           [raw](const auto& s) { return s.get() == raw; });
    std::unique_ptr<lumo::TLSStreamSocket> socket = std::move(*it);
    handshakes_.erase(it);
    if (result != lumo::OK) {
      shared_->Fail(absl::StrCat("server TLS handshake failed: ",
                                 lumo::ErrorToShortString(result)));
      return;
    }
    Serve(std::move(socket));
  }

  void Serve(std::unique_ptr<lumo::StreamSocket> stream) {
    auto connection = std::make_unique<Connection>();
    connection->socket = std::make_unique<lumo::PacketStreamSocket>();
    connection->writer =
        std::make_unique<FrameWriter>(connection->socket.get(), shared_);
    // The raw pointers refer to heap objects, so they stay valid when the connection is moved into
    // the vector and when the vector grows.
    lumo::PacketStreamSocket* socket = connection->socket.get();
    connections_.push_back(std::move(connection));
    socket->AdoptConnectedStreamSocket(std::move(stream));
    // Head size and length function must match the frames EncodeFrame builds; the client sets the
    // same ones.
    socket->SetPacketInfo(kHeadLength, &ReadPacketLength, 64 * 1024);
    FrameWriter* writer = connections_.back()->writer.get();
    socket->SetOnCloseCallback([](lumo::PacketStreamSocket*) {
      // The client closes first when it is done; nothing to report.
    });
    socket->SetOnReceivePacketCallback(
        [this, writer](lumo::PacketStreamSocket* s,
                       absl::Span<const unsigned char> packet) {
          OnPacket(s, writer, packet);
        });
  }

  // Handles one whole packet: decode, check, build the reply, send it. The MD5 that goes back is
  // that of the plaintext decrypted here, which the client compares with the one it took before
  // encrypting.
  void OnPacket(lumo::PacketStreamSocket* socket, FrameWriter* writer,
                absl::Span<const unsigned char> packet) {
    shared_->wire_bytes += packet.size();
    std::string md5, error;
    std::unique_ptr<lumo::Value> message =
        DecodeFrame(packet, key_, &md5, &error);
    if (!message || !CheckChatMessage(*message, &error)) {
      shared_->Fail("server: " + error);
      socket->Close();
      return;
    }
    std::vector<uint8_t> frame;
    std::string reply_md5;
    // reply_md5 is the hash of the reply's own blob and is not sent; the reply carries md5, taken
    // from the received message.
    if (!EncodeFrame(MakeReply(*message, md5), key_, kMaxPacket, &frame,
                     &reply_md5, &error)) {
      shared_->Fail("server: " + error);
      return;
    }
    writer->Send(frame);
  }

  const std::vector<uint8_t> key_;
  const std::shared_ptr<const lumo::TLSContext> tls_;  // null: plain TCP
  Shared* shared_;
  lumo::TCPServerSocket server_;
  std::unique_ptr<lumo::StreamSocket> accepted_;
  std::vector<std::unique_ptr<lumo::TLSStreamSocket>> handshakes_;
  // Entries stay here until the server is destroyed, even after a connection closes, so the writer
  // pointers held by the receive callbacks remain valid.
  std::vector<std::unique_ptr<Connection>> connections_;
};

// A message sent and not yet answered.
struct Pending {
  lumo::Value message;
  std::string md5;
  absl::Duration sent;
};

// Checks a reply against the message it answers, which it looks up in
// `pending` by its sequence number: false with the reason in `*why`.
bool CheckReply(absl::Span<const unsigned char> packet,
                const std::vector<uint8_t>& key,
                const std::unordered_map<int, Pending>& pending, int* seq_out,
                std::string* why) {
  std::string md5, error;
  std::unique_ptr<lumo::Value> reply = DecodeFrame(packet, key, &md5, &error);
  if (!reply) {
    *why = "reply: " + error;
    return false;
  }
  std::optional<int> seq = reply->FindIntKey("seq");
  const std::string* echoed_md5 = reply->FindStringKey("md5");
  const lumo::Value* echo = reply->FindDictKey("echo");
  if (!seq || !echoed_md5 || !echo) {
    *why = "reply lacks seq, md5 or echo";
    return false;
  }
  auto it = pending.find(*seq);
  if (it == pending.end()) {
    *why = absl::StrCat("reply for unknown message ", *seq);
    return false;
  }
  if (*echoed_md5 != it->second.md5) {
    *why = absl::StrCat("message ", *seq, ": MD5 ", *echoed_md5, " != sent ",
                        it->second.md5);
    return false;
  }
  if (!(*echo == it->second.message)) {
    *why = absl::StrCat("message ", *seq, ": echo differs");
    return false;
  }
  *seq_out = *seq;
  return true;
}

// Makes chat message `seq`, records it in `*pending` and gives its frame;
// false (reported to `shared`) when it cannot be encoded.
bool MakeMessage(int seq, const Options& options,
                 std::unordered_map<int, Pending>* pending,
                 std::vector<uint8_t>* frame, Shared* shared) {
  const absl::Duration now = lumo::TaskClockNow();
  Pending message{MakeChatMessage(seq, options.attachment_bytes,
                                  absl::ToDoubleMilliseconds(now)),
                  std::string(), now};
  std::string error;
  if (!EncodeFrame(message.message, options.key, kMaxPacket, frame,
                   &message.md5, &error)) {
    shared->Fail("client: " + error);
    return false;
  }
  pending->emplace(seq, std::move(message));
  return true;
}

// Counts a round trip time into `counts` (replies per whole millisecond).
void CountLatency(absl::Duration sent, std::vector<int64_t>* counts) {
  const int64_t ms = std::max<int64_t>(
      0, absl::ToInt64Milliseconds(lumo::TaskClockNow() - sent));
  if (static_cast<size_t>(ms) >= counts->size()) counts->resize(ms + 1);
  ++(*counts)[ms];
}

// The client. Every method runs on the client's IO thread.
class Client : public lumo::ConnectJob::Delegate {
 public:
  Client(const Options& options, std::shared_ptr<const lumo::TLSContext> tls,
         Shared* shared)
      : options_(options), tls_(std::move(tls)), shared_(shared) {}

  // Connects to `server` through `proxy` (direct or not).
  void Start(const lumo::HostPortPair& server, const lumo::ProxyServer& proxy) {
    job_ = tls_ ? lumo::TLSConnectJob::Create(server, proxy, tls_, this)
                : lumo::ConnectJob::CreateConnectJob(server, proxy, this);
    int rv = job_->Connect();
    if (rv != lumo::ERR_IO_PENDING) OnConnectJobComplete(rv, job_.get());
  }

  // Closes the connection; called on the client thread before it stops.
  void Shutdown() {
    // The writer is released before the socket it points at. By now the run has either all its
    // replies or a recorded failure, so the close callback cannot turn a good run into a failed
    // one.
    if (socket_) socket_->Close();
    writer_.reset();
    socket_.reset();
    job_.reset();
  }

  // Round-trip times in milliseconds: the count of replies per whole
  // millisecond, so a long run keeps a fixed amount of memory.
  std::vector<int64_t> TakeLatencyCountsMs() {
    // Moves the counts out, so call it once, after the last reply.
    return std::move(latency_counts_ms_);
  }

 private:
  void OnConnectJobComplete(int result, lumo::ConnectJob* job) override {
    if (result != lumo::OK) {
      // Which party refused, when a proxy was on the way: a wrong password
      // reads differently from an unreachable proxy.
      shared_->Fail(absl::StrCat(
          "connect failed: ", lumo::ErrorToShortString(result),
          ", proxy failure reason: ",
          lumo::ProxyFailureReasonToString(job->proxy_failure_reason())));
      return;
    }
    socket_ = std::make_unique<lumo::PacketStreamSocket>();
    writer_ = std::make_unique<FrameWriter>(socket_.get(), shared_);
    socket_->AdoptConnectedStreamSocket(job->PassSocket());
    socket_->SetPacketInfo(kHeadLength, &ReadPacketLength, 64 * 1024);
    socket_->SetOnCloseCallback([this](lumo::PacketStreamSocket*) {
      if (received_ < options_.messages)
        shared_->Fail(absl::StrCat("connection closed after ", received_,
                                   " of ", options_.messages, " replies"));
    });
    socket_->SetOnReceivePacketCallback(
        [this](lumo::PacketStreamSocket*,
               absl::Span<const unsigned char> packet) { OnReply(packet); });
    while (sent_ < options_.messages && sent_ < options_.window) SendNext();
  }

  void SendNext() {
    std::vector<uint8_t> frame;
    if (!MakeMessage(sent_++, options_, &pending_, &frame, shared_)) return;
    writer_->Send(frame);
  }

  void OnReply(absl::Span<const unsigned char> packet) {
    shared_->wire_bytes += packet.size();
    int seq = 0;
    std::string why;
    if (!CheckReply(packet, options_.key, pending_, &seq, &why)) {
      return Mismatch(why);
    }
    auto it = pending_.find(seq);
    CountLatency(it->second.sent, &latency_counts_ms_);
    pending_.erase(it);
    ++received_;
    shared_->replies.store(received_);
    if (received_ == options_.messages) {
      shared_->done.Signal();
      return;
    }
    if (sent_ < options_.messages) SendNext();
  }

  void Mismatch(const std::string& why) {
    // Reported before the socket is closed, so the close callback cannot record its less useful
    // reason first.
    shared_->Fail("mismatch: " + why);
    if (socket_) socket_->Close();
  }

  const Options options_;
  const std::shared_ptr<const lumo::TLSContext> tls_;  // null: plain TCP
  Shared* shared_;
  std::unique_ptr<lumo::ConnectJob> job_;
  std::unique_ptr<lumo::PacketStreamSocket> socket_;
  std::unique_ptr<FrameWriter> writer_;
  std::unordered_map<int, Pending> pending_;
  int sent_ = 0;
  int received_ = 0;
  std::vector<int64_t> latency_counts_ms_;
};

// The client of a --session run: a PacketSession keeps the connection, and
// this class keeps the conversation. Every method runs on the client's IO
// thread.
//
// The session writes every packet once, in order, across reconnections; it
// cannot know whether a server that took a message also answered it. The
// application can: a message written (kWritten) but still unanswered when
// a new connection comes up went to a server that is gone, so it is sent
// again.
class SessionClient {
 public:
  // `at_half_way` runs (on this thread) when half the replies are in.
  SessionClient(const Options& options,
                std::shared_ptr<const lumo::TLSContext> tls, Shared* shared,
                std::function<void()> at_half_way)
      : options_(options),
        tls_(std::move(tls)),
        shared_(shared),
        at_half_way_(std::move(at_half_way)) {}

  void Start(const lumo::HostPortPair& server, const lumo::ProxyServer& proxy) {
    lumo::PacketSessionOptions session_options;
    session_options.destination = server;
    session_options.proxy = proxy;
    session_options.tls_context = tls_;
    session_options.head_len = kHeadLength;
    session_options.packet_length_function = &ReadPacketLength;
    session_options.initial_receive_capacity = 64 * 1024;
    session_options.backoff_min = absl::Milliseconds(50);
    session_options.backoff_max = absl::Seconds(1);
    session_options.stable_period = absl::Seconds(5);
    session_options.max_queued_packets = options_.window + 1;
    session_options.max_queued_bytes = size_t{64} * 1024 * 1024;
    session_ = std::make_unique<lumo::PacketSession>(session_options);
    session_->set_state_callback(
        [this](const lumo::PacketSession::StateChange& c) { OnState(c); });
    session_->set_packet_callback(
        [this](absl::Span<const unsigned char> packet) { OnReply(packet); });
    session_->set_packet_done_callback(
        [this](uint64_t id, lumo::PacketSession::PacketFate fate) {
          OnPacketDone(id, fate);
        });
    const int rv = session_->Start();
    if (rv != lumo::OK) {
      shared_->Fail(absl::StrCat("session did not start: ",
                                 lumo::ErrorToShortString(rv)));
    }
  }

  void Shutdown() { session_.reset(); }

  int connections() const { return connections_; }
  std::vector<int64_t> TakeLatencyCountsMs() {
    return std::move(latency_counts_ms_);
  }

 private:
  void OnState(const lumo::PacketSession::StateChange& change) {
    using State = lumo::PacketSession::State;
    if (change.state == State::kWaiting) {
      std::printf(
          "session: waiting %lld ms (%s%s%s)\n",
          static_cast<long long>(absl::ToInt64Milliseconds(change.delay)),
          change.net_error != lumo::OK
              ? lumo::ErrorToShortString(change.net_error).c_str()
              : "",
          change.proxy_failure != lumo::ProxyFailureReason::kNone ? ", proxy: "
                                                                  : "",
          change.proxy_failure != lumo::ProxyFailureReason::kNone
              ? lumo::ProxyFailureReasonToString(change.proxy_failure)
              : "");
      std::fflush(stdout);
      return;
    }
    if (change.state != State::kConnected) return;
    if (++connections_ > 1) {
      int again = 0;
      for (auto& [seq, written] : written_) {
        if (!written) continue;
        written = false;
        if (!SendFrame(seq)) return;
        ++again;
      }
      std::printf(
          "session: connected again, %d unanswered messages sent again\n",
          again);
      std::fflush(stdout);
    }
    FillWindow();
  }

  void FillWindow() {
    while (sent_ < options_.messages &&
           static_cast<int>(pending_.size()) < options_.window) {
      const int seq = sent_++;
      std::vector<uint8_t> frame;
      if (!MakeMessage(seq, options_, &pending_, &frame, shared_)) return;
      frames_[seq] = std::string(frame.begin(), frame.end());
      if (!SendFrame(seq)) return;
    }
  }

  bool SendFrame(int seq) {
    // The session may write the packet, and report it, before Send
    // returns; it sets the id first, so the report finds it here.
    sending_seq_ = seq;
    sending_reported_ = false;
    written_[seq] = false;
    const int rv = session_->Send(frames_[seq], &sending_id_);
    sending_seq_ = -1;
    if (rv != lumo::OK) {
      shared_->Fail(absl::StrCat("session refused message ", seq, ": ",
                                 lumo::ErrorToShortString(rv)));
      return false;
    }
    if (!sending_reported_) ids_[sending_id_] = seq;
    return true;
  }

  void OnPacketDone(uint64_t id, lumo::PacketSession::PacketFate fate) {
    int seq = -1;
    if (sending_seq_ >= 0 && id == sending_id_) {
      seq = sending_seq_;
      sending_reported_ = true;
    } else {
      auto it = ids_.find(id);
      if (it == ids_.end()) return;
      seq = it->second;
      ids_.erase(it);
    }
    auto frame = frames_.find(seq);
    if (frame != frames_.end()) shared_->wire_bytes += frame->second.size();
    // Answered already (the reply can come before the report), or dropped
    // at the end: nothing to send again.
    if (fate == lumo::PacketSession::PacketFate::kWritten &&
        pending_.count(seq)) {
      written_[seq] = true;
    }
  }

  void OnReply(absl::Span<const unsigned char> packet) {
    shared_->wire_bytes += packet.size();
    int seq = 0;
    std::string why;
    if (!CheckReply(packet, options_.key, pending_, &seq, &why)) {
      shared_->Fail("mismatch: " + why);
      return;
    }
    auto it = pending_.find(seq);
    CountLatency(it->second.sent, &latency_counts_ms_);
    pending_.erase(it);
    frames_.erase(seq);
    written_.erase(seq);
    shared_->replies.store(++received_);
    if (received_ == options_.messages) {
      shared_->done.Signal();
      return;
    }
    if (received_ == options_.messages / 2 && at_half_way_) {
      std::move(at_half_way_)();
      at_half_way_ = nullptr;
    }
    FillWindow();
  }

  const Options options_;
  const std::shared_ptr<const lumo::TLSContext> tls_;  // null: plain TCP
  Shared* shared_;
  std::unique_ptr<lumo::PacketSession> session_;
  std::unordered_map<int, Pending> pending_;
  // Frames of unanswered messages, to send them again.
  std::unordered_map<int, std::string> frames_;
  // Unanswered messages: whether their last copy was written.
  std::unordered_map<int, bool> written_;
  // Session packet ids of copies not yet written or dropped.
  std::unordered_map<uint64_t, int> ids_;
  // The message inside session_->Send, its id, and whether it was reported
  // there already.
  int sending_seq_ = -1;
  uint64_t sending_id_ = 0;
  bool sending_reported_ = false;
  int sent_ = 0;
  int received_ = 0;
  int connections_ = 0;
  std::function<void()> at_half_way_;
  std::vector<int64_t> latency_counts_ms_;
};

// Runs `task` on `thread` and waits for it.
template <typename F>
void RunOn(lumo::RunLoopThread& thread, F task) {
  // The posted lambda refers to locals of this call, which is sound only because Wait keeps them
  // alive until the task is done. The wait also lets the caller read what the task wrote. Never
  // call this from the thread it targets, as the task could then not start.
  lumo::Event finished;
  thread.GetTaskRunner()->PostTask(FROM_HERE, [&] {
    task();
    finished.Signal();
  });
  finished.Wait();
}

// The value at fraction `p` of the sorted samples that `counts` holds
// (counts[v] samples of value v).
int64_t Percentile(const std::vector<int64_t>& counts, double p) {
  int64_t total = 0;
  for (int64_t c : counts) total += c;
  // Without samples the result is 0, which also keeps the index below from going negative.
  if (total == 0) return 0;
  // Rounds to the nearest position, counted from 0: 100 samples and p = 0.99 give 98.51, so index
  // 98, the 99th smallest.
  const int64_t index = static_cast<int64_t>(p * (total - 1) + 0.5);
  int64_t seen = 0;
  for (size_t value = 0; value < counts.size(); ++value) {
    seen += counts[value];
    // With counts {0, 3, 1} and p = 0.5 the index is 2. After value 1 three samples are seen,
    // which is more than 2, so the result is 1.
    if (seen > index) return static_cast<int64_t>(value);
  }
  return static_cast<int64_t>(counts.size()) - 1;
}

void ShowProgress(bool tty, int done, int total, absl::Duration elapsed,
                  int* last_line_decile) {
  // The floor of one millisecond avoids a division by zero at the very start.
  const double seconds = std::max(absl::ToDoubleSeconds(elapsed), 1e-3);
  if (tty) {
    constexpr int kWidth = 30;
    // Rounded down: 2500 of 10000 messages fill 7 of the 30 places. total must not be 0, which the
    // option's lower limit of 1 ensures.
    const int filled = static_cast<int>(int64_t{done} * kWidth / total);
    std::string bar(filled, '#');
    bar.append(kWidth - filled, '.');
    std::printf("\r[%s] %d/%d messages  %.0f msg/s ", bar.c_str(), done, total,
                done / seconds);
    // The line ends without a newline, so it needs a flush to show up on the terminal.
    std::fflush(stdout);
    return;
  }
  // Plain output: one line per tenth of the run.
  const int decile = static_cast<int>(int64_t{done} * 10 / total);
  // A jump over several tenths prints one line: going from 10% to 45% between two calls prints
  // just 40%.
  if (decile > *last_line_decile) {
    *last_line_decile = decile;
    std::printf("progress: %d/%d messages (%d%%)\n", done, total, decile * 10);
    std::fflush(stdout);
  }
}

// "direct connection" or "through socks5 proxy host:port".
std::string DescribeRoute(const lumo::ProxyServer& proxy) {
  if (proxy.is_direct()) return "direct connection";
  return absl::StrCat("through ", proxy.is_socks() ? "socks5" : "http",
                      " proxy ", proxy.host_port_pair().ToString());
}

int Run(const Options& given) {
  Options options = given;
  if (!options.key_given) {
    options.key.assign(16, 0);
    if (!lumo::RandomBytes(options.key.data(), options.key.size())) {
      std::fprintf(stderr, "lumo-demo: the system gave no random bytes\n");
      return 1;
    }
  }

  // The settings are read before anything starts, so that a bad setting
  // is reported as such and nothing connects half-configured.
  using ProxySource = Options::ProxySource;
  lumo::ProxyConfig proxy_config;
  if (options.proxy_source != ProxySource::kGiven) {
    const bool from_environment =
        options.proxy_source == ProxySource::kEnvironment;
    std::string error;
    const bool read =
        from_environment
            ? lumo::ProxyConfigFromEnvironment(lumo::ProcessEnvironmentLookup(),
                                               &proxy_config, &error)
            : lumo::ProxyConfigFromSystem(&proxy_config, &error);
    if (!read) {
      std::fprintf(stderr, "lumo-demo: the %s proxy setting: %s\n",
                   from_environment ? "environment's" : "system's",
                   error.c_str());
      return 2;
    }
    if (proxy_config.auto_detect || !proxy_config.auto_config_url.empty()) {
      // The URL is not shown: a PAC URL may carry a token in its query.
      std::fprintf(
          stderr,
          "lumo-demo: the system asks for automatic proxy "
          "configuration (%s), which the demo does not run; it "
          "uses the fixed proxy settings only\n",
          proxy_config.auto_config_url.empty() ? "detection" : "a PAC script");
    }
  }

  lumo::SetLoggerLevel(options.log_level);
  lumo::SetLoggerSinks(
      [](std::string line) { std::fputs(line.c_str(), stderr); });

  Shared shared;
  lumo::RunLoopThread server_thread("demo-server", lumo::EventPumpType::kIO);
  lumo::RunLoopThread client_thread("demo-client", lumo::EventPumpType::kIO);
  if (!server_thread.Start() || !client_thread.Start()) {
    std::fprintf(stderr, "lumo-demo: could not start the IO threads\n");
    return 1;
  }

  TLSSetup tls;
  if (options.tls) {
    tls = TLSSetup::Make();
    if (!tls.server || !tls.client) {
      std::fprintf(stderr, "lumo-demo: could not set up TLS\n");
      return 1;
    }
  }

  std::unique_ptr<EchoServer> server;
  std::unique_ptr<Client> client;
  std::unique_ptr<SessionClient> session_client;
  uint16_t port = 0;
  RunOn(server_thread, [&] {
    server = std::make_unique<EchoServer>(options.key, tls.server, &shared);
    port = server->Start(0);
  });

  const absl::Duration start = lumo::TaskClockNow();
  if (port != 0) {
    const lumo::HostPortPair destination("127.0.0.1", port);
    lumo::ProxyServer proxy = options.proxy;
    std::string source;
    if (options.proxy_source != ProxySource::kGiven) {
      // The demo's connection is TLS (HTTPS-like) with --tls, and its own
      // protocol otherwise.
      proxy = proxy_config.ProxyFor(
          destination, options.tls ? lumo::ProxyConfig::Traffic::kHttps
                                   : lumo::ProxyConfig::Traffic::kOther);
      const bool from_environment =
          options.proxy_source == ProxySource::kEnvironment;
      if (proxy_config.Bypasses(destination)) {
        source = from_environment ? " (the environment's no_proxy)"
                                  : " (the system's bypass list)";
      } else {
        source = from_environment ? " (from the environment)"
                                  : " (from the system's settings)";
      }
    }
    std::printf("lumo-demo: server on 127.0.0.1:%u, %d messages, %s%s%s\n",
                port, options.messages, options.tls ? "over TLS, " : "",
                DescribeRoute(proxy).c_str(), source.c_str());
    RunOn(client_thread, [&] {
      if (options.session) {
        // Half-way through, the server goes away with its connections and
        // the messages in flight, as a crashed server would.
        session_client =
            std::make_unique<SessionClient>(options, tls.client, &shared, [&] {
              server_thread.GetTaskRunner()->PostTask(FROM_HERE,
                                                      [&] { server.reset(); });
              shared.half_way = true;
            });
        session_client->Start(destination, proxy);
      } else {
        client = std::make_unique<Client>(options, tls.client, &shared);
        client->Start(destination, proxy);
      }
    });
    bool restarted = false;
    const bool tty = isatty(STDOUT_FILENO);
    int last_decile = 0;
    // Without any progress for this long the run is declared stuck.
    const absl::Duration kStallLimit = absl::Seconds(30);
    int last_replies = -1;
    absl::Duration last_change = start;
    while (!shared.done.WaitWithTimeout(absl::Milliseconds(100))) {
      const int replies = shared.replies.load();
      const absl::Duration now = lumo::TaskClockNow();
      if (replies != last_replies) {
        last_replies = replies;
        last_change = now;
      } else if (now - last_change > kStallLimit) {
        shared.Fail(
            absl::StrCat("no reply for 30 s after ", replies, " replies"));
        break;
      }
      ShowProgress(tty, replies, options.messages, now - start, &last_decile);
      if (options.session && !restarted && shared.half_way) {
        // The server stays away for a while (the session's attempts are
        // refused and it backs off), and comes back on the same port.
        restarted = true;
        std::printf("lumo-demo: server stopped after %d replies\n", replies);
        std::fflush(stdout);
        absl::SleepFor(absl::Milliseconds(300));
        uint16_t again = 0;
        RunOn(server_thread, [&] {
          server =
              std::make_unique<EchoServer>(options.key, tls.server, &shared);
          again = server->Start(port);
        });
        if (again != port) {
          shared.Fail(absl::StrCat("server could not listen again on ", port));
          break;
        }
        std::printf("lumo-demo: server started again on 127.0.0.1:%u\n", port);
        std::fflush(stdout);
      }
    }
    ShowProgress(tty, shared.replies.load(), options.messages,
                 lumo::TaskClockNow() - start, &last_decile);
    if (tty) std::printf("\n");
  }
  const absl::Duration elapsed = lumo::TaskClockNow() - start;

  std::vector<int64_t> latencies;
  int connections = 0;
  RunOn(client_thread, [&] {
    if (client) {
      latencies = client->TakeLatencyCountsMs();
      client->Shutdown();
      client.reset();
    }
    if (session_client) {
      latencies = session_client->TakeLatencyCountsMs();
      connections = session_client->connections();
      session_client->Shutdown();
      session_client.reset();
    }
  });
  RunOn(server_thread, [&] { server.reset(); });
  client_thread.Stop();
  server_thread.Stop();

  if (options.session && connections < 2 && shared.GetFailure().empty()) {
    shared.Fail(absl::StrCat("the session connected ", connections,
                             " time(s); the server restart went unnoticed"));
  }
  const std::string failure = shared.GetFailure();
  if (!failure.empty()) {
    std::fprintf(stderr, "lumo-demo: FAILED: %s\n", failure.c_str());
    return 1;
  }
  const double seconds = std::max(absl::ToDoubleSeconds(elapsed), 1e-3);
  std::printf(
      "lumo-demo: %d messages verified in %.3f s: %.0f messages/s, %.2f MB/s "
      "on the wire, round trip p50 %lld ms, p99 %lld ms\n",
      options.messages, seconds, options.messages / seconds,
      static_cast<double>(shared.wire_bytes.load()) / seconds / 1e6,
      static_cast<long long>(Percentile(latencies, 0.50)),
      static_cast<long long>(Percentile(latencies, 0.99)));
  if (options.session) {
    std::printf("lumo-demo: the session connected %d times\n", connections);
  }
  return 0;
}

}  // namespace
}  // namespace demo

int main(int argc, char** argv) {
  demo::Options options;
  std::string error;
  // Tested before the help flag, so a bad option gives exit status 2 even next to --help.
  if (!demo::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "lumo-demo: %s\n(see lumo-demo --help)\n",
                 error.c_str());
    return 2;
  }
  // Help is printed before Run, so no thread or socket is created for it.
  if (options.help) {
    std::fputs(demo::Usage().c_str(), stdout);
    return 0;
  }
  return demo::Run(options);
}
