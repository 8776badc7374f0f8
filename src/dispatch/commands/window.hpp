#pragma once
// The page's window commands (filled by src/window_cmds): one row per command with its name, mode, reply kind and
// arguments in order, then the body slots. One part of the protocol table, which src/dispatch/command_bodies.hpp
// gathers; the area that fills these slots includes this file alone.
// `minimize_to_tray` is not listed: the dispatcher sends it to the `hide_to_tray` wrapper and body.

#include "src/dispatch/command_slots.hpp"

// clang-format off
#define APP_WINDOW_COMMANDS(X) \
  X(window, hide_to_tray, Sync, Value, WindowArg)                     \
  X(window, is_minimized_to_tray, Sync, Flag, WindowArg)              \
  X(window, show_from_tray, Sync, Value, WindowArg)                   \
  X(window, window_close, Sync, SuccessResult, WindowArg)             \
  X(window, window_is_maximized, Sync, FlagResult, WindowArg)         \
  X(window, window_minimize, Sync, SuccessResult, WindowArg)          \
  X(window, window_toggle_maximize, Sync, SuccessResult, WindowArg)
// clang-format on

namespace app {

struct WindowBodies {
  APP_WINDOW_COMMANDS(APP_BODY_SLOT)
};

}  // namespace app
