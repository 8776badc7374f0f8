#pragma once
// Protected values: the text form in which the store keeps secrets on disk, and the rule that keeps token
// members out of everything handed to the page.
//
// Stored text forms (exact, case-sensitive prefixes):
//   "enc:v2:" + base64      a value sealed for the current user (the current form)
//   "enc:v1:..." "enc:v3:..." protected by another version: never readable here
//   "enc:unavailable"        written when sealing failed: never readable
//   any other "enc:..."      not readable
//   anything else            a legacy plain value, read back as it is

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "platform/protect/protect.hpp"
#include "src/store/store_data.hpp"

namespace app::store {

inline constexpr std::string_view kProtectedPrefix = "enc:v2:";
inline constexpr std::string_view kProtectionUnavailable = "enc:unavailable";

// Token members of an account's `extra`, and inside its `extra` entry "meta" when that is an object.
inline constexpr std::array<std::string_view, 3> kAccountTokenKeys = {"access_token", "refresh_token",
                                                                      "client_token"};
inline constexpr std::array<std::string_view, 3> kMetaTokenKeys = {"accessToken", "refreshToken", "clientToken"};

// Members never handed to the page, at any depth of an account's `extra` or of a normalised auth value.
inline constexpr std::array<std::string_view, 8> kSecretMembers = {
    "access_token", "refresh_token", "client_token", "accessToken", "refreshToken", "clientToken", "rawJson",
    "raw_data"};

// Seals `text` for the current user: "enc:v2:" + base64 of the sealed bytes. A text that already begins with
// "enc:v1:", "enc:v2:" or "enc:v3:" is returned unchanged. When sealing fails the result is
// "enc:unavailable" and one warning is logged (never the value).
std::string protect_value(const platform::DataProtector& protector, std::string_view text);

// The plain text of a stored value; nullopt when it cannot be read (bad base64, another key or user, altered,
// not UTF-8, another version prefix, the "enc:unavailable" marker, any other "enc:" text). A text without the
// "enc:" prefix is a legacy plain value and comes back unchanged. Logs nothing.
std::optional<std::string> unprotect_value(const platform::DataProtector& protector, std::string_view text);

// protect_value without its fallback: the sealed form, or why sealing failed (nothing logged).
std::expected<std::string, platform::ProtectError> try_protect_value(const platform::DataProtector& protector,
                                                                     std::string_view text);

// Why unprotect_value gave nothing.
enum class UnprotectFailure {
  Unavailable,  // an "enc:v2:" value, and no key for the current user can be had in this run: it may open later
  Unreadable,   // for good: damaged, sealed by another user or key, another version, the unavailable marker
};
// unprotect_value, telling the two failures apart.
std::expected<std::string, UnprotectFailure> unprotect_value_checked(const platform::DataProtector& protector,
                                                                     std::string_view text);

// Seals, in place, the account's token members whose values are JSON strings (those already sealed stay as
// they are). Absent members are not added; values of other JSON kinds are left alone.
void protect_account_tokens(const platform::DataProtector& protector, UserAccount& account);

// For each key that `members` holds with a string value: replaces the value by its plain text, or by null
// when it cannot be read. Other members are untouched.
void unprotect_fields(const platform::DataProtector& protector, core::json::Json::object_t& members,
                      std::span<const std::string_view> keys);

// A copy of the account with its token members in plain form (null where unreadable).
UserAccount unprotected_account_copy(const platform::DataProtector& protector, const UserAccount& account);
std::vector<UserAccount> clone_accounts_unprotected(const platform::DataProtector& protector,
                                                    std::span<const UserAccount> accounts);

// Removes every member named exactly like one of kSecretMembers from every object at every depth of `value`,
// arrays included. Strings holding JSON text are not looked into.
void strip_secret_members(core::json::Json& value);

// The page form of an account copy: strip_secret_members applied to its `extra`.
UserAccount strip_account_secrets(UserAccount account);

}  // namespace app::store
