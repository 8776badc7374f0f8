#include "core/runtime/cancellation.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/core/runtime/test_helpers.hpp"
#include "tests/support/event_recorder.hpp"
#include "tests/support/run_on.hpp"

namespace {

using namespace std::chrono_literals;
using runtime_test::drain;
using runtime_test::eventually;
using runtime_test::spawn_future;
using testsupport::run_on;
using Recorder = testsupport::EventRecorder<std::string>;

bool is_aborted(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// A wait of a day that notes how it ended.
core::Task<int> day_long_wait(std::shared_ptr<Recorder> log) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 24h);
  log->push("started");
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const asio::system_error& e) {
    log->push(e.code() == asio::error::operation_aborted ? "aborted" : "failed");
    throw;
  }
  log->push("expired");
  co_return 1;
}

TEST(CancellationToken, CopiesShareOneCancellation) {
  core::CancellationToken token;
  const core::CancellationToken copy = token;
  EXPECT_FALSE(token.is_cancelled());
  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
  copy.cancel();  // idempotent
  EXPECT_TRUE(copy.is_cancelled());
}

TEST(CancellationToken, ChildrenFollowTheirAncestorsButNeverTheOtherWay) {
  core::CancellationToken root;
  const auto child = root.child();
  const auto sibling = root.child();
  const auto grandchild = child.child();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  // A child made from a copy keeps following the shared cancellation once the copy is gone.
  std::optional<core::CancellationToken> parent_copy = root;
  const auto late_child = parent_copy->child();
  parent_copy.reset();
  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(late_child.is_cancelled());
  // A child of a cancelled token is born cancelled.
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancellationToken, OnCancelRunsOnceWhileRegistered) {
  core::CancellationToken token;
  int calls = 0;
  int dropped_calls = 0;
  auto registration = token.on_cancel([&] { ++calls; });
  auto dropped = token.on_cancel([&] { ++dropped_calls; });
  dropped.reset();
  token.cancel();
  token.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped_calls, 0);
  // Registering on a cancelled token runs the callback at once.
  int late_calls = 0;
  auto late = token.on_cancel([&] { ++late_calls; });
  EXPECT_EQ(late_calls, 1);
}

TEST(CancellationToken, OnCancelCallbackMayEndItsOwnRegistration) {
  core::CancellationToken token;
  std::optional<core::CancelRegistration> registration;
  auto marker = std::make_shared<int>(5);
  int seen = 0;
  registration.emplace(token.on_cancel([&, marker] {
    registration.reset();
    seen = *marker;  // the callback's captures are still alive
  }));
  token.cancel();
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(marker.use_count(), 1);
}

TEST(CancellationToken, WaitEndsWhenCancelledFromAnotherThread) {
  core::PrivateRuntime runtime("jeton");
  core::CancellationToken token;
  auto done = spawn_future(runtime.executor(), [token]() -> core::Task<std::thread::id> {
    co_await token.wait();
    co_return std::this_thread::get_id();
  });
  drain(runtime.executor());
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  token.cancel();
  const auto resumed_on = done.get();
  EXPECT_NE(resumed_on, std::this_thread::get_id());  // resumed on the runtime
  // An already cancelled token does not wait at all.
  run_on(runtime.executor(), token.wait());
}

TEST(CancellationToken, WaitEndsAbortedWhenItsOwnOperationIsCancelled) {
  core::PrivateRuntime runtime("jeton");
  core::CancellationToken token;
  asio::cancellation_signal signal;
  std::promise<bool> aborted;  // decided on the runtime thread
  asio::co_spawn(runtime.executor(), token.wait(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr ep) {
                   aborted.set_value(is_aborted(ep));
                 }));
  drain(runtime.executor());
  asio::post(runtime.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(aborted.get_future().get());
  EXPECT_FALSE(token.is_cancelled());
}

// Cancelling from the test thread a race whose task is a long timer wait, on a single-threaded
// and on a multi-threaded runtime.
TEST(Race, CancellationWinsAgainstALongWaitAndCancelsIt) {
  core::PrivateRuntime private_runtime("course");
  core::Runtime pool_runtime(4);
  for (auto ex : {private_runtime.executor(), pool_runtime.executor()}) {
    auto log = std::make_shared<Recorder>();
    core::CancellationToken token;
    auto result = spawn_future(ex, [token, log]() -> core::Task<std::optional<int>> {
      co_return co_await core::race(token, day_long_wait(log));
    });
    ASSERT_TRUE(log->wait_for_count(1));
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    token.cancel();
    EXPECT_EQ(result.get(), std::nullopt);
    ASSERT_TRUE(log->wait_for_count(2));
    EXPECT_EQ(log->snapshot(), (std::vector<std::string>{"started", "aborted"}));
  }
}

TEST(Race, ReturnsWhatTheTaskProducesWhenItFinishesFirst) {
  core::PrivateRuntime runtime("course");
  core::CancellationToken token;
  const auto value = run_on(runtime.executor(), core::race(token, []() -> core::Task<std::string> {
                              co_await asio::post(co_await asio::this_coro::executor,
                                                  asio::use_awaitable);
                              co_return "fini";
                            }()));
  const bool completed =
      run_on(runtime.executor(), core::race(token, []() -> core::Task<void> { co_return; }()));
  EXPECT_EQ(value, "fini");
  EXPECT_TRUE(completed);
  token.cancel();  // nothing is left registered to go wrong
  drain(runtime.executor());
}

TEST(Race, AlreadyCancelledTokenDoesNotStartTheTask) {
  core::PrivateRuntime runtime("course");
  core::CancellationToken token;
  token.cancel();
  auto started = std::make_shared<int>(0);
  const auto value = run_on(runtime.executor(), core::race(token, [](auto s) -> core::Task<int> {
                              ++*s;
                              co_return 1;
                            }(started)));
  const bool completed = run_on(runtime.executor(), core::race(token, [](auto s) -> core::Task<void> {
                                  ++*s;
                                  co_return;
                                }(started)));
  EXPECT_EQ(value, std::nullopt);
  EXPECT_FALSE(completed);
  EXPECT_EQ(*started, 0);
}

TEST(Race, TaskExceptionReachesTheCaller) {
  core::PrivateRuntime runtime("course");
  core::CancellationToken token;
  EXPECT_THROW(run_on(runtime.executor(), core::race(token, []() -> core::Task<int> {
                        throw std::runtime_error("tache");
                        co_return 0;
                      }())),
               std::runtime_error);
}

// A task that ignores cancellation (here a blocking job) is abandoned: the race ends at once and
// the task finishing later neither crashes nor leaks.
TEST(Race, AbandonedTaskFinishingLaterIsHarmless) {
  core::Runtime runtime(2);
  core::CancellationToken token;
  std::promise<void> gate;
  std::shared_future<void> gate_open = gate.get_future().share();
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  auto running = std::make_shared<Recorder>();
  auto result = spawn_future(runtime.executor(),
                             [token, gate_open, running, sentinel = std::move(sentinel)]() mutable
                             -> core::Task<std::optional<int>> {
                               auto job = [gate_open, running, s = std::move(sentinel)] {
                                 running->push("running");
                                 gate_open.wait();
                                 return 3;
                               };
                               co_return co_await core::race(token,
                                                             core::run_blocking(std::move(job)));
                             });
  ASSERT_TRUE(running->wait_for_count(1));
  token.cancel();
  EXPECT_EQ(result.get(), std::nullopt);
  EXPECT_FALSE(watch.expired());  // the job is still blocked
  gate.set_value();
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
  EXPECT_EQ(run_on(runtime.executor(), core::race(token, []() -> core::Task<int> { co_return 1; }())),
            std::nullopt);
}

TEST(Race, ChannelValueIsNeverLostToACancelledReceive) {
  core::PrivateRuntime runtime("course");
  auto [tx, rx] = core::make_channel<int>();
  core::CancellationToken first;
  // The receive loses its race; the value sent afterwards goes to the next receive.
  auto missed = spawn_future(runtime.executor(), [&rx, first]() -> core::Task<std::optional<int>> {
    co_return (co_await core::race(first, rx.recv())).value_or(std::nullopt);
  });
  drain(runtime.executor());
  first.cancel();
  EXPECT_EQ(missed.get(), std::nullopt);
  ASSERT_TRUE(tx.send(9));
  EXPECT_EQ(run_on(runtime.executor(), rx.recv()), 9);

  // A value handed over in the same turn as the cancellation is returned by the race.
  core::CancellationToken second;
  auto caught = spawn_future(runtime.executor(), [&rx, second]() -> core::Task<std::optional<int>> {
    co_return (co_await core::race(second, rx.recv())).value_or(std::nullopt);
  });
  drain(runtime.executor());
  asio::post(runtime.executor(), [&tx, second] {
    tx.send(10);
    second.cancel();
  });
  EXPECT_EQ(caught.get(), 10);
}

// An executor that steers which thread runs what. Work goes to the `home` runtime until the home thread hands
// work over after arm(): that work and everything after it go to the `away` runtime, and the home thread stays in
// the hand-over until release(). So what the home thread does after handing work over happens only once the
// other side has run as far as it can.
class Steering {
 public:
  class Executor {
   public:
    explicit Executor(std::shared_ptr<Steering> s) : s_(std::move(s)) {}
    asio::execution_context& query(asio::execution::context_t) const noexcept { return s_->home_.context(); }
    Executor require(asio::execution::blocking_t::never_t) const { return *this; }
    template <class F>
    void execute(F f) const {
      s_->execute(std::move(f));
    }
    bool operator==(const Executor& other) const noexcept { return s_ == other.s_; }

   private:
    std::shared_ptr<Steering> s_;
  };

  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void release() { released_.set_value(); }
  asio::any_io_executor home() { return home_.executor(); }

 private:
  template <class F>
  void execute(F f) {
    std::unique_lock lock(mutex_);
    const bool hand_over = armed_ && home_.context().get_executor().running_in_this_thread();
    if (hand_over) {
      armed_ = false;
      away_from_now_ = true;
    }
    const bool away = away_from_now_;
    lock.unlock();
    asio::post(away ? away_.executor() : home_.executor(), std::move(f));
    if (hand_over) gate_.wait();
  }

  core::PrivateRuntime home_{"home"};
  core::PrivateRuntime away_{"away"};
  std::mutex mutex_;
  bool armed_ = false;
  bool away_from_now_ = false;
  std::promise<void> released_;
  std::shared_future<void> gate_ = released_.get_future().share();
};

// The race's start hands its task to a strand; the task may finish, and the awaiting coroutine resume and end
// (its frame and the token's last copy gone), before the start has returned. What the start does after the
// hand-over must not reach into the gone frame (a sanitizer build reports it; otherwise it may hang or crash).
TEST(Race, MayEndAndFreeItsCallerBeforeItsStartHasReturned) {
  auto steering = std::make_shared<Steering>();
  struct ReleaseAtEnd {
    std::shared_ptr<Steering> s;
    ~ReleaseAtEnd() { s->release(); }
  };
  auto caller = [](std::shared_ptr<Steering> s) -> core::Task<std::optional<int>> {
    ReleaseAtEnd release_at_end{s};  // destroyed last, after the token
    core::CancellationToken token;
    s->arm();
    auto result = co_await core::race(token, []() -> core::Task<int> { co_return 7; }());
    co_return result;
  };
  auto result = asio::co_spawn(asio::any_io_executor(Steering::Executor(steering)), caller(steering),
                               asio::use_future);
  EXPECT_EQ(result.get(), 7);
  drain(steering->home());  // the start has returned
}

TEST(Race, CancellingTheRaceItselfAbortsItAndItsTask) {
  core::PrivateRuntime runtime("course");
  core::CancellationToken token;
  auto log = std::make_shared<Recorder>();
  asio::cancellation_signal signal;
  std::promise<bool> aborted;  // decided on the runtime thread
  asio::co_spawn(runtime.executor(), core::race(token, day_long_wait(log)),
                 asio::bind_cancellation_slot(signal.slot(),
                                              [&](std::exception_ptr ep, std::optional<int>) {
                                                aborted.set_value(is_aborted(ep));
                                              }));
  ASSERT_TRUE(log->wait_for_count(1));
  asio::post(runtime.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(aborted.get_future().get());
  ASSERT_TRUE(log->wait_for_count(2));
  EXPECT_EQ(log->snapshot(), (std::vector<std::string>{"started", "aborted"}));
}

}  // namespace
