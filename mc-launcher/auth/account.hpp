#pragma once
// The signed-in Minecraft account of one player (`AuthResponse`) and its three member records, the reader that
// takes a record back from JSON (the stored account is read this way before a launch and at the restore of the
// saved player), and the two writers of its member records' JSON objects.
//
// Every record is a plain value that owns its contents. The reader never repairs a value: the first fault gives
// its error text, and no partial record is given.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace mcl {

using Json = core::json::Json;

struct AuthMeta {
  std::string type;                          // "Xbox" in every record the login chain makes
  std::int64_t access_token_expires_in = 0;  // expiry of the Minecraft access token: Unix milliseconds
  bool demo = false;

  friend bool operator==(const AuthMeta&, const AuthMeta&) = default;
};

// From the display claims of the Xbox Live XSTS token; each empty when the claim was absent or not a string.
struct XboxAccount {
  std::string xuid;
  std::string gamertag;
  std::string ageGroup;

  friend bool operator==(const XboxAccount&, const XboxAccount&) = default;
};

// Skins and capes of the Minecraft profile; the elements are opaque JSON values, kept unchanged and in order.
struct ProfileData {
  std::vector<Json> skins;
  std::vector<Json> capes;

  friend bool operator==(const ProfileData&, const ProfileData&) = default;
};

// Members in this order; it is also the order of the array form.
struct AuthResponse {
  std::string access_token;     // Minecraft services access token
  std::string client_token;     // a random UUID v4 made by the login chain
  std::string uuid;             // Minecraft profile id (may be empty)
  std::string name;             // Minecraft player name (may be empty)
  std::string email;            // from the Microsoft identity token (may be empty)
  std::string refresh_token;    // Microsoft refresh token
  std::string user_properties;  // a JSON text; "{}" from the login chain
  AuthMeta meta;
  XboxAccount xboxAccount;
  ProfileData profile;

  friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
};

// Reads a record from a JSON object (members by exact key, unknown keys skipped, every member of AuthResponse,
// AuthMeta and XboxAccount required) or from a JSON array (members by position). The error texts name the
// first fault found, e.g. "missing field `profile`", "invalid type: null, expected struct AuthMeta",
// "invalid value: integer, expected i64", "invalid length 9, expected struct AuthResponse with 10 elements".
// What was found is named by its kind only (core::json::kind_name), never by its value.
std::expected<AuthResponse, std::string> read_auth_response(Json value);
std::expected<AuthMeta, std::string> read_auth_meta(Json value);
std::expected<XboxAccount, std::string> read_xbox_account(Json value);
std::expected<ProfileData, std::string> read_profile_data(Json value);

// {"ageGroup", "gamertag", "xuid"}, each a string (empty ones included).
Json serialize_xbox_account(const XboxAccount& account);
// {"capes", "skins"}, each an array of the elements unchanged.
Json serialize_profile_data(const ProfileData& profile);

}  // namespace mcl
