#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mc-launcher/download/engine.hpp"
#include "tests/mc-launcher/download/download_env.hpp"

namespace {

using mcl::DownloadTickerRules;
using mcl::LauncherEvent;
using testsupport::DownloadEnv;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

const TimePoint kStart = TimePoint(std::chrono::hours(24));

// Drives the rules the way the ticker does: one tick every 500 ms.
struct TickDriver {
  DownloadTickerRules rules;
  TimePoint now = kStart;
  std::uint64_t bytes = 0;
  std::size_t next_index = 0;
  std::size_t permits;

  TickDriver(std::uint64_t total, std::size_t count, std::size_t cap, std::size_t initial_permits)
      : rules(kStart, total, count, cap), permits(initial_permits) {}

  DownloadTickerRules::Tick tick(std::uint64_t new_bytes, std::chrono::milliseconds step = 500ms) {
    now += step;
    bytes += new_bytes;
    auto t = rules.on_tick(now, bytes, next_index, permits);
    permits += t.add_permits;
    return t;
  }
};

TEST(TickerRules, SpeedIsTheMeanOfTheLastFiveSamplesAndEtaFollows) {
  TickDriver d(/*total=*/100'000, 10, 10, 10);
  // 500 bytes in 0.5 s = 1000 B/s, then 2000, 3000, ...
  auto t = d.tick(500);
  EXPECT_TRUE(t.sampled);
  EXPECT_EQ(t.speed, 1000u);
  EXPECT_EQ(t.eta, (100'000u - 500u) / 1000u);
  EXPECT_EQ(d.tick(1000).speed, 1500u);
  EXPECT_EQ(d.tick(1500).speed, 2000u);
  EXPECT_EQ(d.tick(2000).speed, 2500u);
  EXPECT_EQ(d.tick(2500).speed, 3000u);
  t = d.tick(3000);  // the first sample (1000) leaves the window: mean of 2000..6000
  EXPECT_EQ(t.speed, 4000u);
  EXPECT_EQ(t.eta, (100'000u - d.bytes) / 4000u);
}

TEST(TickerRules, NoEtaWithoutSpeedAndZeroWhenPastTotal) {
  TickDriver d(/*total=*/100, 10, 10, 10);
  auto t = d.tick(0);
  EXPECT_TRUE(t.sampled);
  EXPECT_EQ(t.speed, 0u);
  EXPECT_FALSE(t.eta);
  t = d.tick(1000);  // unknown sizes: more bytes than the announced total
  EXPECT_GT(t.speed, 0u);
  EXPECT_EQ(t.eta, 0u);
}

TEST(TickerRules, TicksCloserThanATenthOfASecondAreIgnored) {
  TickDriver d(0, 10, 10, 10);
  EXPECT_TRUE(d.tick(500).sampled);
  auto late = d.tick(10'000, 50ms);  // a burst tick 50 ms after the sample
  EXPECT_FALSE(late.sampled);
  // The ignored tick moved neither the sample time nor the sample bytes: this sample spans 550 ms.
  auto t = d.tick(0, 500ms);
  EXPECT_TRUE(t.sampled);
  EXPECT_EQ(t.speed, (1000 + static_cast<std::uint64_t>(10'000 / 0.55)) / 2);
}

// Runs the rules through adjustment points where each point's mean speed is given.
std::vector<std::size_t> permits_after(std::vector<double> speeds_per_point, std::size_t cap, std::size_t initial,
                                       std::uint32_t* steady = nullptr) {
  DownloadTickerRules rules(kStart, 0, 100, cap);
  TimePoint now = kStart;
  std::uint64_t bytes = 0;
  std::size_t permits = initial;
  std::vector<std::size_t> out;
  for (double speed : speeds_per_point) {
    // Five samples at this speed, 500 ms apart: the fifth tick is 2.5 s after the previous adjustment point.
    for (int i = 0; i < 5; ++i) {
      now += 500ms;
      bytes += static_cast<std::uint64_t>(speed / 2);
      permits += rules.on_tick(now, bytes, 0, permits).add_permits;
    }
    out.push_back(permits);
  }
  if (steady) *steady = rules.steady_count();
  return out;
}

TEST(TickerRules, RisingThroughputWidensByTwoUpToTheCap) {
  std::vector<double> speeds;
  for (int k = 0; k < 11; ++k) speeds.push_back(std::round(1000 * std::pow(1.2, k) / 2) * 2);
  // The first adjustment point only records the speed.
  EXPECT_THAT(permits_after(speeds, 30, 15), ::testing::ElementsAre(15, 17, 19, 21, 23, 25, 27, 29, 30, 30, 30));
}

TEST(TickerRules, SteadyThroughputWidensByOneAtTheFourthSteadyPoint) {
  // +10 % exactly and -15 % exactly count as steady.
  EXPECT_THAT(permits_after({2000, 2200, 1870, 1870, 1870}, 30, 15), ::testing::ElementsAre(15, 15, 15, 15, 16));
  // A fall of more than 15 % restarts the count.
  EXPECT_THAT(permits_after({1000, 1000, 1000, 1000, 500, 500, 500, 500}, 30, 15),
              ::testing::ElementsAre(15, 15, 15, 15, 15, 15, 15, 15));
  std::uint32_t steady = 0;
  permits_after({1000, 1000, 1000, 800}, 30, 15, &steady);
  EXPECT_EQ(steady, 0u);
  // At the cap a rise only counts as steady, and nothing is added.
  EXPECT_THAT(permits_after({1000, 2000, 4000, 8000, 16000, 32000}, 3, 3), ::testing::Each(3u));
}

TEST(TickerRules, NoWideningOnceEveryItemIsClaimedOrWithOneItem) {
  DownloadTickerRules rules(kStart, 0, 100, 30);
  TimePoint now = kStart;
  std::uint64_t bytes = 0;
  double rate = 1000;
  for (int i = 0; i < 40; ++i) {
    now += 500ms;
    rate *= 1.1;
    bytes += static_cast<std::uint64_t>(rate);
    EXPECT_EQ(rules.on_tick(now, bytes, /*next_index=*/100, 15).add_permits, 0u);
  }
  auto one = permits_after({1000, 2000, 4000, 8000, 16000, 32000}, 1, 1);
  EXPECT_THAT(one, ::testing::Each(1u));
}

TEST(TickerRules, SaturatingConversion) {
  EXPECT_EQ(mcl::saturating_u64(-1.0), 0u);
  EXPECT_EQ(mcl::saturating_u64(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(mcl::saturating_u64(12.9), 12u);
  EXPECT_EQ(mcl::saturating_u64(1e30), std::numeric_limits<std::uint64_t>::max());
}

// The ticker task itself, on the fake clock: events every half second, permits added to the semaphore,
// nothing after it is stopped.
TEST(DownloadTicker, SamplesOnTheClockAndStopsAtOnce) {
  DownloadEnv env;
  auto d = env.downloader();
  std::vector<mcl::DownloadItem> items(100);
  std::vector<mcl::BatchLane> lanes{mcl::BatchLane{env.runtime.executor(), mcl::new_default_client(env.runtime.executor())}};
  auto state = std::make_shared<mcl::BatchState>(env.runtime.executor(), std::move(items), /*total=*/1'000'000,
                                                 30, 15, std::move(lanes), d);
  // The semaphore's permits are all "in use" so added ones show up as available.
  std::vector<core::AsyncSemaphore::Permit> held;
  for (int i = 0; i < 15; ++i) held.push_back(env.spawn(state->semaphore.acquire()).get());

  core::CancellationToken ended;
  asio::co_spawn(env.runtime.executor(), mcl::run_download_ticker(state), [ended](std::exception_ptr) { ended.cancel(); });
  ASSERT_TRUE(env.clock.wait_for_sleepers(1));
  env.clock.advance(499ms);
  EXPECT_TRUE(env.events().empty());  // the first sample comes a full period after the start

  std::uint64_t rate = 1000;
  for (int i = 0; i < 15; ++i) {
    if (i > 0 && i % 5 == 0) rate = rate * 3 / 2;
    state->downloaded += rate / 2;
    env.clock.advance(i == 0 ? 1ms : 500ms);
    ASSERT_TRUE(env.wait_count<LauncherEvent::Speed>(static_cast<std::size_t>(i + 1)));
    ASSERT_TRUE(env.clock.wait_for_sleepers(1));
  }
  const auto speeds = env.events_of<LauncherEvent::Speed>();
  EXPECT_EQ(speeds.front().bytes_per_second, 1000u);
  EXPECT_EQ(env.events_of<LauncherEvent::Eta>().front().seconds, (1'000'000u - 500u) / 1000u);
  // Two adjustment points with a 50 % rise each: the first one only recorded the speed.
  EXPECT_EQ(state->permit_count.load(), 19u);
  EXPECT_EQ(state->semaphore.available(), state->permit_count.load() - 15);

  state->stop.cancel();
  ASSERT_TRUE(testsupport::eventually([&] { return ended.is_cancelled(); }));
  const std::size_t count = env.events().size();
  env.clock.advance(5s);
  EXPECT_EQ(env.events().size(), count);
}

}  // namespace
