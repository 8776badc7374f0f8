/*
 * Reacts to what the platform shell reports about the main window and to a second launch of the
 * program, both on the UI thread. Resizes and theme changes are passed on to the page as events, a
 * theme change also renews the icons, and a close request is left to the start-up seam when one is
 * set.
 */
#include <spdlog/spdlog.h>

#include "platform/shell/ui_queue.hpp"
#include "src/program/run.hpp"
#include "src/tray/tray.hpp"

namespace app {

void emit_maximized_changed(AppHandle& app, Window& window) {
  auto maximized = window.is_maximized();
  // Without a readable state no event goes out, rather than one with a guessed value.
  if (!maximized) return;
  (void)app.emit("window-maximized-changed", core::json::OrderedJson(*maximized));
}

void apply_icons(AppHandle& app, Theme theme, const StartupSeams& seams) {
  // Stays empty when there is no seam. The lambda refers to app and seams, so both must outlive
  // its use.
  icons::TrayIconSetter tray;
  if (seams.set_tray_icon) {
    tray = [&app, &seams](const RgbaImage& image) { return seams.set_tray_icon(app, image); };
  }
  icons::apply_theme_icons(app, theme, tray);
}

void on_window_event(AppHandle& app, Window& main, const platform::shell::WindowEvent& event,
                     const StartupSeams& seams) {
  CORV_DCHECK_ON_UI_THREAD();
  using Kind = platform::shell::WindowEventKind;
  switch (event.kind) {
    case Kind::Resized:
      emit_maximized_changed(app, main);
      break;
    case Kind::CloseRequested:
      if (seams.on_main_close_requested && event.close_request != nullptr) {
        seams.on_main_close_requested(app, main, *event.close_request);
      }
      break;
    case Kind::ThemeChanged:
      (void)app.emit("theme-changed", core::json::OrderedJson(std::string(platform::shell::theme_name(event.theme))));
      apply_icons(app, event.theme, seams);
      break;
    // Named one by one instead of under a default, so that a compiler warning can point out a kind
    // added later.
    case Kind::Moved:
    case Kind::Focused:
    case Kind::Unfocused:
    case Kind::ScaleFactorChanged:
    case Kind::Destroyed:
      break;
  }
}

void on_second_instance(AppHandle& app, const platform::shell::SecondLaunch&) {
  CORV_DCHECK_ON_UI_THREAD();
  spdlog::info("[boot] instance deja ouverte : remontee de la fenetre existante");
  auto state = app.states().get<SplashState>();
  // Until the gate has switched, the splash window is the one to raise; if it is gone, the main
  // window is shown instead.
  if (state && !state->switched.load()) {
    if (auto splash = app.get_window(splash::kSplashWindow)) {
      (void)splash->unminimize();
      (void)splash->focus();
      return;
    }
  }
  show_main_window(app);
}

}  // namespace app
