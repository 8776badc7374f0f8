#pragma once
// The store operations: how every part of the launcher reads and changes the store document.
//
// The caller holds the store's lock (core::lock_or_recover) for the whole call. No operation fails: an absent
// key or account gives nullopt. Every changing operation saves the whole file before it returns (a failed
// save is only logged by store_save, and the change stays in memory). Accounts handed out are copies with
// their token members in plain form (unprotected_account_copy): put them through strip_account_secrets
// before they reach the page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/runtime/clock.hpp"
#include "src/store/app_store.hpp"
#include "src/store/store_data.hpp"

namespace app::store {

// ---- configuration values (plain text) ----

std::optional<std::string> get_config_value(const AppStore& store, std::string_view key);
// Replaces the value of an existing entry (its description only when one is given; `createdAt` stays) or adds
// a new entry.
void set_config_value(AppStore& store, std::string_view key, std::string value,
                      std::optional<std::string> description);

// ---- auth data values (stored protected) ----

// The entry's plain value; nullopt when absent or unreadable. Type and expiry are not looked at.
std::optional<std::string> get_auth_value(const AppStore& store, std::string_view key);
// Replaces any entry under `key` whole, with the value protected and both timestamps now.
void set_auth_value(AppStore& store, std::string_view key, std::string_view value, std::string type,
                    std::optional<std::int64_t> expires_at);
// Saves also when there was no such entry.
void remove_auth_value(AppStore& store, std::string_view key);
// (key, plain value) of every entry of exactly this type whose value is readable. Callers needing an order sort.
std::vector<std::pair<std::string, std::string>> collect_auth_values_by_type(const AppStore& store,
                                                                             std::string_view type);
// For "microsoft_account" and "ms_account": the value parsed as JSON, its secret members removed at every
// depth, written back compact (nullopt when it is not JSON). Any other key: the value unchanged.
std::optional<std::string> normalize_auth_value(std::string_view key, std::string_view value);

// ---- user settings ----

// id 1, "fr", "dark", autoUpdate, notifications and soundEnabled on, volume 50, startAtBoot off, both
// timestamps now.
UserSettings default_user_settings(const core::Clock& clock = core::real_clock());
UserSettings clone_user_settings(const UserSettings& settings);
UserSettings reset_user_settings(AppStore& store);
// Applies "language", "theme" (strings), "autoUpdate", "notifications", "soundEnabled", "startAtBoot"
// (booleans) and "volume" (a non-negative integer, stored as at most 100) when of the right kind; anything
// else is ignored. `updatedAt` moves in every case, also for a patch that is not an object.
UserSettings update_user_settings(AppStore& store, const core::json::Json& patch);

// ---- accounts ----

// Appends a new account built from `data` (see the account members rule) with the next id; returns that id.
std::uint32_t create_account(AppStore& store, const core::json::Json& data);
// Applies `patch` to the first account with `id`; nullopt (and nothing saved) when there is none.
std::optional<UserAccount> update_account(AppStore& store, std::uint32_t id, const core::json::Json& patch);
// Updates the first account whose uuid or username matches `data`'s, or creates one.
std::optional<UserAccount> upsert_account(AppStore& store, const core::json::Json& data);
// Marks exactly the accounts with `id` logged in (all others out); saves in every case; returns the last
// account with that id.
std::optional<UserAccount> set_logged_in_account(AppStore& store, std::uint32_t id);
// The first logged-in account in list order.
std::optional<UserAccount> get_current_account(const AppStore& store);
// Logs every account out and removes its stored tokens (also inside "meta"); keeps the accounts.
void sign_out_all_accounts(AppStore& store);

struct PlayerCredentials {
  std::string name;          // the account's "name" member when it is a string, else its username
  std::string uuid;          // empty when the account has none
  std::string access_token;  // plain; empty when absent or unreadable
};

std::optional<PlayerCredentials> current_player_credentials(const AppStore& store);

}  // namespace app::store
