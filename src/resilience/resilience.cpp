/*
 * Covers two moments when the web view may hold the wrong content: a front end that stays silent
 * after start-up, and stored data left by another application version. The watchdog is a coroutine
 * that sleeps, looks at the gate's ready flag and hands its window work to the UI thread. The
 * purge compares the version in the store with the running one, clears the web view and then goes
 * through one common ending, whether the clearing succeeded, failed or timed out.
 */
#include "src/resilience/resilience.hpp"

#include <future>

#include <spdlog/spdlog.h>

#include "platform/shell/url.hpp"
#include "src/shell/local_pages.hpp"
#include "src/splash/splash.hpp"
#include "src/store/operations.hpp"

namespace app::resilience {

namespace {

using Outcome = WindowResult<>;

// The store is locked for this read alone and again in record_version, so the lock is not held
// while the web view clears its data.
std::optional<std::string> stored_version(StoreState& store) {
  auto guard = core::lock_or_recover(store);
  return store::get_config_value(*guard, kLastCacheClearKey);
}

void record_version(StoreState& store, const std::string& version) {
  auto guard = core::lock_or_recover(store);
  store::set_config_value(*guard, kLastCacheClearKey, version, std::string(kLastCacheClearDescription));
}

// Loads the front-end address again after a purge (UI thread).
void renavigate_now(AppHandle& app, const ResilienceState& resilience, Window& window) {
  std::string target;
  if (platform::shell::is_absolute_url(resilience.frontend_url)) {
    target = resilience.frontend_url;
  } else {
    target = app.local_url(shell::kOfflinePagePath);
  }
  // The local address is checked as well, so a window is not sent to an address that cannot be
  // loaded.
  if (!platform::shell::is_absolute_url(target)) {
    spdlog::warn("aucune URL de renavigation apres purge");
    return;
  }
  if (auto navigated = window.navigate(target); !navigated) {
    spdlog::warn("renavigation apres purge echouee: {}", navigated.error().message);
  }
}

}  // namespace

core::Task<void> startup_watchdog_task(std::shared_ptr<AppHandle> app, std::shared_ptr<SplashState> gate,
                                       core::Clock& clock, std::chrono::milliseconds delay) {
  co_await clock.sleep_for(delay);
  // A page that reported ready during the delay ends the task here, with no log line and no window
  // touched.
  if (gate->frontend_ready.load()) co_return;
  spdlog::warn("frontend non charge apres {}ms -> page hors-ligne", delay.count());
  // The lambda shares ownership of the gate, which therefore outlives this coroutine if the UI
  // thread runs the work later.
  app->run_on_ui_thread([gate](AppHandle& ui) {
    if (auto main = ui.get_window(splash::kMainWindow)) {
      if (auto navigated = main->navigate(ui.local_url(shell::kOfflinePagePath)); !navigated) {
        spdlog::error("navigation vers page hors-ligne echouee: {}", navigated.error().message);
      }
    }
    // Runs even when the main window is missing or the navigation failed, so a failed load does
    // not leave the start-up gate closed.
    splash::switch_to_main_window(ui, *gate);
  });
}

void purge_webview_cache_on_upgrade(AppHandle& app, StoreState& store, const ResilienceState& resilience,
                                    std::shared_ptr<Window> window, bool renavigate, std::function<void()> done) {
  const std::string version = app.version();
  // A test for equality, not for order: going back to an older version purges too, and so does a
  // store with no recorded version.
  if (stored_version(store) == version) {
    if (done) done();
    return;
  }

  // What follows the clearing, whichever way it ended. The application, the store and the resilience state
  // outlive the web view that calls back.
  auto after = [&app, &store, &resilience, window, renavigate, version, done](const Outcome& outcome, bool on_ui) {
    if (outcome) {
      spdlog::info("cache webview purge (nouvelle version {})", version);
      if (renavigate && window) {
        if (on_ui) {
          renavigate_now(app, resilience, *window);
        } else {
          app.run_on_ui_thread([&resilience, window](AppHandle& ui) { renavigate_now(ui, resilience, *window); });
        }
      }
    } else {
      spdlog::warn("purge cache webview echouee (best-effort): {}", outcome.error().message);
    }
    // Recorded after a failure too, so a purge that fails is not tried again at each start of the
    // same version. It comes before done, whose caller may count on the record.
    record_version(store, version);
    if (done) done();
  };

  if (!window) {
    // A missing window counts as a failed clearing: it is logged, the version is recorded and done
    // still runs.
    after(std::unexpected(WindowError{WindowErrorKind::Closed, "pas de fenetre"}), app.on_ui_thread());
    return;
  }

  if (app.on_ui_thread()) {
    // The UI thread cannot wait for itself: finish when the web view reports back.
    window->clear_browsing_data([after](Outcome outcome) { after(outcome, true); });
    return;
  }

  // Shared with the callback because the web view may answer after the wait below has given up;
  // the promise must still exist then.
  auto cleared = std::make_shared<std::promise<Outcome>>();
  auto future = cleared->get_future();
  window->clear_browsing_data([cleared](Outcome outcome) { cleared->set_value(std::move(outcome)); });
  // This error stands unless the answer comes within kPurgeWaitLimit. A later answer is dropped
  // and starts no navigation.
  Outcome outcome = std::unexpected(WindowError{WindowErrorKind::Refused, "le web view n'a pas repondu"});
  if (future.wait_for(kPurgeWaitLimit) == std::future_status::ready) outcome = future.get();
  after(outcome, false);
}

}  // namespace app::resilience
