/*
 * Checks which threads the runtimes run work on, what becomes of suspended work when a runtime is
 * destroyed, and how blocking jobs and parallel loops use the blocking pool. Most thread checks
 * send probe_thread through run_on, which brings the facts recorded on the runtime's thread back
 * to the test thread for comparison. The shutdown test watches shared pointers held by coroutine
 * frames and jobs to see when these are destroyed. The pool tests hold jobs back with promises and
 * count calls with atomics, because those calls run on several threads.
 */
#include "core/runtime/runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/semaphore.hpp"
#include "tests/core/runtime/test_helpers.hpp"
#include "tests/support/event_recorder.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_on.hpp"

namespace {

using runtime_test::drain;
using runtime_test::eventually;
using runtime_test::spawn_future;
using testsupport::run_on;

// What a thread reports about itself. It is a plain value, so it can be carried out of the
// coroutine and compared after the thread has moved on or ended.
struct ThreadFacts {
  std::size_t stack_size = 0;
  std::string name;
  std::thread::id id;
};

// Reads the facts of whichever thread calls it, so it has to run on the thread under test. If the
// attributes cannot be read, stack_size stays 0, which fails the lower bound in the stack size
// test.
ThreadFacts current_thread_facts() {
  ThreadFacts facts;
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &facts.stack_size);
    ::pthread_attr_destroy(&attr);
  }
  // Linux limits a thread name to 16 bytes with its terminator. The zero fill leaves an empty
  // string if the call fails.
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  facts.name = name;
  facts.id = std::this_thread::get_id();
  return facts;
}

// Wraps the reading in a coroutine so that run_on can execute it on a chosen executor.
core::Task<ThreadFacts> probe_thread() { co_return current_thread_facts(); }

TEST(PrivateRuntime, ThreadGetsTheRequestedStackSize) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The C library may hand a new thread a cached stack of up to four times the requested size,
  // so the check is a range. The small sizes are well below the system default (8 MiB here), the
  // big one above it; one is not a whole number of pages.
  for (const std::size_t requested : {std::size_t{256} * 1024, std::size_t{1024} * 1024 + 1,
                                      std::size_t{16} * 1024 * 1024}) {
    SCOPED_TRACE(requested);
    core::PrivateRuntime runtime("pile", requested);
    ASSERT_TRUE(runtime.started());
    const ThreadFacts facts = run_on(runtime.executor(), probe_thread());
    EXPECT_GE(facts.stack_size, requested);
    // For a request of 256 KiB this accepts anything from 256 KiB up to just under 1 MiB plus one
    // page; the extra page leaves room for rounding. A default stack of 8 MiB would fall outside
    // the range, so a request that was ignored shows up.
    EXPECT_LT(facts.stack_size, 4 * requested + page);
  }
}

TEST(PrivateRuntime, RunsEverythingOnOneNamedThreadOfItsOwn) {
  core::PrivateRuntime runtime("runtime-au-nom-trop-long");
  const ThreadFacts first = run_on(runtime.executor(), probe_thread());
  const ThreadFacts second = run_on(runtime.executor(), probe_thread());
  EXPECT_NE(first.id, std::this_thread::get_id());
  EXPECT_EQ(first.id, second.id);
  EXPECT_EQ(first.name, "runtime-au-nom-");  // the system keeps 15 bytes
}

// Coroutines suspended on waits whose wakers live outside the runtime (channel, semaphore,
// token, blocking job) are destroyed with the runtime; waking them later does nothing.
TEST(PrivateRuntime, DestroyedWithSuspendedWaitersDropsThemSafely) {
  auto [tx, rx] = core::make_channel<int>();
  core::CancellationToken token;
  std::promise<void> gate;
  std::shared_future<void> gate_open = gate.get_future().share();
  auto frames_alive = std::make_shared<int>(0);
  // Each of the four coroutines below holds a copy of frames_alive, so this weak pointer expires
  // only when all their frames are destroyed.
  std::weak_ptr<int> frames_watch = frames_alive;
  std::weak_ptr<int> job_watch;
  std::optional<core::AsyncSemaphore> semaphore;
  {
    core::PrivateRuntime runtime("abandon");
    auto ex = runtime.executor();
    // With no permits the acquire below has to suspend. The semaphore is built inside the block
    // because it needs the executor, but the optional lives outside so that it outlasts the
    // runtime.
    semaphore.emplace(ex, 0);
    asio::co_spawn(
        ex,
        [rx = std::move(rx), keep = frames_alive]() mutable -> core::Task<void> {
          co_await rx.recv();
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&semaphore, keep = frames_alive]() -> core::Task<void> {
          co_await semaphore->acquire();
        },
        asio::detached);
    asio::co_spawn(
        ex, [token, keep = frames_alive]() -> core::Task<void> { co_await token.wait(); },
        asio::detached);
    auto job_sentinel = std::make_shared<int>(0);
    // The sentinel ends up inside the job itself, not in the coroutine frame, so job_watch tells
    // when the job is destroyed, independently of frames_watch.
    job_watch = job_sentinel;
    asio::co_spawn(
        ex,
        [gate_open, job_sentinel = std::move(job_sentinel),
         keep = frames_alive]() mutable -> core::Task<void> {
          auto job = [gate_open, sentinel = std::move(job_sentinel)] {
            gate_open.wait();
            return 1;
          };
          co_await core::run_blocking(std::move(job));
        },
        asio::detached);
    // Drops the test's own reference; from here on only the coroutines keep the counter alive.
    // Without this, frames_watch could not expire when the runtime goes.
    frames_alive.reset();
    drain(ex);
    EXPECT_FALSE(frames_watch.expired());
  }
  // The frames went with the runtime, the receiver with them.
  EXPECT_TRUE(frames_watch.expired());
  EXPECT_FALSE(tx.send(1));
  semaphore->add_permits(1);
  EXPECT_EQ(semaphore->available(), 1u);  // the dropped waiter took nothing
  token.cancel();
  // The blocking job finishes after its runtime is gone.
  gate.set_value();
  EXPECT_TRUE(eventually([&] { return job_watch.expired(); }));
}

TEST(Runtime, ThrowingHandlerIsLoggedAndTheThreadGoesOn) {
  testsupport::LogCapture logs;
  {
    core::Runtime runtime(1);
    asio::post(runtime.executor(), [] { throw std::runtime_error("panne de test"); });
    EXPECT_TRUE(logs.wait_for("panne de test"));
    // The runtime was made with one thread, so this probe completes only if that thread survived
    // the exception.
    const ThreadFacts facts = run_on(runtime.executor(), probe_thread());
    EXPECT_NE(facts.id, std::this_thread::get_id());
  }
}

TEST(SharedRuntime, IsOneProcessWideRuntimeOffTheCallersThread) {
  EXPECT_EQ(&core::shared_runtime(), &core::shared_runtime());
  const ThreadFacts facts = run_on(core::shared_runtime().executor(), probe_thread());
  EXPECT_NE(facts.id, std::this_thread::get_id());
}

TEST(Runtimes, TheIoLanesAreNamedThreadsOfTheirOwnAndTheSameOnEveryCall) {
  const auto lanes = core::io_lane_executors();
  ASSERT_FALSE(lanes.empty());
  EXPECT_LE(lanes.size(), std::size_t{core::Runtimes::kMaxIoLanes});
  EXPECT_EQ(core::io_lane_executors(), lanes);
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const ThreadFacts facts = run_on(lanes[i], probe_thread());
    // The suffix is the lane's position in the vector, so the order matters too: lanes[0] must run
    // on "mcl-dl-0".
    EXPECT_EQ(facts.name, "mcl-dl-" + std::to_string(i));
    threads.insert(facts.id);
  }
  // A set drops duplicate ids, so two lanes sharing a thread would make it smaller than the
  // vector.
  EXPECT_EQ(threads.size(), lanes.size());
}

TEST(RuntimesDeathTest, OneProgramOwnsOneSetOfRuntimes) {
  // The test program's main() owns the running one.
  EXPECT_DEATH({ core::Runtimes second; }, "a second core::Runtimes");
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersRuntime) {
  core::PrivateRuntime runtime("bloquant");
  // Thread ids taken before the await, inside the job and after the await, to show where each part
  // ran.
  struct Seen {
    std::thread::id before, job, after;
    int value = 0;
  };
  const Seen seen = run_on(runtime.executor(), []() -> core::Task<Seen> {
    Seen s;
    s.before = std::this_thread::get_id();
    auto result = co_await core::run_blocking([] {
      return std::make_pair(std::this_thread::get_id(), std::make_unique<int>(42));
    });
    s.job = result.first;
    s.value = *result.second;  // move-only results come through
    s.after = std::this_thread::get_id();
    co_return s;
  }());
  EXPECT_NE(seen.job, seen.before);
  EXPECT_NE(seen.job, std::this_thread::get_id());
  EXPECT_EQ(seen.after, seen.before);
  EXPECT_EQ(seen.value, 42);
}

TEST(RunBlocking, PropagatesExceptionsToTheAwaitingCoroutine) {
  core::PrivateRuntime runtime("bloquant");
  const std::string from_value = run_on(runtime.executor(), []() -> core::Task<std::string> {
    try {
      // The explicit return type is needed: a lambda that only throws would deduce void, and this
      // case is meant to cover jobs that return a value. The void case follows. "rien" comes back
      // only if no exception reached the coroutine.
      co_await core::run_blocking([]() -> int { throw std::runtime_error("valeur"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "rien";
  }());
  const std::string from_void = run_on(runtime.executor(), []() -> core::Task<std::string> {
    try {
      co_await core::run_blocking([] { throw std::runtime_error("vide"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "rien";
  }());
  EXPECT_EQ(from_value, "valeur");
  EXPECT_EQ(from_void, "vide");
}

TEST(ParallelFor, CallsEveryIndexOnceAndRethrowsTheFirstFailureAfterAll) {
  std::vector<std::atomic<int>> calls(5000);
  core::parallel_for(calls.size(), 8, [&calls](std::size_t i) { calls[i].fetch_add(1); });
  for (std::size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(calls[i].load(), 1) << i;

  std::atomic<int> ran{0};
  EXPECT_THROW(core::parallel_for(100, 4,
                                  [&ran](std::size_t i) {
                                    ran.fetch_add(1);
                                    // Indices 3, 13, up to 93 throw, ten in all. The counter is
                                    // raised before the throw, so it reaches 100 only if the
                                    // failures did not stop the remaining calls. The caller sees a
                                    // single runtime_error.
                                    if (i % 10 == 3) throw std::runtime_error("morceau");
                                  }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 100);
  core::parallel_for(0, 4, [](std::size_t) { FAIL() << "no index to call"; });
}

// The helpers and the caller are all that run the job: never more calls at once than that, whatever the pool's
// size (the bound of the checks that hash files rests on it).
TEST(ParallelFor, NeverRunsMoreCallsAtOnceThanItsHelpersAndTheCaller) {
  for (const std::size_t helpers : {std::size_t{0}, std::size_t{2}, std::size_t{23}}) {
    SCOPED_TRACE(helpers);
    std::atomic<int> active{0};
    std::atomic<int> peak{0};
    core::parallel_for(200, helpers, [&active, &peak](std::size_t) {
      const int now = ++active;
      int seen = peak.load();
      // Raises peak to now unless another thread has already stored a higher value. A failed
      // exchange reloads seen: with now at 3 and peak moved from 2 to 4 meanwhile, seen becomes 4
      // and the loop ends.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Keeps each call active for a while so that calls overlap; with instant calls, too many
      // running at once could go unnoticed.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --active;
    });
    // With 0 helpers only the caller runs, so the peak may not pass 1; with 2 helpers the limit is
    // 3, with 23 it is 24.
    EXPECT_LE(peak.load(), static_cast<int>(helpers + 1));
  }
}

// Called from the blocking pool while every other thread of the pool is busy: the caller does the work.
TEST(ParallelFor, FinishesOnAPoolThreadWhenNoHelperCanStart) {
  // hardware_concurrency may return 0, and the minimum of 4 covers that. The test takes the result
  // as the size of the pool.
  const unsigned threads = std::max(4U, std::thread::hardware_concurrency());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<unsigned> blocked{0};
  // Queues one job fewer than there are threads: with 8, i runs from 0 to 6, and the one thread
  // left is for the job that calls parallel_for.
  for (unsigned i = 0; i + 1 < threads; ++i) {
    asio::post(core::blocking_pool(), [released, &blocked] {
      blocked.fetch_add(1);
      released.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return blocked.load() == threads - 1; }));
  std::promise<std::size_t> done;
  asio::post(core::blocking_pool(), [&done] {
    std::atomic<std::size_t> sum{0};
    // Asks for 16 helpers while the other threads are held. If parallel_for waited for a helper to
    // start, it would never return, and the timed wait below would report that instead of hanging.
    core::parallel_for(1000, 16, [&sum](std::size_t i) { sum.fetch_add(i); });
    done.set_value(sum.load());
  });
  auto result = done.get_future();
  const bool finished = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Opened before the assertion, which returns from the test on failure, so the held jobs are let
  // go in either case.
  release.set_value();
  ASSERT_TRUE(finished);
  // The sum of 0 to 999 is 499500; a skipped index other than 0, or a lone repeated one, would
  // change it.
  EXPECT_EQ(result.get(), 999u * 1000u / 2);
}

}  // namespace
