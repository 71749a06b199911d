// Resolution on Windows: getaddrinfo (Winsock started first) on the resolver
// threads. Only "localhost" and literals are looked up, which the system
// answers without asking any server.

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/host_resolver.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/task/run_loop.h"
#include "lumo/task/testing/task_test_util.h"
#include "lumo/task/thread_task_runner_handle.h"

namespace lumo {
namespace {

void ExpectLoopbackAnswers(const std::vector<IPEndPoint>& addresses,
                           uint16_t port) {
  ASSERT_FALSE(addresses.empty());
  for (const IPEndPoint& endpoint : addresses) {
    EXPECT_TRUE(endpoint.address().IsLoopback()) << endpoint.ToString();
    EXPECT_EQ(endpoint.port(), port);
  }
}

TEST(HostResolverWinTest, LocalhostResolvesInPlaceToLoopback) {
  std::vector<IPEndPoint> addresses;
  bool success = false;
  EXPECT_TRUE(ResolveHost(HostPortPair("localhost", 8080),
                          [&](bool ok, const std::vector<IPEndPoint>& a) {
                            success = ok;
                            addresses = a;
                          }));
  EXPECT_TRUE(success);
  ExpectLoopbackAnswers(addresses, 8080);
}

// No name is answered in place on Windows: even "localhost" waits for a
// resolver thread, and the answer comes back to the asking thread.
TEST(HostResolverWinTest, NamesAnswerLaterOnTheAskingThread) {
  testing::ScopedTaskThread io(EventPumpType::kIO);
  RunLoop loop;
  std::vector<IPEndPoint> addresses;
  int calls = 0;
  bool on_asking_thread = false;
  auto origin = ThreadTaskRunnerHandle::Get();
  std::unique_ptr<HostResolveRequest> request = ResolveHostAsync(
      HostPortPair("localhost", 443),
      [&](bool ok, const std::vector<IPEndPoint>& a) {
        ++calls;
        EXPECT_TRUE(ok);
        addresses = a;
        on_asking_thread = origin->RunsTasksInCurrentSequence();
        loop.Quit();
      });
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(calls, 0);
  loop.Run();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(on_asking_thread);
  ExpectLoopbackAnswers(addresses, 443);
}

}  // namespace
}  // namespace lumo
