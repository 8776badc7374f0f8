/*
 * Adapts the window facility's results to what the page's commands return. The first group passes
 * a refusal on as a CommandError carrying the window's message; the tray group drops failures and
 * answers anyway. No state is kept here: each call asks the window afresh, and add_window_bodies
 * connects the functions to the dispatcher's slots.
 */
#include "src/window_cmds/window_commands.hpp"

namespace app {

namespace {

using core::json::Json;

// A refusal of the window facility is the command's failure, in the window's own words.
std::unexpected<CommandError> refused(const WindowError& error) {
  return std::unexpected(CommandError::text(error.message));
}

std::expected<bool, CommandError> success_or_text(const WindowResult<>& done) {
  if (!done) return refused(done.error());
  return true;
}

// A fixed answer: it is sent even when the window calls before it failed.
Json success() { return Json{{"success", true}}; }

}  // namespace

std::expected<bool, CommandError> window_close(Window& window) { return success_or_text(window.close()); }

std::expected<bool, CommandError> window_minimize(Window& window) { return success_or_text(window.minimize()); }

std::expected<bool, CommandError> window_is_maximized(Window& window) {
  auto maximized = window.is_maximized();
  if (!maximized) return refused(maximized.error());
  return *maximized;
}

std::expected<bool, CommandError> window_toggle_maximize(Window& window) {
  auto maximized = window.is_maximized();
  if (!maximized) return refused(maximized.error());
  auto changed = *maximized ? window.unmaximize() : window.maximize();
  if (!changed) return refused(changed.error());
  // The state is read again rather than inferred by negating the first reading, so the event
  // carries what the window now reports. The command itself returns true for success, not the
  // maximised flag.
  auto now = window.is_maximized();
  if (!now) return refused(now.error());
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
  // A failed query counts as hidden.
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
