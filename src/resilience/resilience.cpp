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

std::optional<std::string> stored_version(AppHandle& app) {
  auto store = app.states().get<StoreState>();
  if (!store) return std::nullopt;
  auto guard = core::lock_or_recover(*store);
  return store::get_config_value(*guard, kLastCacheClearKey);
}

void record_version(AppHandle& app, const std::string& version) {
  auto store = app.states().get<StoreState>();
  if (!store) return;
  auto guard = core::lock_or_recover(*store);
  store::set_config_value(*guard, kLastCacheClearKey, version, std::string(kLastCacheClearDescription));
}


// Loads the front-end address again after a purge (UI thread).
void renavigate_now(AppHandle& app, Window& window) {
  std::string target;
  if (auto state = app.states().get<ResilienceState>(); state && platform::shell::is_absolute_url(state->frontend_url)) {
    target = state->frontend_url;
  } else {
    target = app.local_url(shell::kOfflinePagePath);
  }
  if (!platform::shell::is_absolute_url(target)) {
    spdlog::warn("aucune URL de renavigation apres purge");
    return;
  }
  if (auto navigated = window.navigate(target); !navigated) {
    spdlog::warn("renavigation apres purge echouee: {}", navigated.error().message);
  }
}

}  // namespace

core::Task<void> startup_watchdog_task(std::shared_ptr<AppHandle> app, core::Clock& clock,
                                       std::chrono::milliseconds delay) {
  co_await clock.sleep_for(delay);
  auto state = app->states().get<SplashState>();
  if (state && state->frontend_ready.load()) co_return;
  spdlog::warn("frontend non charge apres {}ms -> page hors-ligne", delay.count());
  app->run_on_ui_thread([](AppHandle& ui) {
    if (auto main = ui.get_window(splash::kMainWindow)) {
      if (auto navigated = main->navigate(ui.local_url(shell::kOfflinePagePath)); !navigated) {
        spdlog::error("navigation vers page hors-ligne echouee: {}", navigated.error().message);
      }
    }
    splash::switch_to_main_window(ui);
  });
}

void purge_webview_cache_on_upgrade(AppHandle& app, std::shared_ptr<Window> window, bool renavigate) {
  const std::string version = app.version();
  if (stored_version(app) == version) return;

  // What follows the clearing, whichever way it ended.
  auto after = [&app, window, renavigate, version](const Outcome& outcome, bool on_ui) {
    if (outcome) {
      spdlog::info("cache webview purge (nouvelle version {})", version);
      if (renavigate && window) {
        if (on_ui) {
          renavigate_now(app, *window);
        } else {
          app.run_on_ui_thread([window](AppHandle& ui) { renavigate_now(ui, *window); });
        }
      }
    } else {
      spdlog::warn("purge cache webview echouee (best-effort): {}", outcome.error().message);
    }
    record_version(app, version);
  };

  if (!window) {
    after(std::unexpected(WindowError{WindowErrorKind::Closed, "pas de fenetre"}), app.on_ui_thread());
    return;
  }

  if (app.on_ui_thread()) {
    // The UI thread cannot wait for itself: finish when the web view reports back.
    window->clear_browsing_data([after](Outcome outcome) { after(outcome, true); });
    return;
  }

  auto done = std::make_shared<std::promise<Outcome>>();
  auto future = done->get_future();
  window->clear_browsing_data([done](Outcome outcome) { done->set_value(std::move(outcome)); });
  Outcome outcome = std::unexpected(WindowError{WindowErrorKind::Refused, "le web view n'a pas repondu"});
  if (future.wait_for(kPurgeWaitLimit) == std::future_status::ready) outcome = future.get();
  after(outcome, false);
}

}  // namespace app::resilience
