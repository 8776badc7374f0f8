#pragma once
// The store document: every setting, configuration value, account and auth data item of the launcher, as
// one JSON object in the store file. This header holds the records, the strict reader and the exact writer.
//
// Written form (compact, no blanks, nothing after the closing brace):
//   {"userSettings":{...},"appConfig":{...},"userAccounts":[...],"authData":{...},"metadata":{...}}
// with every record's members in the order of its fields below.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"

namespace app::store {

// Timestamps (`createdAt`, `updatedAt`) are decimal texts of whole seconds since 1970-01-01 00:00:00 UTC
// ("0" for an instant before it). The document never interprets them: any string reads.
std::string timestamp_text(std::chrono::system_clock::time_point time);

struct UserSettings {
  std::uint32_t id = 1;
  std::string language = "fr";
  std::string theme = "dark";
  bool autoUpdate = true;
  bool notifications = true;
  bool soundEnabled = true;
  std::uint32_t volume = 50;
  bool startAtBoot = false;
  std::string createdAt;
  std::string updatedAt;

  bool operator==(const UserSettings&) const = default;
};

struct ConfigEntry {
  std::string value;
  std::optional<std::string> description;
  std::string createdAt;
  std::string updatedAt;

  bool operator==(const ConfigEntry&) const = default;
};

struct AuthDataEntry {
  std::string value;  // in protected text form ("enc:v2:..."), held as an opaque string
  std::string type;
  std::optional<std::int64_t> expiresAt;  // milliseconds since 1970, as given by whoever set the entry
  std::string createdAt;
  std::string updatedAt;

  bool operator==(const AuthDataEntry&) const = default;
};

// Every member of an account other than the eight named ones, sorted by key (ascending byte order). The
// token members among them are held in protected form.
using AccountExtra = core::json::Json::object_t;

struct UserAccount {
  std::uint32_t id = 0;
  std::string username;
  std::string email;
  std::optional<std::string> uuid;
  std::optional<std::string> type;
  bool isLoggedIn = false;
  AccountExtra extra;
  std::string createdAt;
  std::string updatedAt;

  bool operator==(const UserAccount&) const = default;
};

struct Metadata {
  std::uint32_t nextUserAccountId = 1;

  bool operator==(const Metadata&) const = default;
};

// Keys match by exact bytes. The written order of these two maps is their iteration order; nothing may rely
// on it.
using ConfigMap = std::map<std::string, ConfigEntry, std::less<>>;
using AuthDataMap = std::map<std::string, AuthDataEntry, std::less<>>;

struct StoreData {
  UserSettings userSettings;
  ConfigMap appConfig;
  std::vector<UserAccount> userAccounts;
  AuthDataMap authData;
  Metadata metadata;

  bool operator==(const StoreData&) const = default;
};

// Arrays and objects nested deeper than this (the document's own object being level 1) fail the document.
inline constexpr int kMaxDocumentDepth = 127;

// A new document: default settings stamped `now`, empty sections, next account id 1.
StoreData default_store_data(std::string_view now);

// Reads the complete text of a store file. All or nothing: a syntax error, characters after the value, a
// wrong JSON type, a number out of range or with a fraction, a missing required field, a named key given
// twice in one record, a section key given twice, or nesting deeper than kMaxDocumentDepth gives an error
// whose message names the problem, its line and column, and never quotes a string of the document.
// A document without `userSettings` gets default settings stamped `now`.
std::expected<StoreData, core::json::ParseError> read_store_document(std::string_view text, std::string_view now);

// The compact UTF-8 text of the document. Fails only when memory runs out (the error's text).
std::expected<std::string, std::string> write_store_document(const StoreData& data);

// The JSON forms of single records, as written in the document (also the forms the page receives).
core::json::OrderedJson user_settings_to_json(const UserSettings& settings);
core::json::OrderedJson user_account_to_json(const UserAccount& account);
core::json::OrderedJson user_accounts_to_json(const std::vector<UserAccount>& accounts);

}  // namespace app::store
