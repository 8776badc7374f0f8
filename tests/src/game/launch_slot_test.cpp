// The launch slot: one launch at a time, stopping the running one when the application quits or the launch
// failed.

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/game/launch_slot.hpp"
#include "tests/support/log_capture.hpp"

namespace app::game {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Launch {
  Launch() {
    auto [s, r] = core::make_channel<mcl::LauncherEvent>();
    handle = mcl::LaunchHandle{{}, {}, std::move(s), nullptr};
    receiver = std::move(r);
  }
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
  for (int round = 0; round < 20; ++round) {
    GameProcState slot;
    std::atomic<int> won{0};
    std::barrier start(16);
    std::vector<std::thread> takers;
    for (int i = 0; i < 16; ++i) {
      takers.emplace_back([&] {
        start.arrive_and_wait();
        if (take_launch_slot(slot)) ++won;
      });
    }
    for (auto& t : takers) t.join();
    ASSERT_EQ(won.load(), 1);
    EXPECT_FALSE(take_launch_slot(slot));
    free_launch_slot(slot);
    EXPECT_TRUE(take_launch_slot(slot));
  }
}

TEST(LaunchSlot, QuittingKillsTheRunningGameOnce) {
  testsupport::LogCapture logs;
  GameProcState slot;
  quit_active_launch(slot);
  EXPECT_THAT(logs.messages(), IsEmpty()) << "nothing to stop";

  Launch launch;
  slot.busy = true;
  store_launch_handle(slot, launch.handle);
  quit_active_launch(slot);
  quit_active_launch(slot);
  EXPECT_TRUE(launch.handle.kill.is_cancelled());
  EXPECT_FALSE(launch.handle.abort.is_cancelled());
  EXPECT_THAT(launch.lines(), ElementsAre("Minecraft kill"));
  EXPECT_THAT(logs.messages(), ElementsAre("[game] quit : arret du launch actif (kill JVM)"));
  EXPECT_TRUE(slot.busy) << "the process is about to exit";
}

TEST(LaunchSlot, ReleasingAbortsTheStoredLaunchAndFreesTheSlot) {
  Launch first, second;
  GameProcState slot;
  slot.busy = true;
  store_launch_handle(slot, first.handle);
  store_launch_handle(slot, second.handle);
  EXPECT_FALSE(first.handle.abort.is_cancelled()) << "a replaced handle is dropped, not stopped";
  release_launch_slot(slot);
  EXPECT_TRUE(second.handle.abort.is_cancelled());
  EXPECT_THAT(second.lines(), ElementsAre("Launch aborted"));
  EXPECT_FALSE(slot.busy);

  slot.busy = true;
  release_launch_slot(slot);  // nothing stored: nothing aborted
  EXPECT_FALSE(slot.busy);
  EXPECT_THAT(first.lines(), IsEmpty());
}

}  // namespace
}  // namespace app::game
