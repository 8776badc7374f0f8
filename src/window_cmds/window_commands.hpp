#pragma once
// The page's window commands. Each acts on the window that hosts the calling web view (the `window` argument
// the dispatcher hands over), never on a window chosen by label, and runs on the user-interface thread.
//
//     app::add_window_bodies(bodies);   // fills the nine slots below (minimize_to_tray shares hide_to_tray)

#include <expected>
#include <string>

#include "core/json/json.hpp"
#include "src/dispatch/commands/window.hpp"
#include "src/dispatch/handles.hpp"

namespace app {

// Rejected with the window's own words when the window facility refuses.
std::expected<bool, CommandError> window_close(Window& window);  // through the ordinary close request
std::expected<bool, CommandError> window_minimize(Window& window);
std::expected<bool, CommandError> window_is_maximized(Window& window);
// Restores a maximised window, maximises any other, then emits "window-maximized-changed" with the new flag.
std::expected<bool, CommandError> window_toggle_maximize(Window& window);

// Never rejected: window failures are dropped.
core::json::Json hide_to_tray(Window& window);    // hides (does not minimise); also minimize_to_tray
core::json::Json show_from_tray(Window& window);  // un-minimise, show, focus
bool is_minimized_to_tray(Window& window);        // true when the window is not visible (or unknown)

void add_window_bodies(WindowBodies& bodies);

}  // namespace app
