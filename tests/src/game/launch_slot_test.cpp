// The launch slot: one launch at a time, stopping the running one when the application quits or the launch
// failed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <barrier>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/game/launch_slot.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace app::game {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Exercises the slot that lets one launch run at a time. Claims race for it from several threads
// and give it back by release, replacement or destruction, while a handle stored in the slot lets
// a quit or a failed launch stop what is running. Launch pairs such a handle with the receiving
// end of its event channel, so a test can read both the cancelled tokens and the log lines sent.
// The last test waits on cancellation tokens against a fake clock, so its fifteen seconds do not
// really pass.
struct Launch {
  // The sender goes into the handle and the receiver stays here, so lines() sees what is sent
  // through the handle or a copy of it.
  Launch() {
    auto [s, r] = core::make_channel<mcl::LauncherEvent>();
    handle = mcl::LaunchHandle{{}, {}, std::move(s), nullptr};
    receiver = std::move(r);
  }
  // Drains the channel without blocking and discards events that are not log lines. A second call
  // returns only what came in since the first.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    while (auto e = receiver.try_recv()) {
      if (const auto* log = e->get_if<mcl::LauncherEvent::Log>()) out.push_back(log->line);
    }
    return out;
  }
  mcl::LaunchHandle handle;
  mcl::EventReceiver receiver;
};

TEST(LaunchSlot, OfSixteenTakersExactlyOneWins) {
  // A race may turn out right by chance, so the contest is repeated on a fresh slot.
  for (int round = 0; round < 20; ++round) {
    auto slot = std::make_shared<GameProcState>();
    // Holds the threads until all 16 have arrived, so that their claims overlap as much as
    // possible.
    std::barrier start(16);
    // Sized before the threads start: each one writes its own element, so the vector needs no lock
    // and must not grow.
    std::vector<std::optional<LaunchSlotClaim>> claims(16);
    std::vector<std::thread> takers;
    for (int i = 0; i < 16; ++i) {
      takers.emplace_back([&, i] {
        start.arrive_and_wait();
        claims[i] = claim_launch_slot(slot);
      });
    }
    // The claims may be read only once the writers have ended.
    for (auto& t : takers) t.join();
    ASSERT_EQ(std::count_if(claims.begin(), claims.end(), [](const auto& c) { return c.has_value(); }), 1);
    EXPECT_FALSE(claim_launch_slot(slot));
    claims.clear();  // the winner's claim goes: the slot is free
    EXPECT_TRUE(claim_launch_slot(slot));
  }
}

// A claim frees the slot once: a late second release of an earlier claim never frees a later one.
TEST(LaunchSlot, OnlyItsOwnClaimFreesTheSlot) {
  auto slot = std::make_shared<GameProcState>();
  std::optional<LaunchSlotClaim> first = claim_launch_slot(slot);
  ASSERT_TRUE(first);
  first->release();
  std::optional<LaunchSlotClaim> second = claim_launch_slot(slot);
  ASSERT_TRUE(second);
  first->release();
  // The claim was already released, so moving it carries nothing that could free the second
  // launch's slot.
  LaunchSlotClaim moved = std::move(*first);
  moved.release();
  first.reset();
  EXPECT_TRUE(slot->busy);
  EXPECT_FALSE(claim_launch_slot(slot)) << "the second launch still holds the slot";
  LaunchSlotClaim taken = std::move(*second);
  second.reset();
  EXPECT_TRUE(slot->busy) << "a moved-from claim frees nothing";
  // Assignment lets go of the claim held so far before taking the empty one.
  taken = LaunchSlotClaim();
  EXPECT_FALSE(slot->busy) << "a claim replaced by another is freed";
}

TEST(LaunchSlot, QuittingKillsTheRunningGameOnce) {
  testsupport::LogCapture logs;
  GameProcState slot;
  quit_active_launch(slot);
  EXPECT_THAT(logs.messages(), IsEmpty()) << "nothing to stop";

  Launch launch;
  slot.busy = true;  // as a claim would
  // The handle stays in use here too; the checks on launch.handle below rely on copies sharing
  // their tokens.
  store_launch_handle(slot, launch.handle);
  quit_active_launch(slot);
  // Repeating the quit sends no second event and writes no second log line.
  quit_active_launch(slot);
  EXPECT_TRUE(launch.handle.kill.is_cancelled());
  EXPECT_FALSE(launch.handle.abort.is_cancelled());
  EXPECT_THAT(launch.lines(), ElementsAre("Minecraft kill"));
  EXPECT_THAT(logs.messages(), ElementsAre("[game] quit : arret du launch actif (kill JVM)"));
  EXPECT_TRUE(slot.busy) << "the process is about to exit";
}

TEST(LaunchSlot, ReleasingAbortsTheStoredLaunchAndFreesTheSlot) {
  Launch first, second;
  auto slot = std::make_shared<GameProcState>();
  std::optional<LaunchSlotClaim> claim = claim_launch_slot(slot);
  ASSERT_TRUE(claim);
  store_launch_handle(*slot, first.handle);
  store_launch_handle(*slot, second.handle);
  EXPECT_FALSE(first.handle.abort.is_cancelled()) << "a replaced handle is dropped, not stopped";
  // Stops the stored launch through its abort token, not the kill token used on quitting, and then
  // frees the slot through the claim.
  release_launch_slot(*slot, *claim);
  EXPECT_TRUE(second.handle.abort.is_cancelled());
  EXPECT_THAT(second.lines(), ElementsAre("Launch aborted"));
  EXPECT_FALSE(slot->busy);

  claim = claim_launch_slot(slot);
  ASSERT_TRUE(claim);
  release_launch_slot(*slot, *claim);  // nothing stored: nothing aborted
  EXPECT_FALSE(slot->busy);
  EXPECT_THAT(first.lines(), IsEmpty());
}

TEST(LaunchSlot, WaitingForLaunchThreadsEndsWithThemOrAtItsLimit) {
  // The clock is passed by reference into the coroutine, so each future must be finished before
  // the clock goes away.
  auto wait = [](std::vector<core::CancellationToken> ended, testsupport::FakeClock& clock) {
    return asio::co_spawn(core::shared_runtime().executor(),
                          wait_launches_ended(std::move(ended), clock, std::chrono::seconds(15)), asio::use_future);
  };
  testsupport::FakeClock clock;
  core::CancellationToken a, b;
  auto both = wait({a, b}, clock);
  // Makes sure the wait has really begun, so the cancellations arrive during it and not before.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  a.cancel();
  b.cancel();
  EXPECT_TRUE(both.get()) << "both ended within the wait";
  EXPECT_TRUE(wait({}, clock).get()) << "nothing to wait for";
  EXPECT_TRUE(wait({a}, clock).get()) << "already ended";

  core::CancellationToken stuck;
  // One token has already ended; the other alone keeps the wait going to its limit.
  auto late = wait({a, stuck}, clock);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(15));
  EXPECT_FALSE(late.get()) << "one launch thread still runs at the end of the wait";
}

}  // namespace
}  // namespace app::game
