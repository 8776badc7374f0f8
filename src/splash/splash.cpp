#include "src/splash/splash.hpp"

#include <spdlog/spdlog.h>

namespace app::splash {

namespace {

void check_gate(AppHandle& app, const SplashState& state) {
  if (state.frontend_ready.load() && state.update_done.load()) switch_to_main_window(app);
}

}  // namespace

core::json::Json frontend_ready(AppHandle& app) {
  mark_frontend_ready(app);
  return core::json::Json{{"success", true}};
}

void mark_frontend_ready(AppHandle& app) {
  auto state = app.states().get<SplashState>();
  if (!state) return;
  state->frontend_ready.exchange(true);
  check_gate(app, *state);
}

void mark_splash_update_done(AppHandle& app) {
  auto state = app.states().get<SplashState>();
  if (!state) return;
  state->update_done.exchange(true);
  check_gate(app, *state);
}

void switch_to_main_window(AppHandle& app) {
  auto state = app.states().get<SplashState>();
  if (!state) return;
  // The one swap that decides which of the page, the watchdog and the fallback reveals the window.
  if (state->switched.exchange(true)) return;
  spdlog::info("bascule vers la fenetre principale");
  AppHandle* handle = &app;
  app.run_on_ui_thread([handle] {
    if (auto main = handle->get_window(kMainWindow)) {
      (void)main->show();
      (void)main->set_focus();
    }
    // The launcher creates no such window; a page that did would get its fade-out and be closed.
    if (auto splash = handle->get_window(kSplashWindow)) {
      (void)splash->emit("splash-fade-out", core::json::OrderedJson());
      handle->tasks().spawn([handle] {
        return close_splash_after_delay(*handle, std::string(kSplashWindow), core::real_clock());
      });
    }
  });
}

core::Task<void> splash_fallback_task(std::shared_ptr<AppHandle> app, core::Clock& clock,
                                      std::chrono::milliseconds delay) {
  co_await clock.sleep_for(delay);
  auto state = app->states().get<SplashState>();
  if (!state || state->switched.load()) co_return;
  spdlog::warn("bascule forcee apres {}ms d ecran de demarrage", delay.count());
  switch_to_main_window(*app);
}

core::Task<void> close_splash_after_delay(AppHandle& app, std::string label, core::Clock& clock,
                                          std::chrono::milliseconds delay) {
  co_await clock.sleep_for(delay);
  AppHandle* handle = &app;
  app.run_on_ui_thread([handle, label = std::move(label)] {
    if (auto window = handle->get_window(label)) (void)window->close();
  });
}

}  // namespace app::splash
