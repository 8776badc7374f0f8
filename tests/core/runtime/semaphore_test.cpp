/*
 * Checks that an asynchronous semaphore serves waiters in order, that a cancelled wait takes
 * nothing, and that a permit goes back exactly once. Coroutines acquire on a runtime while the
 * test thread adds permits, cancels tokens or destroys the semaphore. Tests that need a waiter in
 * the queue call drain before the next step, and most then compare available() with the permits
 * still held. A wait ended by a token gives an empty optional, whereas one ended by a cancellation
 * slot or by the semaphore's destruction completes with operation_aborted.
 */
#include "core/runtime/semaphore.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/core/runtime/test_helpers.hpp"
#include "tests/support/event_recorder.hpp"
#include "tests/support/run_on.hpp"

namespace {

using runtime_test::drain;
using runtime_test::spawn_future;
using testsupport::run_on;
using Permit = core::AsyncSemaphore::Permit;

// Turns a completion's exception into a yes or no that a handler can pass through its promise:
// true for operation_aborted, false for any other exception.
bool is_aborted(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// Waiters are queued in spawn order on the single-threaded runtime; each holds its permit until
// its `release` token is cancelled.
TEST(AsyncSemaphore, ServesWaitersInArrivalOrderAsPermitsComeIn) {
  core::PrivateRuntime runtime("semaphore");
  auto ex = runtime.executor();
  core::AsyncSemaphore semaphore(ex, 0);
  testsupport::EventRecorder<int> granted;
  std::vector<core::CancellationToken> release(4);
  std::vector<std::future<void>> done;
  for (int i = 0; i < 4; ++i) {
    // The task captures a copy of its token; cancelling release[i] from the test thread still
    // reaches it, so copies share their state.
    done.push_back(spawn_future(ex, [&semaphore, &granted, i, token = release[i]]() -> core::Task<void> {
      auto permit = co_await semaphore.acquire();
      granted.push(i);
      co_await token.wait();
    }));
  }
  drain(ex);
  EXPECT_EQ(granted.size(), 0u);

  semaphore.add_permits(2);
  ASSERT_TRUE(granted.wait_for_count(2));
  // The wait above returns at two grants; draining gives a wrongly served third waiter the chance
  // to show up before the snapshot.
  drain(ex);
  EXPECT_EQ(granted.snapshot(), (std::vector<int>{0, 1}));
  EXPECT_EQ(semaphore.available(), 0u);

  semaphore.add_permits(1);
  ASSERT_TRUE(granted.wait_for_count(3));
  release[0].cancel();  // waiter 0 gives its permit back: the last waiter gets it
  ASSERT_TRUE(granted.wait_for_count(4));
  EXPECT_EQ(granted.snapshot(), (std::vector<int>{0, 1, 2, 3}));

  for (auto& token : release) token.cancel();
  for (auto& f : done) f.get();
  // Two permits and then one were added, three in all. Four tasks were served because waiter 3
  // reused the one from waiter 0.
  EXPECT_EQ(semaphore.available(), 3u);
}

TEST(AsyncSemaphore, CancelledWaiterLeavesTheQueueWithoutTakingAPermit) {
  core::PrivateRuntime runtime("semaphore");
  auto ex = runtime.executor();
  core::AsyncSemaphore semaphore(ex, 0);
  testsupport::EventRecorder<std::string> events;
  core::CancellationToken middle_token;
  std::vector<Permit> held;  // touched on the runtime thread only, until the end
  auto first = spawn_future(ex, [&]() -> core::Task<void> {
    held.push_back(co_await semaphore.acquire());
    events.push("premier");
  });
  auto middle = spawn_future(ex, [&]() -> core::Task<void> {
    // Given a token, acquire yields an optional permit, so cancellation arrives as an empty result
    // and not as an exception.
    auto permit = co_await semaphore.acquire(middle_token);
    events.push(permit ? "milieu servi" : "milieu annule");
    if (permit) held.push_back(std::move(*permit));
  });
  auto last = spawn_future(ex, [&]() -> core::Task<void> {
    held.push_back(co_await semaphore.acquire());
    events.push("dernier");
  });
  drain(ex);
  middle_token.cancel();
  // Waiting here, before any permit exists, fixes "milieu annule" as the first event. Of the two
  // permits added next, neither may go to the cancelled waiter, or last.get() would block.
  middle.get();
  semaphore.add_permits(2);
  first.get();
  last.get();
  EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"milieu annule", "premier", "dernier"}));
  EXPECT_EQ(semaphore.available(), 0u);
  // Cancelling after being served changes nothing; a cancelled token fails at once.
  middle_token.cancel();
  EXPECT_EQ(run_on(ex, semaphore.acquire(middle_token)), std::nullopt);
  run_on(ex, [&]() -> core::Task<void> {
    // Destroying the two held permits is what returns them, taking available() from 0 to 2.
    held.clear();
    co_return;
  }());
  EXPECT_EQ(semaphore.available(), 2u);
}

TEST(AsyncSemaphore, WaitCancelledThroughItsSlotEndsAbortedAndTakesNothing) {
  core::PrivateRuntime runtime("semaphore");
  auto ex = runtime.executor();
  core::AsyncSemaphore semaphore(ex, 0);
  asio::cancellation_signal signal;
  std::promise<bool> aborted;  // decided on the runtime thread
  asio::co_spawn(ex, semaphore.acquire(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr ep, Permit p) {
                   // An aborted wait still hands the handler a Permit, but an empty one, so there
                   // is nothing to give back.
                   EXPECT_FALSE(p.holds());
                   aborted.set_value(is_aborted(ep));
                 }));
  drain(ex);
  // The signal has to be emitted on the runtime thread, because asio's cancellation signals and
  // slots are not thread-safe.
  asio::post(ex, [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(aborted.get_future().get());
  semaphore.add_permits(1);
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(AsyncSemaphore, PermitsReleaseExactlyOnce) {
  core::PrivateRuntime runtime("semaphore");
  auto ex = runtime.executor();
  core::AsyncSemaphore semaphore(ex, 2);
  Permit permit = run_on(ex, semaphore.acquire());
  EXPECT_TRUE(permit.holds());
  EXPECT_EQ(semaphore.available(), 1u);
  Permit moved = std::move(permit);
  // Moving transfers the duty to release: the source is left empty, and the count stays at 1 since
  // the permit is still held.
  EXPECT_FALSE(permit.holds());
  permit = Permit{};  // releasing an empty permit gives nothing back
  EXPECT_EQ(semaphore.available(), 1u);
  moved.release();
  // The second call finds the permit already empty; if it counted again, available() would be 3
  // with only 2 permits in existence.
  moved.release();
  EXPECT_EQ(semaphore.available(), 2u);
  {
    Permit scoped = run_on(ex, semaphore.acquire());
    Permit other = run_on(ex, semaphore.acquire());
    // Both permits are out here, so available() is 0. The assignment returns the one other held
    // and takes over the one from scoped, giving 1; the end of the block returns the last.
    other = std::move(scoped);  // the overwritten permit goes back
    EXPECT_EQ(semaphore.available(), 1u);
  }
  EXPECT_EQ(semaphore.available(), 2u);
}

TEST(AsyncSemaphore, DestroyingItAbortsWaitersAndLeavesPermitsUsable) {
  core::PrivateRuntime runtime("semaphore");
  auto ex = runtime.executor();
  // Held in an optional so that it can be destroyed while the runtime and a permit are still
  // alive. Its single permit is taken next, which forces the second acquire to wait.
  std::optional<core::AsyncSemaphore> semaphore(std::in_place, ex, 1);
  Permit outstanding = run_on(ex, semaphore->acquire());
  std::promise<bool> aborted;  // decided on the runtime thread
  asio::co_spawn(ex, semaphore->acquire(),
                 [&](std::exception_ptr ep, Permit) { aborted.set_value(is_aborted(ep)); });
  drain(ex);
  semaphore.reset();
  EXPECT_TRUE(aborted.get_future().get());
  outstanding.release();  // after the semaphore: harmless
}

// Many tasks on a multi-threaded runtime never hold more permits than there are.
TEST(AsyncSemaphore, BoundsConcurrencyAcrossThreads) {
  core::Runtime runtime(4);
  auto ex = runtime.executor();
  core::AsyncSemaphore semaphore(ex, 1);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 64; ++i) {
    done.push_back(spawn_future(ex, [&]() -> core::Task<void> {
      auto permit = co_await semaphore.acquire();
      const int now = ++inside;
      int seen = most.load();
      // Keeps the highest count seen: a failed exchange reloads seen, and the loop stops once the
      // stored value is at least now.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Suspends while holding the permit, so other tasks can run in the meantime and the overlap
      // is real.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      --inside;
    }));
  }
  semaphore.add_permits(2);  // from another thread, while tasks wait
  for (auto& f : done) f.get();
  // The limit is the initial permit plus the two added, 3 in all. The lower bound is only 1, since
  // how far the tasks overlap depends on scheduling.
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(semaphore.available(), 3u);
}

}  // namespace
