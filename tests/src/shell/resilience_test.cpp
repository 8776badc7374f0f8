// The start-up watchdog and the purge of the web view's data after a version change.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "src/resilience/resilience.hpp"
#include "src/splash/splash.hpp"
#include "src/store/operations.hpp"
#include "tests/src/shell/fake_desktop.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testsupport::FakeDesktopApp;

// The fake window records an action as one line of text, so a navigation is compared whole,
// address included.
constexpr const char* kOffline = "navigate app://localhost/offline.html";

struct WatchdogCase {
  const char* name;
  std::shared_ptr<app::SplashState> state;
  bool ready_at_14s;
  // What the main window records after the 14 s mark; anything recorded earlier is cut off before
  // the comparison.
  std::vector<std::string> main_actions;
  bool warns;
};

// Each case runs the watchdog on a fake clock stopped at 14 s, one second short of its limit, and
// then at 15 s. A hidden start that never reports still gets the offline page but neither "show"
// nor "focus", so the window stays out of sight.
TEST(StartupWatchdog, LoadsTheOfflinePageAndRevealsOnlyWhenThePageNeverReported) {
  const WatchdogCase cases[] = {
      {"never ready", app::SplashState::normal_start(), false, {kOffline, "show", "focus"}, true},
      {"ready at 14 s", app::SplashState::normal_start(), true, {}, false},
      {"hidden start", app::SplashState::hidden_start(), false, {kOffline}, true},
  };
  core::PrivateRuntime runtime("watchdog-test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeDesktopApp>();
    auto main = fake->add_window("main");
    testsupport::LogCapture logs;
    testsupport::FakeClock clock;
    auto done = asio::co_spawn(runtime.executor(), app::resilience::startup_watchdog_task(fake, c.state, clock),
                               asio::use_future);
    // The task runs on the runtime's executor, not in this thread. Time may move once it sleeps: a
    // wait begun after the jump could outlast both advances and leave done.get() blocked.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(14s);
    if (c.ready_at_14s) app::splash::frontend_ready(*fake, *c.state);
    // frontend_ready may act on the window itself. Counting here keeps those actions out of the
    // result, so the empty list for "ready at 14 s" means that the watchdog added nothing.
    const auto before = main->actions().size();
    clock.advance(1s);
    // Waits for the task to end, so the actions and logs are complete when read, and rethrows an
    // exception that escaped it.
    done.get();
    auto actions = main->actions();
    actions.erase(actions.begin(), actions.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(actions, c.main_actions);
    const bool warned = logs.contains("frontend non charge apres 15000ms -> page hors-ligne");
    EXPECT_EQ(warned, c.warns);
  }
}

// Runs the purge against a fake window and a store in a temporary directory. The version kept
// under kLastCacheClearKey decides whether a purge happens, so the tests set it to choose the
// case.
struct PurgeTest : ::testing::Test {
  void SetUp() override {
    platform::ProtectKey key{};
    store = std::make_shared<app::StoreState>(
        app::store::store_load(dir.path() / "ambervale.json", platform::make_fixed_key_data_protector(key)));
  }
  void purge(bool renavigate) {
    app::resilience::purge_webview_cache_on_upgrade(*fake, *store, resilience, main, renavigate);
  }
  std::optional<std::string> stored() {
    auto guard = core::lock_or_recover(*store);
    return app::store::get_config_value(*guard, app::resilience::kLastCacheClearKey);
  }
  void store_version(const std::string& v) {
    auto guard = core::lock_or_recover(*store);
    app::store::set_config_value(*guard, app::resilience::kLastCacheClearKey, v, std::nullopt);
  }

  testsupport::TempDir dir;
  // Must stay above `main`, whose initialiser adds a window to it.
  std::shared_ptr<FakeDesktopApp> fake = std::make_shared<FakeDesktopApp>();
  std::shared_ptr<testsupport::FakeWindow> main = fake->add_window("main");
  std::shared_ptr<app::StoreState> store;
  app::ResilienceState resilience{"https://front.example/"};
  testsupport::LogCapture logs;
};

TEST_F(PurgeTest, AFreshInstallAndAVersionChangePurgeOnceAndRecordTheVersion) {
  // The first pass finds no version, as on a fresh install. The second overwrites the 1.0.17 just
  // recorded with 1.0.16, which makes it an upgrade.
  for (const std::optional<std::string>& before : {std::optional<std::string>(), std::optional<std::string>("1.0.16")}) {
    if (before) store_version(*before);
    main->clear_outcome = {};
    purge(false);
    EXPECT_EQ(stored(), "1.0.17");
  }
  EXPECT_THAT(main->actions(), ElementsAre("clear", "clear"));
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"cache webview purge (nouvelle version 1.0.17)",
                                                       "cache webview purge (nouvelle version 1.0.17)"}));
  {
    // The block gives the lock back before the next purge, which is handed the same store.
    auto guard = core::lock_or_recover(*store);
    const auto& entry = guard->data.appConfig.at("last_cache_clear_version");
    EXPECT_EQ(entry.description, "Version du dernier nettoyage du cache webview");
  }

  // The same version again: nothing is purged and nothing written.
  purge(false);
  EXPECT_EQ(main->actions().size(), 2u);
}

TEST_F(PurgeTest, AFailedPurgeIsLoggedAndStillRecorded) {
  main->clear_outcome = testsupport::window_refusal("disk full");
  purge(true);
  // Recording despite the failure means the next start at 1.0.17 finds its own version and does
  // not try again.
  EXPECT_EQ(stored(), "1.0.17");
  EXPECT_THAT(logs.messages(), ElementsAre("purge cache webview echouee (best-effort): disk full"));
  EXPECT_THAT(main->actions(), ElementsAre("clear"));  // no navigation after a failure
}

TEST_F(PurgeTest, RenavigationGoesToTheFrontEndOrToTheOfflinePage) {
  purge(true);
  EXPECT_THAT(main->actions(), ElementsAre("clear", "navigate https://front.example/"));

  auto other = std::make_shared<FakeDesktopApp>();
  auto window = other->add_window("main");
  const app::ResilienceState not_an_address{"not an address"};
  // The first half left 1.0.17 in this shared store; without an older version the second call
  // would purge nothing and never reach the navigation.
  store_version("1.0.0");
  app::resilience::purge_webview_cache_on_upgrade(*other, *store, not_an_address, window, true);
  EXPECT_THAT(window->actions(), ElementsAre("clear", kOffline));
}

}  // namespace
