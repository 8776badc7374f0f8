#include "src/window_cmds/window_commands.hpp"

namespace app {

namespace {

using core::json::Json;

std::expected<bool, std::string> success_or_text(const WindowResult<>& done) {
  if (!done) return std::unexpected(done.error().message);
  return true;
}

Json success() { return Json{{"success", true}}; }

}  // namespace

std::expected<bool, std::string> window_close(Window& window) { return success_or_text(window.close()); }

std::expected<bool, std::string> window_minimize(Window& window) { return success_or_text(window.minimize()); }

std::expected<bool, std::string> window_is_maximized(Window& window) {
  auto maximized = window.is_maximized();
  if (!maximized) return std::unexpected(maximized.error().message);
  return *maximized;
}

std::expected<bool, std::string> window_toggle_maximize(Window& window) {
  auto maximized = window.is_maximized();
  if (!maximized) return std::unexpected(maximized.error().message);
  auto changed = *maximized ? window.unmaximize() : window.maximize();
  if (!changed) return std::unexpected(changed.error().message);
  auto now = window.is_maximized();
  if (!now) return std::unexpected(now.error().message);
  (void)emit_to(window, "window-maximized-changed", core::json::OrderedJson(*now));
  return true;
}

Json hide_to_tray(Window& window) {
  (void)window.hide();
  return success();
}

Json show_from_tray(Window& window) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.focus();
  return success();
}

bool is_minimized_to_tray(Window& window) {
  auto visible = window.is_visible();
  return visible ? !*visible : true;
}

void add_window_bodies(WindowBodies& bodies) {
  bodies.window_close = [](Window& w) { return window_close(w); };
  bodies.window_minimize = [](Window& w) { return window_minimize(w); };
  bodies.window_is_maximized = [](Window& w) { return window_is_maximized(w); };
  bodies.window_toggle_maximize = [](Window& w) { return window_toggle_maximize(w); };
  bodies.hide_to_tray = [](Window& w) { return hide_to_tray(w); };
  bodies.show_from_tray = [](Window& w) { return show_from_tray(w); };
  bodies.is_minimized_to_tray = [](Window& w) { return is_minimized_to_tray(w); };
}

}  // namespace app
