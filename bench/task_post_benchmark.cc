// Cross-thread post -> run throughput of a lumo IO thread against Asio's
// io_context::post and a bare mutex + condition variable deque (a shared
// 200,000 posts split among N producers, and bursts of 200,000 posts from
// each of N producers released together), and 100,000 delayed tasks firing
// against raw libuv timers. One binary, so the ratios
// come from the same process and machine state.

#include <uv.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "lumo/task/event.h"
#include "lumo/task/run_loop.h"
#include "lumo/task/run_loop_thread.h"
#include "lumo/task/thread_task_manager_impl.h"
#include "lumo/task/timer.h"

namespace {

constexpr int kPostsPerRound = 200000;
constexpr int kDelayedTasks = 100000;

// Starts `producers` threads that each call `post(i)` for their share of
// kPostsPerRound, and returns when they are all done posting.
void Produce(int producers, const std::function<void(int)>& post) {
  std::vector<std::thread> threads;
  const int share = kPostsPerRound / producers;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&post, share] {
      for (int i = 0; i < share; ++i) post(i);
    });
  }
  for (auto& t : threads) t.join();
}

// The count of tasks run, written by the consumer on every task, on a cache
// line of its own: next to the producers' loop state (the runner, the
// expected count) it would move between the two threads on every post and
// add the same false-sharing round trip to every contestant.
struct alignas(64) ConsumerCount {
  int value = 0;
  int operator++() { return ++value; }
};

void SetCounters(benchmark::State& state, int64_t items) {
  state.SetItemsProcessed(state.iterations() * items);
}

// Splits a round into the producers' posting time and the consumer's lag
// behind the last post, to show which side bounds the throughput.
class RoundSplit {
 public:
  void ProducersDone() { posted_ = Clock::now(); }
  void ConsumerDone() {
    auto done = Clock::now();
    post_seconds_ += std::chrono::duration<double>(posted_ - start_).count();
    lag_seconds_ += std::chrono::duration<double>(done - posted_).count();
  }
  void Start() { start_ = Clock::now(); }
  void Report(benchmark::State& state) {
    double total = post_seconds_ + lag_seconds_;
    if (total > 0) state.counters["consumer_lag_share"] = lag_seconds_ / total;
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_, posted_;
  double post_seconds_ = 0;
  double lag_seconds_ = 0;
};

// --- lumo -----------------------------------------------------------------

void BM_LumoPost(benchmark::State& state, lumo::EventPumpType type) {
  const int producers = static_cast<int>(state.range(0));
  lumo::RunLoopThread thread("bench-consumer", type);
  thread.Start();
  thread.WaitUntilStarted();
  auto runner = thread.GetTaskRunner();
  const int expected = (kPostsPerRound / producers) * producers;
  RoundSplit split;
  for (auto _ : state) {
    ConsumerCount ran;
    lumo::Event done;
    split.Start();
    Produce(producers, [&](int) {
      runner->PostTask(FROM_HERE, [&ran, &done, expected] {
        if (++ran == expected) done.Signal();
      });
    });
    split.ProducersDone();
    done.Wait();
    split.ConsumerDone();
  }
  SetCounters(state, expected);
  split.Report(state);
  thread.Stop();
}

void BM_LumoPostIO(benchmark::State& state) {
  BM_LumoPost(state, lumo::EventPumpType::kIO);
}
void BM_LumoPostDefault(benchmark::State& state) {
  BM_LumoPost(state, lumo::EventPumpType::kDefault);
}

// --- Asio -----------------------------------------------------------------

void BM_AsioPost(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread consumer([&io] { io.run(); });
  const int expected = (kPostsPerRound / producers) * producers;
  RoundSplit split;
  for (auto _ : state) {
    ConsumerCount ran;
    lumo::Event done;
    split.Start();
    Produce(producers, [&](int) {
      asio::post(io, [&ran, &done, expected] {
        if (++ran == expected) done.Signal();
      });
    });
    split.ProducersDone();
    done.Wait();
    split.ConsumerDone();
  }
  SetCounters(state, expected);
  split.Report(state);
  guard.reset();
  consumer.join();
}

// --- bare mutex + condition variable deque --------------------------------

class BareQueue {
 public:
  void Push(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }
  // Runs tasks until an empty task arrives.
  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (!task) return;
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

void BM_BareQueuePost(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  BareQueue queue;
  std::thread consumer([&queue] { queue.Run(); });
  const int expected = (kPostsPerRound / producers) * producers;
  RoundSplit split;
  for (auto _ : state) {
    ConsumerCount ran;
    lumo::Event done;
    split.Start();
    Produce(producers, [&](int) {
      queue.Push([&ran, &done, expected] {
        if (++ran == expected) done.Signal();
      });
    });
    split.ProducersDone();
    done.Wait();
    split.ConsumerDone();
  }
  SetCounters(state, expected);
  split.Report(state);
  queue.Push(nullptr);
  consumer.join();
}

// --- bursts: N producers released together, 200,000 posts each ------------
//
// Every producer posts kBurstPostsPerProducer small closures to one consumer
// thread. The producers are started first and wait at a barrier; the clock
// runs from their release until the consumer has run the last closure, so
// thread start-up is not measured, and posting and running overlap as they
// do when several threads feed one IO thread.

constexpr int kBurstPostsPerProducer = 200000;

// One round's state, reached by the closures through one pointer.
struct alignas(64) BurstRound {
  ConsumerCount ran;
  int expected = 0;
  std::chrono::steady_clock::time_point finished;
  lumo::Event done;

  void RunOne() {
    if (++ran == expected) {
      finished = std::chrono::steady_clock::now();
      done.Signal();
    }
  }
};

// Runs one timed round per iteration; `post(round)` posts one closure that
// calls round->RunOne() on the consumer.
template <class Post>
void RunBursts(benchmark::State& state, const Post& post) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    BurstRound round;
    round.expected = producers * kBurstPostsPerProducer;
    std::atomic<int> waiting{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        ++waiting;
        while (!release.load(std::memory_order_acquire)) {
          std::this_thread::yield();
        }
        for (int i = 0; i < kBurstPostsPerProducer; ++i) post(&round);
      });
    }
    while (waiting.load() != producers) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    release.store(true, std::memory_order_release);
    round.done.Wait();
    for (auto& t : threads) t.join();
    state.SetIterationTime(
        std::chrono::duration<double>(round.finished - start).count());
  }
  state.SetItemsProcessed(state.iterations() * producers *
                          kBurstPostsPerProducer);
}

void BM_LumoBurst(benchmark::State& state, lumo::EventPumpType type) {
  lumo::RunLoopThread thread("bench-consumer", type);
  thread.Start();
  thread.WaitUntilStarted();
  auto runner = thread.GetTaskRunner();
  RunBursts(state, [&runner](BurstRound* round) {
    runner->PostTask(FROM_HERE, [round] { round->RunOne(); });
  });
  thread.Stop();
}
void BM_LumoBurstIO(benchmark::State& state) {
  BM_LumoBurst(state, lumo::EventPumpType::kIO);
}
void BM_LumoBurstDefault(benchmark::State& state) {
  BM_LumoBurst(state, lumo::EventPumpType::kDefault);
}

void BM_AsioBurst(benchmark::State& state) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread consumer([&io] { io.run(); });
  RunBursts(state, [&io](BurstRound* round) {
    asio::post(io, [round] { round->RunOne(); });
  });
  guard.reset();
  consumer.join();
}

void BM_BareQueueBurst(benchmark::State& state) {
  BareQueue queue;
  std::thread consumer([&queue] { queue.Run(); });
  RunBursts(state, [&queue](BurstRound* round) {
    queue.Push([round] { round->RunOne(); });
  });
  queue.Push(nullptr);
  consumer.join();
}

// --- the producer's side alone: posts that nobody runs yet ----------------

constexpr int kQueuedPosts = 10000;

void BM_LumoPostOnly(benchmark::State& state) {
  // One queue for all rounds, drained between them, as a running thread's
  // queue is: its lists keep their storage.
  auto manager = lumo::internal::ThreadTaskManagerImpl::CreateUnbound();
  manager->Init();
  auto runner = manager->GetTaskRunner();
  lumo::internal::TaskQueue* queue = manager->task_queue();
  int ran = 0;
  for (auto _ : state) {
    for (int i = 0; i < kQueuedPosts; ++i) {
      runner->PostTask(FROM_HERE, [&ran] { ++ran; });
    }
    state.PauseTiming();
    while (queue->TakeNextImmediateTask()) {
    }
    state.ResumeTiming();
  }
  SetCounters(state, kQueuedPosts);
}

void BM_AsioPostOnly(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto io = std::make_unique<asio::io_context>();
    int ran = 0;
    state.ResumeTiming();
    for (int i = 0; i < kQueuedPosts; ++i) {
      asio::post(*io, [&ran] { ++ran; });
    }
    state.PauseTiming();
    io.reset();
    state.ResumeTiming();
  }
  SetCounters(state, kQueuedPosts);
}

void BM_BareQueuePushOnly(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto queue = std::make_unique<BareQueue>();
    int ran = 0;
    state.ResumeTiming();
    for (int i = 0; i < kQueuedPosts; ++i) {
      queue->Push([&ran] { ++ran; });
    }
    state.PauseTiming();
    queue.reset();
    state.ResumeTiming();
  }
  SetCounters(state, kQueuedPosts);
}

// --- delayed tasks against raw libuv timers --------------------------------

// Delays of 1..8 ms, so the round is dominated by queueing and firing.
int64_t DelayMs(int i) { return 1 + i % 8; }

void BM_LumoDelayedTasks(benchmark::State& state) {
  auto manager = lumo::internal::ThreadTaskManagerImpl::CreateUnbound();
  manager->Init();
  manager->BindToCurrentThreadWithEventPump(
      lumo::EventPump::Create(lumo::EventPumpType::kIO));
  auto runner = manager->GetTaskRunner();
  for (auto _ : state) {
    lumo::RunLoop loop;
    int fired = 0;
    for (int i = 0; i < kDelayedTasks; ++i) {
      runner->PostDelayedTask(
          FROM_HERE,
          [&fired, &loop] {
            if (++fired == kDelayedTasks) loop.Quit();
          },
          absl::Milliseconds(DelayMs(i)));
    }
    loop.Run();
  }
  SetCounters(state, kDelayedTasks);
}

void BM_LumoOneShotTimers(benchmark::State& state) {
  auto manager = lumo::internal::ThreadTaskManagerImpl::CreateUnbound();
  manager->Init();
  manager->BindToCurrentThreadWithEventPump(
      lumo::EventPump::Create(lumo::EventPumpType::kIO));
  std::vector<lumo::OneShotTimer> timers(kDelayedTasks);
  for (auto _ : state) {
    lumo::RunLoop loop;
    int fired = 0;
    for (int i = 0; i < kDelayedTasks; ++i) {
      timers[i].Start(FROM_HERE, absl::Milliseconds(DelayMs(i)),
                      [&fired, &loop] {
                        if (++fired == kDelayedTasks) loop.Quit();
                      });
    }
    loop.Run();
  }
  SetCounters(state, kDelayedTasks);
}

struct UVTimers {
  uv_loop_t loop;
  std::vector<uv_timer_t> timers{static_cast<size_t>(kDelayedTasks)};
  int fired = 0;
};

void BM_LibuvTimers(benchmark::State& state) {
  auto uv = std::make_unique<UVTimers>();
  uv_loop_init(&uv->loop);
  for (uv_timer_t& timer : uv->timers) {
    uv_timer_init(&uv->loop, &timer);
    timer.data = uv.get();
  }
  for (auto _ : state) {
    uv->fired = 0;
    uv_update_time(&uv->loop);
    for (int i = 0; i < kDelayedTasks; ++i) {
      uv_timer_start(
          &uv->timers[i],
          [](uv_timer_t* timer) {
            ++static_cast<UVTimers*>(timer->data)->fired;
          },
          static_cast<uint64_t>(DelayMs(i)), 0);
    }
    uv_run(&uv->loop, UV_RUN_DEFAULT);
    if (uv->fired != kDelayedTasks) state.SkipWithError("timers lost");
  }
  SetCounters(state, kDelayedTasks);
  for (uv_timer_t& timer : uv->timers) {
    uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
  }
  uv_run(&uv->loop, UV_RUN_DEFAULT);
  uv_loop_close(&uv->loop);
}

}  // namespace

BENCHMARK(BM_LumoPostIO)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LumoPostDefault)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsioPost)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareQueuePost)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LumoBurstIO)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LumoBurstDefault)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsioBurst)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareQueueBurst)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LumoPostOnly);
BENCHMARK(BM_AsioPostOnly);
BENCHMARK(BM_BareQueuePushOnly);
BENCHMARK(BM_LumoDelayedTasks)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LumoOneShotTimers)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibuvTimers)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
