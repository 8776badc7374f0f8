/*
 * Describes the store's commands as rows that different macros can expand. Here the rows become
 * the slots of StoreBodies; in the dispatcher the same row shape becomes table entries that point
 * at those slots by name, so an added or renamed row changes both together. Every row is Async, so
 * its body runs as a task on the dispatcher's executor and not inline in invoke_handler. The
 * argument tags fix both the order in which the wrapper fetches the arguments and the order in
 * which the body receives them.
 */
#pragma once
// The store's db_ commands (filled by src/db): one row per command with its name, mode, reply kind and arguments in
// order, then the body slots. One part of the protocol table, which src/dispatch/command_bodies.hpp gathers; the area
// that fills these slots includes this file alone.

#include "src/dispatch/command_slots.hpp"

// clang-format off
#define APP_STORE_COMMANDS(X) \
  X(store, db_get_settings, Async, Envelope, StoreArg)                           \
  X(store, db_update_settings, Async, Envelope, StoreArg, PayloadValue)          \
  X(store, db_get_theme, Async, Envelope, StoreArg)                              \
  X(store, db_set_theme, Async, Envelope, StoreArg, PayloadText)                 \
  X(store, db_get_language, Async, Envelope, StoreArg)                           \
  X(store, db_set_language, Async, Envelope, StoreArg, PayloadText)              \
  X(store, db_get_volume, Async, Envelope, StoreArg)                             \
  X(store, db_set_volume, Async, Envelope, StoreArg, PayloadU32)                 \
  X(store, db_is_sound_enabled, Async, Envelope, StoreArg)                       \
  X(store, db_set_sound, Async, Envelope, StoreArg, PayloadValue)                \
  X(store, db_are_notifications_enabled, Async, Envelope, StoreArg)              \
  X(store, db_set_notifications, Async, Envelope, StoreArg, PayloadValue)        \
  X(store, db_is_auto_update_enabled, Async, Envelope, StoreArg)                 \
  X(store, db_set_auto_update, Async, Envelope, StoreArg, PayloadValue)          \
  X(store, db_reset_to_defaults, Async, Envelope, StoreArg)                      \
  X(store, db_set_auth_data, Async, Envelope, StoreArg, PayloadValue)            \
  X(store, db_get_auth_data, Async, Envelope, StoreArg, PayloadText)             \
  X(store, db_get_auth_data_by_type, Async, Envelope, StoreArg, PayloadText)     \
  X(store, db_remove_auth_data, Async, Envelope, StoreArg, PayloadText)          \
  X(store, db_clear_auth_data_by_type, Async, Envelope, StoreArg, PayloadText)   \
  X(store, db_clear_all_auth_data, Async, Envelope, StoreArg)                    \
  X(store, db_clean_expired_auth_data, Async, Envelope, StoreArg)                \
  X(store, db_create_account, Async, Envelope, StoreArg, PayloadValue)           \
  X(store, db_update_account, Async, Envelope, StoreArg, PayloadValue)           \
  X(store, db_delete_account, Async, Envelope, StoreArg, PayloadU32)             \
  X(store, db_delete_all_accounts, Async, Envelope, StoreArg)                    \
  X(store, db_get_accounts, Async, Envelope, StoreArg)                           \
  X(store, db_get_current_account, Async, Envelope, StoreArg)                    \
  X(store, db_login_user, Async, Envelope, StoreArg, PayloadU32)                 \
  X(store, db_logout_user, Async, Envelope, StoreArg)                            \
  X(store, db_set_config_value, Async, Envelope, StoreArg, PayloadValue)         \
  X(store, db_get_config_value, Async, Envelope, StoreArg, PayloadText)          \
  X(store, db_get_app_version, Async, Envelope, AppArg)                          \
  X(store, db_is_first_run, Async, Envelope, StoreArg)                           \
  X(store, db_mark_first_run_complete, Async, Envelope, StoreArg)                \
  X(store, db_check_integrity, Async, Envelope)                                  \
  X(store, db_backup, Async, Envelope)
// clang-format on

namespace app {

// A slot may stay empty: the wrapper tests it on each call and rejects with the not-available
// text. The dispatcher copies the bodies when it is built, so a slot filled after that has no
// effect on it.
struct StoreBodies {
  // For db_set_volume (StoreArg, PayloadU32) the wrapper gets the store state first, then the
  // payload as a 32-bit unsigned number, and calls the slot with a StoreState& and that number. If
  // the store is not managed, the call is rejected before the payload is looked at.
  APP_STORE_COMMANDS(APP_BODY_SLOT)
};

}  // namespace app
