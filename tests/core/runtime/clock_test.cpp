/*
 * Checks that a sleep on the real clock gives true when its time has run out and false when a
 * token cancels it, either before the sleep begins or while it is suspended.
 */
#include "core/runtime/clock.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/core/runtime/test_helpers.hpp"
#include "tests/support/run_on.hpp"

namespace {

using namespace std::chrono_literals;
using runtime_test::drain;
using runtime_test::spawn_future;
using testsupport::run_on;

TEST(RealClock, SleepEndsOnItsDeadlineOrOnCancellation) {
  core::PrivateRuntime runtime("horloge");
  auto ex = runtime.executor();
  core::Clock& clock = core::real_clock();
  EXPECT_TRUE(run_on(ex, clock.sleep_for(0ns)));
  EXPECT_TRUE(run_on(ex, clock.sleep_for(1ms)));

  core::CancellationToken cancelled;
  cancelled.cancel();
  // The token is cancelled beforehand, so the sleep has to end early; if the token were ignored,
  // this line would block for 24 hours.
  EXPECT_FALSE(run_on(ex, clock.sleep_for(24h, cancelled)));

  // The token argument may be a temporary that is gone before the sleep is awaited.
  core::CancellationToken token;
  auto long_sleep = spawn_future(ex, [&clock, token]() -> core::Task<bool> {
    auto sleep = clock.sleep_for(24h, core::CancellationToken(token));
    co_return co_await std::move(sleep);
  });
  drain(ex);
  EXPECT_EQ(long_sleep.wait_for(0s), std::future_status::timeout);
  token.cancel();
  EXPECT_FALSE(long_sleep.get());
}

}  // namespace
