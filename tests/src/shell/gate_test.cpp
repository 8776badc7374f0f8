// The start-up gate: one reveal per run, whoever asks first; the fallback; "--hidden" starts.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "src/splash/splash.hpp"
#include "tests/src/shell/eventually.hpp"
#include "tests/src/shell/fake_desktop.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testsupport::FakeDesktopApp;

// Compared as a whole message by switches(), so its count is the number of reveals that were
// logged.
constexpr const char* kSwitchLine = "bascule vers la fenetre principale";

struct GateTest : ::testing::Test {
  std::shared_ptr<FakeDesktopApp> app = std::make_shared<FakeDesktopApp>();
  // Must stay declared after app, since members are initialised in order and this one calls
  // add_window() on it.
  std::shared_ptr<testsupport::FakeWindow> main = app->add_window("main");
  testsupport::LogCapture logs;

  // Keeps the state in the fixture and also returns it, for tests that prefer a local name.
  std::shared_ptr<app::SplashState> manage(std::shared_ptr<app::SplashState> made) {
    state = made;
    return made;
  }
  std::shared_ptr<app::SplashState> state;
  long switches() const {
    auto m = logs.messages();
    return std::count(m.begin(), m.end(), kSwitchLine);
  }
};

// The second call gets the same success answer as the first, although it reveals nothing: a page
// may report again without seeing an error.
TEST_F(GateTest, ThePageReportingReadyTwiceRevealsTheWindowOnce) {
  manage(app::SplashState::normal_start());
  EXPECT_EQ(app::splash::frontend_ready(*app, *state), core::json::Json({{"success", true}}));
  EXPECT_EQ(app::splash::frontend_ready(*app, *state), core::json::Json({{"success", true}}));
  EXPECT_EQ(switches(), 1);
  EXPECT_THAT(main->actions(), ElementsAre("show", "focus"));
}

TEST_F(GateTest, TheGateAlsoWaitsForTheUpdateStepAndNeverRevealsTwice) {
  // With all three flags false, the page's report alone is not enough; the update step must be
  // marked too. A state from normal_start() needs only the report.
  auto state = manage(std::make_shared<app::SplashState>(false, false, false));
  app::splash::mark_frontend_ready(*app, *state);
  EXPECT_TRUE(main->actions().empty());
  app::splash::mark_splash_update_done(*app, *state);
  EXPECT_THAT(main->actions(), ElementsAre("show", "focus"));
  app::splash::mark_splash_update_done(*app, *state);
  // Even a direct switch, which does not wait for either mark, must do nothing once the window has
  // been revealed.
  app::splash::switch_to_main_window(*app, *state);
  EXPECT_EQ(switches(), 1);
  EXPECT_EQ(main->actions().size(), 2u);
  EXPECT_TRUE(state->switched.load());
}

TEST_F(GateTest, AHiddenStartIsNeverRevealedByTheGateButTheFlagsStillMove) {
  auto state = manage(app::SplashState::hidden_start());
  app::splash::mark_frontend_ready(*app, *state);
  app::splash::mark_splash_update_done(*app, *state);
  // The hidden start also holds against a direct switch, not only against the two marks.
  app::splash::switch_to_main_window(*app, *state);
  EXPECT_TRUE(state->frontend_ready.load());
  EXPECT_TRUE(main->actions().empty());
  EXPECT_EQ(switches(), 0);
}

TEST_F(GateTest, ASplashWindowIsToldToFadeOutAndIsClosed) {
  manage(app::SplashState::normal_start());
  auto splash = app->add_window("splash");
  app::splash::switch_to_main_window(*app, *state);
  // The close comes from a task on the shared runtime, 250 ms later.
  ASSERT_TRUE(testsupport::eventually([&] { return splash->actions().size() >= 2; }));
  // The order matters: the page is told to fade before its window is closed. The "null" is the
  // event's payload.
  EXPECT_THAT(splash->actions(), ElementsAre("emit splash-fade-out null", "close"));
}

// The fallback, by the state it finds when its delay is over.
TEST_F(GateTest, TheFallbackRevealsOnlyAWindowNothingRevealedYet) {
  struct Case {
    std::shared_ptr<app::SplashState> state;
    bool reveals;
  };
  const Case cases[] = {
      {app::SplashState::normal_start(), true},
      {std::make_shared<app::SplashState>(true, true, true), false},  // the page was first
      {app::SplashState::hidden_start(), false},
  };
  // The task runs on this runtime's thread, while the test thread moves the fake clock and watches
  // the future.
  core::PrivateRuntime runtime("gate-test");
  for (const auto& c : cases) {
    // A new app, window and log for each case, so one case's reveal cannot be counted in the next.
    auto fresh = std::make_shared<FakeDesktopApp>();
    auto window = fresh->add_window("main");
    testsupport::LogCapture local_logs;
    testsupport::FakeClock clock;
    auto done = asio::co_spawn(runtime.executor(), app::splash::splash_fallback_task(fresh, c.state, clock),
                               asio::use_future);
    // The clock may move only once the task is asleep; a step taken earlier could pass before its
    // deadline is set, and the task would then wait too long.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(19999ms);
    // 19999 ms is one short of the 20000 ms delay, so the future must still be pending after 50 ms
    // of real time. The next step of 1 ms reaches the deadline.
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    clock.advance(1ms);
    // Waits for the task to end and rethrows what it threw, so the checks below see its final
    // effects.
    done.get();
    if (c.reveals) {
      EXPECT_THAT(local_logs.messages(),
                  ElementsAre("bascule forcee apres 20000ms d ecran de demarrage", kSwitchLine));
      EXPECT_THAT(window->actions(), ElementsAre("show", "focus"));
    } else {
      EXPECT_TRUE(local_logs.messages().empty());
      EXPECT_TRUE(window->actions().empty());
    }
  }
}

}  // namespace
