#pragma once
// The data cleanup command (filled by src/cleanup): one row per command with its name, mode, reply kind and arguments
// in order, then the body slots. One part of the protocol table, which src/dispatch/command_bodies.hpp gathers; the
// area that fills these slots includes this file alone.

#include "src/dispatch/command_slots.hpp"

// clang-format off
#define APP_CLEANUP_COMMANDS(X) \
  X(cleanup, cleanup_data, Async, Value, AppArg, StoreArg)
// clang-format on

namespace app {

struct CleanupBodies {
  APP_CLEANUP_COMMANDS(APP_BODY_SLOT)
};

}  // namespace app
