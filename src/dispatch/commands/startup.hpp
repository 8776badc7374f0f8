#pragma once
// The start-at-login commands (filled by src/autostart): one row per command with its name, mode, reply kind and
// arguments in order, then the body slots. One part of the protocol table, which src/dispatch/command_bodies.hpp
// gathers; the area that fills these slots includes this file alone.

#include "src/dispatch/command_slots.hpp"

// clang-format off
#define APP_STARTUP_COMMANDS(X) \
  X(startup, startup_get_enabled, Sync, Value, StoreArg)                            \
  X(startup, startup_set_enabled, Async, Value, AppArg, StoreArg, PayloadOptValue)   \
  X(startup, startup_sync_state, Sync, Value, AppArg, StoreArg)
// clang-format on

namespace app {

struct StartupBodies {
  APP_STARTUP_COMMANDS(APP_BODY_SLOT)
};

}  // namespace app
