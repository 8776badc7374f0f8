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

void add_gate_bodies(GateBodies& bodies) {
  bodies.frontend_ready = [](AppHandle& app) { return frontend_ready(app); };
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
  app.run_on_ui_thread([label = std::move(label)](AppHandle& ui) {
    if (auto window = ui.get_window(label)) (void)window->close();
  });
}

}  // namespace app::splash
