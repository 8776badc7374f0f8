#pragma once
// The commands of the notification area and of the close question (filled by src/tray): one row per command with its
// name, mode, reply kind and arguments in order, then the body slots. One part of the protocol table, which
// src/dispatch/command_list.hpp gathers; the area that fills these slots includes this file alone.

#include "src/dispatch/command_slots.hpp"

// clang-format off
#define APP_TRAY_COMMANDS(X) \
  X(tray, respond_to_close, Async, Value, AppArg, StoreArg, PayloadOptValue)   \
  X(tray, update_tray_status, Sync, Value, AppArg, PayloadOptValue)
// clang-format on

namespace app {

struct TrayBodies {
  APP_TRAY_COMMANDS(APP_BODY_SLOT)
};

}  // namespace app
