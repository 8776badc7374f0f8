#include "src/splash/splash.hpp"

#include <spdlog/spdlog.h>

namespace app::splash {

namespace {

void check_gate(AppHandle& app, SplashState& state) {
  if (state.frontend_ready.load() && state.update_done.load()) switch_to_main_window(app, state);
}

}  // namespace

core::json::Json frontend_ready(AppHandle& app, SplashState& state) {
  mark_frontend_ready(app, state);
  return core::json::Json{{"success", true}};
}

void add_gate_bodies(GateBodies& bodies, std::shared_ptr<SplashState> state) {
  bodies.frontend_ready = [state](AppHandle& app) { return frontend_ready(app, *state); };
}

void mark_frontend_ready(AppHandle& app, SplashState& state) {
  state.frontend_ready.exchange(true);
  check_gate(app, state);
}

void mark_splash_update_done(AppHandle& app, SplashState& state) {
  state.update_done.exchange(true);
  check_gate(app, state);
}

void switch_to_main_window(AppHandle& app, SplashState& state) {
  // The one swap that decides which of the page, the watchdog and the fallback reveals the window.
  if (state.switched.exchange(true)) return;
  spdlog::info("bascule vers la fenetre principale");
  app.run_on_ui_thread([](AppHandle& ui) {
    if (auto main = ui.get_window(kMainWindow)) {
      (void)main->show();
      (void)main->focus();
    }
    // The launcher creates no such window; a page that did would get its fade-out and be closed.
    if (auto splash = ui.get_window(kSplashWindow)) {
      (void)emit_to(*splash, "splash-fade-out", core::json::OrderedJson());
      // A task of the application's own scope: the application outlives it.
      ui.tasks().spawn([&ui] { return close_splash_after_delay(ui, std::string(kSplashWindow), core::real_clock()); });
    }
  });
}

core::Task<void> splash_fallback_task(std::shared_ptr<AppHandle> app, std::shared_ptr<SplashState> state,
                                      core::Clock& clock, std::chrono::milliseconds delay) {
  co_await clock.sleep_for(delay);
  if (state->switched.load()) co_return;
  spdlog::warn("bascule forcee apres {}ms d ecran de demarrage", delay.count());
  switch_to_main_window(*app, *state);
}

core::Task<void> close_splash_after_delay(AppHandle& app, std::string label, core::Clock& clock,
                                          std::chrono::milliseconds delay) {
  co_await clock.sleep_for(delay);
  app.run_on_ui_thread([label = std::move(label)](AppHandle& ui) {
    if (auto window = ui.get_window(label)) (void)window->close();
  });
}

}  // namespace app::splash
