#pragma once
// The backend connection's session commands (the backend area fills them): one row per command with its name, mode,
// reply kind and arguments in order, then the body slots. One part of the protocol table, which
// src/dispatch/command_list.hpp gathers; the area that fills these slots includes this file alone.

#include "src/dispatch/command_slots.hpp"

// clang-format off
#define APP_SESSION_COMMANDS(X) \
  X(session, session_end, Async, Value, StoreArg, SessionArg, PayloadOptValue)   \
  X(session, session_restore, Async, Result, AppArg, StoreArg, SessionArg)
// clang-format on

namespace app {

struct SessionBodies {
  APP_SESSION_COMMANDS(APP_BODY_SLOT)
};

}  // namespace app
