#pragma once
// The reply of every db_ command: {"success":true,"data":...}, compact, `success` first.
//
// `data` is one of nine kinds; each has a named constructor:
//     DbReply::flag(true)                     {"success":true,"data":true}
//     DbReply::optional_account(std::nullopt)  {"success":true,"data":null}
// Accounts and settings are written in their record form (the store's record writers), accounts already in
// page form (token members removed by the command before the reply is built).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/store/store_data.hpp"

namespace app::db {

// One element of the reply of db_get_auth_data_by_type: {"key":...,"value":...}.
struct AuthItem {
  std::string key;
  std::string value;

  bool operator==(const AuthItem&) const = default;
};

using DbData = std::variant<std::vector<store::UserAccount>,    // account list
                            std::vector<AuthItem>,              // auth item list
                            std::optional<store::UserAccount>,  // optional account
                            std::optional<std::string>,         // optional text
                            store::UserSettings,                // settings
                            std::string,                        // text
                            bool,                               // flag
                            std::uint64_t,                      // count
                            std::uint32_t>;                     // number

struct DbReply {
  bool success = true;
  DbData data = false;

  static DbReply accounts(std::vector<store::UserAccount> v) { return {true, std::move(v)}; }
  static DbReply auth_items(std::vector<AuthItem> v) { return {true, std::move(v)}; }
  static DbReply optional_account(std::optional<store::UserAccount> v) { return {true, std::move(v)}; }
  static DbReply optional_text(std::optional<std::string> v) { return {true, std::move(v)}; }
  static DbReply settings(store::UserSettings v) { return {true, std::move(v)}; }
  static DbReply text(std::string v) { return {true, std::move(v)}; }
  static DbReply flag(bool v) { return {true, DbData(std::in_place_type<bool>, v)}; }
  static DbReply count(std::uint64_t v) { return {true, DbData(std::in_place_type<std::uint64_t>, v)}; }
  static DbReply number(std::uint32_t v) { return {true, DbData(std::in_place_type<std::uint32_t>, v)}; }
};

// The complete reply text, or the JSON writer's error text (no value the store holds produces one).
std::expected<std::string, std::string> db_reply(DbReply reply);

}  // namespace app::db
