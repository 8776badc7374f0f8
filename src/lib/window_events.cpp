/*
 * Turns native window events into page events and seam calls, and answers a second start of the
 * program by raising a window that is already open. Resizes and theme changes are sent to the
 * page, and a close request goes to the seam. Which window a second start raises depends on the
 * switched flag in SplashState.
 */
#include <spdlog/spdlog.h>

#include "src/lib/lib.hpp"

namespace app {

void emit_maximized_changed(AppHandle& app, WindowHandle& window) {
  auto maximized = window.is_maximized();
  // Tests whether the query succeeded, not its answer: a window that is not maximized still sends
  // false, and a failed query sends nothing.
  if (!maximized) return;
  (void)app.emit("window-maximized-changed", core::json::OrderedJson(*maximized));
}

void on_window_event(DesktopApp& app, DesktopWindow& main, const platform::shell::WindowEvent& event,
                     const StartupSeams& seams) {
  using Kind = platform::shell::WindowEventKind;
  switch (event.kind) {
    case Kind::Resized:
      emit_maximized_changed(app, main);
      break;
    case Kind::CloseRequested:
      // Both are optional: without a handler or a request object the event passes with no action
      // here.
      if (seams.on_main_close_requested && event.close_request != nullptr) {
        seams.on_main_close_requested(app, main, *event.close_request);
      }
      break;
    case Kind::ThemeChanged:
      (void)app.emit("theme-changed", core::json::OrderedJson(std::string(platform::shell::theme_name(event.theme))));
      icons::apply_theme_icons(app, event.theme, seams.set_tray_icon);
      break;
    case Kind::Moved:
    case Kind::Focused:
    case Kind::Unfocused:
    case Kind::ScaleFactorChanged:
    case Kind::Destroyed:
      break;
  }
}

namespace {

// The same steps as the tray's "open" entry: un-minimise, show, focus.
void bring_main_window_forward(AppHandle& app) {
  auto main = app.get_window(splash::kMainWindow);
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

}  // namespace

void on_second_instance(AppHandle& app, const platform::shell::SecondLaunch&) {
  spdlog::info("[boot] instance deja ouverte : remontee de la fenetre existante");
  auto state = app.states().get<SplashState>();
  // Until switched is set, the splash is raised and the main window is left alone. With no state
  // or no splash window, control falls through to the main window.
  if (state && !state->switched.load()) {
    if (auto splash = app.get_window(splash::kSplashWindow)) {
      (void)splash->unminimize();
      (void)splash->set_focus();
      return;
    }
  }
  bring_main_window_forward(app);
}

}  // namespace app
