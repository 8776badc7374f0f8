#pragma once
// The stored Microsoft account: the one JSON form in which the store keeps a signed-in player's Minecraft
// account (`mcl::AuthResponse`), and the way back from a stored account to the record.
//
// The store keeps "username", "email", "uuid", "type" and "isLoggedIn" as the account's own fields and every
// other member as an extra field; it protects the six token members ("access_token", "refresh_token",
// "client_token", and "accessToken", "refreshToken", "clientToken" inside "meta") before they reach the disk.
// Both operations are pure transformations: no lock is taken, nothing is saved here.
//
//     auto account = build_stored_microsoft_account(response);
//     { auto store = core::lock_or_recover(shared); app::store::create_account(*store, account); }
//     ...
//     auto current = app::store::get_current_account(*store);          // tokens in clear
//     auto record = read_stored_microsoft_account(*current);           // an AuthResponse or a French text

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/runtime/clock.hpp"
#include "mc-launcher/auth/account.hpp"
#include "src/store/store_data.hpp"

namespace app {

inline constexpr std::string_view kAccountWithoutUuid = "Compte sans uuid Minecraft";
inline constexpr std::string_view kIncompleteAccountPrefix = "compte Microsoft incomplet: ";

// The stored form: "isLoggedIn" true, "uuid", "username" (= "name"), "email", "type" "microsoft",
// "lastLoginAt" (whole Unix seconds as decimal text, "0" before 1970), the five texts of the record, "meta"
// (type, expiry as an integer, demo, copies of the three tokens, xuid and gamertag), "xboxAccount" and
// "profile". Never fails.
core::json::Json build_stored_microsoft_account(const mcl::AuthResponse& response,
                                                const core::Clock& clock = core::real_clock());

// The record back from an account as the store hands it out (tokens already in clear): its extra fields with
// "uuid" and "email" set from the account's own, "name" from the user name when the extras have none. Errors:
// "Compte sans uuid Minecraft", or "compte Microsoft incomplet: " + the record reader's message.
std::expected<mcl::AuthResponse, std::string> read_stored_microsoft_account(const core::json::Json::object_t& extra,
                                                                            const std::optional<std::string>& uuid,
                                                                            std::string_view email,
                                                                            std::string_view username);
std::expected<mcl::AuthResponse, std::string> read_stored_microsoft_account(const store::UserAccount& account);

}  // namespace app
