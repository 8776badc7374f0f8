#pragma once
// The Discord commands (the presence area fills them): one row per command with its name, mode, reply kind and
// arguments in order, then the body slots. One part of the protocol table, which src/dispatch/command_bodies.hpp
// gathers; the area that fills these slots includes this file alone.

#include "src/dispatch/command_slots.hpp"

// clang-format off
#define APP_PRESENCE_COMMANDS(X) \
  X(presence, discord_get_status, Async, Value, StoreArg, ConnexionArg)                   \
  X(presence, discord_is_connected, Sync, Value, DiscordArg)                              \
  X(presence, discord_link, Async, Result, StoreArg, ConnexionArg)                        \
  X(presence, discord_resync, Async, Value, StoreArg, ConnexionArg)                       \
  X(presence, discord_set_activity, Sync, Value, DiscordArg, PayloadOptValue)             \
  X(presence, discord_set_connected_activity, Sync, Value, DiscordArg, PayloadOptValue)   \
  X(presence, discord_set_disconnected_activity, Sync, Value, DiscordArg)                 \
  X(presence, discord_set_login_activity, Sync, Value, DiscordArg)                        \
  X(presence, discord_set_settings_activity, Sync, Value, DiscordArg)                     \
  X(presence, discord_set_update_activity, Sync, Value, DiscordArg, PayloadOptValue)      \
  X(presence, discord_unlink, Async, Value, StoreArg, ConnexionArg)                       \
  X(presence, discord_update_details, Sync, Value, DiscordArg, PayloadOptValue)           \
  X(presence, discord_update_state, Sync, Value, DiscordArg, PayloadOptValue)
// clang-format on

namespace app {

struct PresenceBodies {
  APP_PRESENCE_COMMANDS(APP_BODY_SLOT)
};

}  // namespace app
