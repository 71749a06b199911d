#ifndef LUMO_NET_TESTING_SLOW_DNS_SERVER_H_
#define LUMO_NET_TESTING_SLOW_DNS_SERVER_H_

#include <atomic>
#include <string>
#include <thread>

#include "absl/time/time.h"

namespace lumo::testing {

// A DNS server on UDP 127.0.0.1:53 that answers every A query with
// `address` and every other query with no records, each reply `delay` after
// its query arrived. Meant for an isolated network (the port is privileged
// and the machine's own resolver may use it), whose resolv.conf names
// 127.0.0.1. Runs on a thread of its own until destroyed.
class SlowDnsServer {
 public:
  SlowDnsServer(absl::Duration delay, std::string ipv4_address);
  SlowDnsServer(const SlowDnsServer&) = delete;
  SlowDnsServer& operator=(const SlowDnsServer&) = delete;
  ~SlowDnsServer();

  // Whether the socket is bound and the thread runs.
  bool ok() const { return fd_ >= 0; }
  // Queries received so far.
  int queries() const { return queries_.load(); }

  // A resolv.conf naming this server, with one attempt and a timeout well
  // above `delay`, so that each lookup waits exactly for the delayed reply.
  static std::string ResolvConf();

 private:
  void Run();

  const absl::Duration delay_;
  unsigned char address_[4] = {};
  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace lumo::testing

#endif  // LUMO_NET_TESTING_SLOW_DNS_SERVER_H_
