#include "core/runtime/task_scope.hpp"

#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime/channel.hpp"
#include "tests/support/event_recorder.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;

// Waits an hour unless cancelled, holding `held` meanwhile.
core::Task<void> long_wait(std::shared_ptr<int> held) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  ++*held;
}

TEST(TaskScope, RunsItsTasksAndLogsAnExceptionThatEscapesOne) {
  testsupport::LogCapture logs;
  core::PrivateRuntime runtime("portee");
  core::TaskScope scope("essai", runtime.executor());
  testsupport::EventRecorder<int> ran;
  // The callable (and what it captures) lives as long as the task, across suspensions.
  auto value = std::make_shared<int>(7);
  EXPECT_TRUE(scope.spawn([value, &ran]() -> core::Task<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ran.push(*value);
  }));
  value.reset();
  EXPECT_TRUE(scope.spawn([]() -> core::Task<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("echec de la tache");
  }));
  EXPECT_TRUE(ran.wait_for_count(1));
  EXPECT_EQ(ran.snapshot().front(), 7);
  EXPECT_TRUE(logs.wait_for("[runtime] tache essai terminee par une exception : echec de la tache"));
  scope.wait();
  EXPECT_EQ(scope.running(), 0u);
}

TEST(TaskScope, CancelAndWaitEndsWaitingTasksAndTheirCapturesAreGoneWhenItReturns) {
  testsupport::LogCapture logs;
  core::TaskScope scope("attente");  // on the shared runtime
  core::TaskScope other("autre");
  auto held = std::make_shared<int>(0);
  auto [sender, receiver] = core::make_channel<int>();
  auto shared_receiver = std::make_shared<core::Receiver<int>>(std::move(receiver));
  ASSERT_TRUE(scope.spawn([held] { return long_wait(held); }));
  ASSERT_TRUE(scope.spawn([held, shared_receiver]() -> core::Task<void> { (void)co_await shared_receiver->recv(); }));
  ASSERT_TRUE(scope.spawn(long_wait(held)));
  auto other_held = std::make_shared<int>(0);
  ASSERT_TRUE(other.spawn([other_held] { return long_wait(other_held); }));
  EXPECT_EQ(scope.running(), 3u);

  scope.cancel_and_wait();
  EXPECT_EQ(scope.running(), 0u);
  // Nothing of the cancelled tasks is left, and none of them ran on past its wait.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(*held, 0);
  // The other scope's task goes on.
  EXPECT_EQ(other.running(), 1u);
  EXPECT_GT(other_held.use_count(), 1);
  other.cancel_and_wait();
  EXPECT_EQ(other_held.use_count(), 1);
  // A cancelled task ending in "operation aborted" is not a failure.
  EXPECT_FALSE(logs.contains("[runtime]"));
}

TEST(TaskScope, WaitWaitsForABlockingJobThatCancellingCannotInterrupt) {
  core::TaskScope scope("bloquante");
  std::latch job_started(1);
  std::latch release(1);
  testsupport::EventRecorder<std::string> steps;
  ASSERT_TRUE(scope.spawn([&]() -> core::Task<void> {
    auto job = [&] {
      job_started.count_down();
      release.wait();
      steps.push("job ended");
    };
    co_await core::run_blocking(std::move(job));
    steps.push("task resumed");
  }));
  job_started.wait();
  scope.cancel();
  // The job still runs: its task is still counted.
  EXPECT_EQ(scope.running(), 1u);
  release.count_down();
  scope.wait();
  EXPECT_EQ(scope.running(), 0u);
  ASSERT_FALSE(steps.snapshot().empty());
  EXPECT_EQ(steps.snapshot().front(), "job ended");
}

TEST(TaskScope, ACancelledScopeStartsNothingAndLetsGoOfTheCallable) {
  core::TaskScope scope("fermee");
  scope.cancel();
  EXPECT_TRUE(scope.token().is_cancelled());
  auto held = std::make_shared<int>(0);
  EXPECT_FALSE(scope.spawn([held] { return long_wait(held); }));
  EXPECT_EQ(held.use_count(), 1);
  scope.wait();  // nothing to wait for
}

}  // namespace
