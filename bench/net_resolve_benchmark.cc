// Host resolution as a connect job sees it: the blocking lookup that runs on
// the calling thread against the asynchronous one that answers through the
// thread's loop, for an IP literal (which skips the resolver thread) and for
// a name from the hosts file. One binary, so the ratios come from the same
// process and machine state.

#include <memory>
#include <vector>

#include "benchmark/benchmark.h"
#include "lumo/net/host_resolver.h"
#include "lumo/task/event_pump.h"
#include "lumo/task/run_loop.h"
#include "lumo/task/thread_task_manager_impl.h"

namespace {

// "localhost" is in every hosts file; the literal never reaches the
// resolver.
const lumo::HostPortPair kHosts[] = {lumo::HostPortPair("127.0.0.1", 443),
                                     lumo::HostPortPair("localhost", 443)};

// A task manager bound to the benchmark's thread, as on an IO thread.
class BoundThread {
 public:
  BoundThread()
      : manager_(lumo::internal::ThreadTaskManagerImpl::CreateUnbound()) {
    manager_->Init();
    manager_->BindToCurrentThreadWithEventPump(
        lumo::EventPump::Create(lumo::EventPumpType::kIO));
  }

 private:
  std::shared_ptr<lumo::internal::ThreadTaskManagerImpl> manager_;
};

void BM_ResolveBlocking(benchmark::State& state) {
  const lumo::HostPortPair& host = kHosts[state.range(0)];
  size_t found = 0;
  for (auto _ : state) {
    lumo::ResolveHost(host, [&](bool, const std::vector<lumo::IPEndPoint>& a) {
      found += a.size();
    });
  }
  if (found == 0) state.SkipWithError("nothing resolved");
  state.SetItemsProcessed(state.iterations());
}

void BM_ResolveAsync(benchmark::State& state) {
  BoundThread thread;
  const lumo::HostPortPair& host = kHosts[state.range(0)];
  size_t found = 0;
  for (auto _ : state) {
    lumo::RunLoop loop;
    bool answered = false;
    auto quit = loop.QuitClosure();
    std::unique_ptr<lumo::HostResolveRequest> request = lumo::ResolveHostAsync(
        host, [&](bool, const std::vector<lumo::IPEndPoint>& a) {
          found += a.size();
          answered = true;
          quit();
        });
    if (!answered) loop.Run();
  }
  if (found == 0) state.SkipWithError("nothing resolved");
  state.SetItemsProcessed(state.iterations());
}

// 0: the literal, 1: the hosts-file name. Interleaved so that both sides of
// each pair see the same machine state.
BENCHMARK(BM_ResolveBlocking)->Arg(0)->ArgName("hosts");
BENCHMARK(BM_ResolveAsync)->Arg(0)->ArgName("hosts");
BENCHMARK(BM_ResolveBlocking)->Arg(1)->ArgName("hosts");
BENCHMARK(BM_ResolveAsync)->Arg(1)->ArgName("hosts");

}  // namespace

BENCHMARK_MAIN();
