#pragma once
// The start-up gate's command (filled by src/splash): one row per command with its name, mode, reply kind and
// arguments in order, then the body slots. One part of the protocol table, which src/dispatch/command_bodies.hpp
// gathers; the area that fills these slots includes this file alone.

#include "src/dispatch/command_slots.hpp"

// clang-format off
#define APP_GATE_COMMANDS(X) \
  X(gate, frontend_ready, Sync, Value, AppArg)
// clang-format on

namespace app {

struct GateBodies {
  APP_GATE_COMMANDS(APP_BODY_SLOT)
};

}  // namespace app
