#pragma once
// The self-update and server rank commands (the updates area fills them): one row per command with its name, mode,
// reply kind and arguments in order, then the body slots. One part of the protocol table, which
// src/dispatch/command_list.hpp gathers; the area that fills these slots includes this file alone.

#include "src/dispatch/command_slots.hpp"

// clang-format off
#define APP_UPDATE_COMMANDS(X) \
  X(updates, luckperms_get_rank, Async, Value, StoreArg, ConnexionArg)   \
  X(updates, update_check, Async, Value, AppArg, UpdateArg)              \
  X(updates, update_download, Async, Result, AppArg, UpdateArg)          \
  X(updates, update_install, Async, Result, AppArg, UpdateArg)           \
  X(updates, update_provider_status, Sync, Value)
// clang-format on

namespace app {

struct UpdateBodies {
  APP_UPDATE_COMMANDS(APP_BODY_SLOT)
};

}  // namespace app
