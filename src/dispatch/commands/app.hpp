#pragma once
// The small application commands (filled by src/app_cmds): one row per command with its name, mode, reply kind and
// arguments in order, then the body slots. One part of the protocol table, which src/dispatch/command_bodies.hpp
// gathers; the area that fills these slots includes this file alone.

#include "src/dispatch/command_slots.hpp"

// clang-format off
#define APP_APP_COMMANDS(X) \
  X(app, app_get_capabilities, Sync, List)                         \
  X(app, app_get_version, Sync, Text, AppArg)                      \
  X(app, app_open_external, Sync, Value, PayloadOptText)           \
  X(app, bridge_ping, Sync, Object, PayloadOptValue)               \
  X(app, get_external_url, Sync, Text, ResilienceArg)              \
  X(app, get_preference, Sync, Value, StoreArg, PayloadOptValue)   \
  X(app, notify, Sync, Value, AppArg, PayloadOptValue)             \
  X(app, send_message, Sync, Value, AppArg, PayloadOptValue)       \
  X(app, set_preference, Async, Value, StoreArg, PayloadOptValue)
// clang-format on

namespace app {

struct AppBodies {
  APP_APP_COMMANDS(APP_BODY_SLOT)
};

}  // namespace app
