#pragma once
// The game launch road's commands (the game area fills them): one row per command with its name, mode, reply kind and
// arguments in order, then the body slots. One part of the protocol table, which src/dispatch/command_bodies.hpp
// gathers; the area that fills these slots includes this file alone.

#include "src/dispatch/command_slots.hpp"

// clang-format off
#define APP_GAME_COMMANDS(X) \
  X(game, game_check_installed, Sync, Value, AppArg, PayloadValue)      \
  X(game, game_launch, Async, Result, AppArg, StoreArg, PayloadValue)
// clang-format on

namespace app {

struct GameBodies {
  APP_GAME_COMMANDS(APP_BODY_SLOT)
};

}  // namespace app
