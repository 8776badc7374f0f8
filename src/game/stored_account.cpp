/*
 * Converts a Microsoft account from mcl::AuthResponse to the JSON object kept by the store, and
 * back. Building writes some values twice, such as the name and the tokens, once at the top level
 * and once under another key or inside "meta". Reading copies the extra fields, lays the account's
 * own fields over them and leaves the final parsing to mcl::read_auth_response.
 */
#include "src/game/stored_account.hpp"

#include <utility>

#include "src/store/store_data.hpp"

namespace app {

using core::json::Json;

Json build_stored_microsoft_account(const mcl::AuthResponse& response, const core::Clock& clock) {
  Json account = Json::object();
  account["isLoggedIn"] = true;
  account["uuid"] = response.uuid;
  // The same name is written again as "name" below, which is the key the way back looks at first;
  // "username" serves only when that key is missing.
  account["username"] = response.name;
  account["email"] = response.email;
  account["type"] = "microsoft";
  account["lastLoginAt"] = store::timestamp_text(clock.wall_now());
  account["access_token"] = response.access_token;
  account["client_token"] = response.client_token;
  account["name"] = response.name;
  account["refresh_token"] = response.refresh_token;
  account["user_properties"] = response.user_properties;
  // Each inner list is a pair that starts with a string, which makes the JSON library build an
  // object here and not an array.
  account["meta"] = Json{{"type", response.meta.type},
                         {"access_token_expires_in", response.meta.access_token_expires_in},
                         {"demo", response.meta.demo},
                         {"accessToken", response.access_token},
                         {"refreshToken", response.refresh_token},
                         {"clientToken", response.client_token},
                         {"xuid", response.xboxAccount.xuid},
                         {"gamertag", response.xboxAccount.gamertag}};
  account["xboxAccount"] = mcl::serialize_xbox_account(response.xboxAccount);
  account["profile"] = mcl::serialize_profile_data(response.profile);
  return account;
}

std::expected<mcl::AuthResponse, std::string> read_stored_microsoft_account(const Json::object_t& extra,
                                                                            const std::optional<std::string>& uuid,
                                                                            std::string_view email,
                                                                            std::string_view username) {
  // An absent uuid gets its own error text before anything is copied. An empty one passes this
  // test and goes on to the record reader.
  if (!uuid) return std::unexpected(std::string(kAccountWithoutUuid));
  Json document(extra);
  // These assignments replace extras of the same name, so the account's own uuid and email win.
  // For "name" it is the other way round: an extra that is present wins, even when it is empty or
  // null.
  document["uuid"] = *uuid;
  document["email"] = std::string(email);
  if (!document.contains("name")) document["name"] = std::string(username);
  // The tokens come from the top-level members; the copies inside "meta" are not read.
  auto response = mcl::read_auth_response(std::move(document));
  if (!response) return std::unexpected(std::string(kIncompleteAccountPrefix) + response.error());
  return std::move(*response);
}

std::expected<mcl::AuthResponse, std::string> read_stored_microsoft_account(const store::UserAccount& account) {
  return read_stored_microsoft_account(account.extra, account.uuid, account.email, account.username);
}

}  // namespace app
