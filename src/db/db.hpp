#pragma once
// The bodies of the page's db_ commands: settings, accounts, auth data, configuration values and the
// application commands of the store. Each takes the managed store (and its payload, already checked by the
// command wrapper), does all of its store work under one holding of the store's lock, and answers with the
// DbReply envelope; `success` is always true. The wrapper runs them inside the command's task on the async
// runtime; they never wait on anything but the store lock and the synchronous file save.

#include <cstdint>
#include <string>

#include "core/json/json.hpp"
#include "src/db/db_reply.hpp"
#include "src/dispatch/handles.hpp"

namespace app::db {

using core::json::Json;

// ---- settings ----
DbReply db_get_settings(StoreState& store);
DbReply db_update_settings(StoreState& store, const Json& payload);
DbReply db_get_theme(StoreState& store);
DbReply db_set_theme(StoreState& store, std::string theme);
DbReply db_get_language(StoreState& store);
DbReply db_set_language(StoreState& store, std::string language);
DbReply db_get_volume(StoreState& store);
DbReply db_set_volume(StoreState& store, std::uint32_t volume);
DbReply db_is_sound_enabled(StoreState& store);
DbReply db_set_sound(StoreState& store, const Json& payload);
DbReply db_are_notifications_enabled(StoreState& store);
DbReply db_set_notifications(StoreState& store, const Json& payload);
DbReply db_is_auto_update_enabled(StoreState& store);
DbReply db_set_auto_update(StoreState& store, const Json& payload);
DbReply db_reset_to_defaults(StoreState& store);

// The switch of db_set_sound / db_set_notifications / db_set_auto_update: the payload's `enabled` when it is
// a JSON boolean inside an object, true otherwise.
bool switch_flag(const Json& payload);

// ---- auth data ----
DbReply db_set_auth_data(StoreState& store, const Json& payload);
DbReply db_get_auth_data(StoreState& store, const std::string& key);
DbReply db_get_auth_data_by_type(StoreState& store, const std::string& type);
DbReply db_remove_auth_data(StoreState& store, const std::string& key);
DbReply db_clear_auth_data_by_type(StoreState& store, const std::string& type);
DbReply db_clear_all_auth_data(StoreState& store);
DbReply db_clean_expired_auth_data(StoreState& store);

// ---- accounts ----
DbReply db_create_account(StoreState& store, const Json& payload);
DbReply db_update_account(StoreState& store, const Json& payload);
DbReply db_delete_account(StoreState& store, std::uint32_t id);
DbReply db_delete_all_accounts(StoreState& store);
DbReply db_get_accounts(StoreState& store);
DbReply db_get_current_account(StoreState& store);
DbReply db_login_user(StoreState& store, std::uint32_t id);
DbReply db_logout_user(StoreState& store);

// The account id of a db_update_account payload: the low 32 bits of a non-negative JSON integer `id`, 0 for
// anything else.
std::uint32_t update_request_id(const Json& payload);

// ---- configuration and application ----
DbReply db_set_config_value(StoreState& store, const Json& payload);
DbReply db_get_config_value(StoreState& store, const std::string& key);
DbReply db_is_first_run(StoreState& store);
DbReply db_mark_first_run_complete(StoreState& store);
DbReply db_get_app_version(const AppHandle& app);
DbReply db_check_integrity();
DbReply db_backup();

// The configuration key of the first-run mark and the value that marks the first run complete.
inline constexpr std::string_view kFirstRunKey = "first_run";
inline constexpr std::string_view kFirstRunDone = "done";

}  // namespace app::db
