#include "lumo/net/testing/slow_dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <vector>

#include "absl/time/clock.h"

namespace lumo::testing {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr size_t kHeaderLen = 12;

struct PendingReply {
  absl::Time due;
  std::vector<unsigned char> bytes;
  sockaddr_in to;
};

// The reply to `query` (header, one question): the question echoed, and one
// A record for `address` when it asks for one. Empty when the query is not
// one this server understands.
std::vector<unsigned char> BuildReply(const unsigned char* query, size_t len,
                                      const unsigned char address[4]) {
  if (len < kHeaderLen + 5) return {};
  // Walk the question's name to find its type.
  size_t pos = kHeaderLen;
  while (pos < len && query[pos] != 0) {
    if ((query[pos] & 0xC0) != 0) return {};
    pos += 1 + query[pos];
  }
  if (pos + 5 > len) return {};
  const size_t question_end = pos + 5;
  const uint16_t type =
      static_cast<uint16_t>(query[pos + 1] << 8 | query[pos + 2]);

  std::vector<unsigned char> reply(query, query + question_end);
  reply[2] = 0x81;  // a response, recursion desired
  reply[3] = 0x80;  // recursion available, no error
  reply[4] = 0;     // one question
  reply[5] = 1;
  const bool answer = type == kTypeA;
  reply[6] = 0;
  reply[7] = answer ? 1 : 0;
  std::memset(&reply[8], 0, 4);  // no authority, no additional records
  if (answer) {
    const unsigned char record[] = {
        0xC0,       0x0C,                          // the name of the question
        0x00,       0x01,       0x00,       0x01,  // type A, class IN
        0x00,       0x00,       0x00,       0x3C,  // a TTL of 60 s
        0x00,       0x04,                          // four bytes of address
        address[0], address[1], address[2], address[3]};
    reply.insert(reply.end(), std::begin(record), std::end(record));
  }
  return reply;
}

}  // namespace

SlowDnsServer::SlowDnsServer(absl::Duration delay, std::string ipv4_address)
    : delay_(delay) {
  in_addr parsed;
  if (inet_pton(AF_INET, ipv4_address.c_str(), &parsed) != 1) return;
  std::memcpy(address_, &parsed, 4);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in bind_to;
  std::memset(&bind_to, 0, sizeof(bind_to));
  bind_to.sin_family = AF_INET;
  bind_to.sin_port = htons(53);
  bind_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof(bind_to)) != 0 ||
      pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
  thread_ = std::thread([this] { Run(); });
}

SlowDnsServer::~SlowDnsServer() {
  if (thread_.joinable()) {
    const char stop = 0;
    (void)!write(stop_pipe_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) close(fd);
  }
}

// static
std::string SlowDnsServer::ResolvConf() {
  return "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
}

void SlowDnsServer::Run() {
  std::deque<PendingReply> pending;  // due times only grow
  while (true) {
    int wait_ms = -1;
    if (!pending.empty()) {
      wait_ms = static_cast<int>(
          absl::ToInt64Milliseconds(pending.front().due - absl::Now()));
      if (wait_ms < 0) wait_ms = 0;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, wait_ms) < 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      unsigned char query[512];
      sockaddr_in from;
      socklen_t from_len = sizeof(from);
      const ssize_t n = recvfrom(fd_, query, sizeof(query), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n > 0) {
        ++queries_;
        std::vector<unsigned char> reply =
            BuildReply(query, static_cast<size_t>(n), address_);
        if (!reply.empty()) {
          pending.push_back({absl::Now() + delay_, std::move(reply), from});
        }
      }
    }
    while (!pending.empty() && pending.front().due <= absl::Now()) {
      const PendingReply& reply = pending.front();
      sendto(fd_, reply.bytes.data(), reply.bytes.size(), 0,
             reinterpret_cast<const sockaddr*>(&reply.to), sizeof(reply.to));
      pending.pop_front();
    }
  }
}

}  // namespace lumo::testing
