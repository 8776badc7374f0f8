#pragma once
// The commands of launcher sign-in and devices (the sign-in area fills them): one row per command with its name,
// mode, reply kind and arguments in order, then the body slots. One part of the protocol table, which
// src/dispatch/command_list.hpp gathers; the area that fills these slots includes this file alone.

#include "src/dispatch/command_slots.hpp"

// clang-format off
#define APP_SIGNIN_COMMANDS(X) \
  X(signin, auth_with_microsoft, Async, Result, AppArg, StoreArg, PayloadOptText)      \
  X(signin, check_microsoft_account, Async, Value, PayloadValue)                       \
  X(signin, check_username, Async, Value, PayloadValue)                                \
  X(signin, device_confirm, Async, Value, PayloadOptText)                              \
  X(signin, device_list, Async, Value, StoreArg, ConnexionArg, PayloadOptValue)        \
  X(signin, device_revoke, Async, Value, StoreArg, ConnexionArg, PayloadOptText)       \
  X(signin, get_rate_limit_info, Sync, Value)                                          \
  X(signin, get_user_microsoft_data, Async, Result, StoreArg, SessionArg)              \
  X(signin, link_existing_account, Async, Value, AppArg, PayloadValue)                 \
  X(signin, link_microsoft_account, Async, Value, AppArg, PayloadValue)                \
  X(signin, login_microsoft_account, Async, Value, AppArg, PayloadValue)               \
  X(signin, sync_microsoft_account, Async, Value, StoreArg, SessionArg, PayloadValue)
// clang-format on

namespace app {

struct SigninBodies {
  APP_SIGNIN_COMMANDS(APP_BODY_SLOT)
};

}  // namespace app
