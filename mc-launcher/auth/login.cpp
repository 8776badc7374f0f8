/*
 * Carries a Microsoft token reply through the Xbox Live and Minecraft services and builds the
 * account record from what they answer. xbox_minecraft_login runs the requests in a fixed order
 * because each needs a token from an earlier one: the Microsoft token buys the user token, that
 * one buys an XSTS token, and this with the user hash buys the Minecraft token. The last two
 * requests do not depend on each other and run side by side. Failures travel as values, and those
 * of the chain carry the Microsoft refresh token, so a caller still has it after a failed attempt.
 */
#include "mc-launcher/auth/login.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/crypto/crypto.hpp"
#include "mc-launcher/auth/detail.hpp"
#include "mc-launcher/auth/requests.hpp"

namespace mcl {
namespace {

using auth_detail::error_member;
using auth_detail::text_at;
using auth_detail::text_member;
using core::json::Json;

// The same user token is exchanged twice in the chain, and only relying_party differs: it names
// the service that the resulting XSTS token is for. UserTokens must be a JSON array even for one
// token, which Json::array states outright instead of leaving it to the brace rules.
Json xsts_body(std::string_view user_token, std::string_view relying_party) {
  return Json{{"Properties", {{"SandboxId", "RETAIL"}, {"UserTokens", Json::array({std::string(user_token)})}}},
              {"RelyingParty", std::string(relying_party)},
              {"TokenType", "JWT"}};
}

// `expires_in` when it is an integer within the signed 64-bit range; else 0.
std::int64_t expires_in_seconds(const Json& reply) {
  if (!reply.is_object()) return 0;
  const auto it = reply.find("expires_in");
  if (it == reply.end()) return 0;
  // Unsigned comes first because is_number_integer is true for unsigned values too, and reading a
  // large one as signed would turn it negative. 9223372036854775807 is kept; 9223372036854775808
  // gives 0.
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(n) : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // A fraction such as 3600.5 or a text such as "3600" ends here. With 0 the record's expiry
  // equals the time of the login, so refresh_due asks for a refresh at the next check.
  return 0;
}

// True when `items` holds an object whose `name` is exactly one of the two product names.
bool owns_the_game(const Json& reply) {
  if (!reply.is_object()) return false;
  const auto items = reply.find("items");
  if (items == reply.end() || !items->is_array()) return false;
  for (const Json& item : *items) {
    // An element of an unexpected shape is skipped, not treated as a failure, so one odd entry
    // cannot hide a matching product further on.
    if (!item.is_object()) continue;
    const auto name = item.find("name");
    if (name == item.end() || !name->is_string()) continue;
    const auto& text = name->get_ref<const std::string&>();
    if (text == "product_minecraft" || text == "game_minecraft") return true;
  }
  return false;
}

// Gives a copy of the array, so fetch_profile can move the elements out one by one. An absent
// member or one of another type counts as no elements: a player without capes is not an error.
std::vector<Json> elements(const Json& reply, std::string_view key) {
  if (!reply.is_object()) return {};
  const auto it = reply.find(key);
  if (it == reply.end() || !it->is_array()) return {};
  return it->get<Json::array_t>();
}

}  // namespace

namespace auth_detail {

// Serves both the last step of the chain and the check of a stored token during a refresh. The
// token is taken by value and lives in the coroutine frame; client is only referenced and must
// outlive the task.
core::Task<std::expected<ProfileOutcome, AuthError>> fetch_profile(const AuthClient& client, std::string access_token) {
  core::http::Request request;
  request.method = "GET";
  request.url = client.endpoints.profile_url;
  request.headers.emplace_back("Authorization", "Bearer " + access_token);
  auto http = client.http;
  auto sending = http.send(std::move(request));
  auto reply = co_await std::move(sending);
  auto decoded = auth_detail::decode_reply(std::move(reply));
  // Only the text of the decoding error is kept. Its kind is replaced by McProfile, so a caller
  // sees a lost connection at this point as a profile failure and not as Network.
  if (!decoded) co_return std::unexpected(AuthError(AuthError::McProfile, decoded.error().text()));
  if (auto error = error_member(*decoded)) co_return std::unexpected(AuthError(AuthError::McProfile, *error));
  ProfileOutcome profile;
  // An id or name that is missing or not a string becomes the empty text and does not fail the
  // profile.
  profile.id = text_member(*decoded, "id");
  profile.name = text_member(*decoded, "name");
  auto skins = elements(*decoded, "skins");
  auto capes = elements(*decoded, "capes");
  // One texture at a time: every skin in order, then every cape.
  for (Json& skin : skins) {
    auto inlining = inline_texture(client, std::move(skin));
    profile.skins.push_back(co_await std::move(inlining));
  }
  for (Json& cape : capes) {
    auto inlining = inline_texture(client, std::move(cape));
    profile.capes.push_back(co_await std::move(inlining));
  }
  co_return profile;
}

}  // namespace auth_detail

// Never fails: whatever is missing or of the wrong type leaves its field empty, and the services
// called later decide whether the tokens are good enough.
TokenReply read_token_reply(const Json& reply) {
  TokenReply out;
  out.access_token = text_member(reply, "access_token");
  out.refresh_token = text_member(reply, "refresh_token");
  if (reply.is_object()) {
    const auto id_token = reply.find("id_token");
    if (id_token != reply.end() && id_token->is_string()) {
      const Json claims = decode_jwt_claims(id_token->get_ref<const std::string&>());
      // "email" when it is a string, the empty one included; else "preferred_username".
      if (claims.is_object() && claims.contains("email") && claims["email"].is_string()) {
        out.email = claims["email"].get<std::string>();
      } else {
        out.email = text_member(claims, "preferred_username");
      }
    }
  }
  return out;
}

// The parameter xsts_body hides the helper function of that name, so the caller has to build the
// body. client must stay alive until both branches have ended.
core::Task<ProfileAndXbox> fetch_profile_and_xbox_account(const AuthClient& client, std::string minecraft_token,
                                                          Json xsts_body) {
  using namespace asio::experimental::awaitable_operators;
  // Both branches run to their end before either outcome is looked at.
  auto profile = auth_detail::fetch_profile(client, std::move(minecraft_token));
  auto xbox = post_json(client, client.endpoints.xsts_url, std::move(xsts_body), false);
  // The awaitable && cancels the other branch only when one throws. A failed request comes back as
  // an expected holding an error, which counts as normal completion, so the other branch still
  // finishes.
  auto both = std::move(profile) && std::move(xbox);
  auto [profile_outcome, xbox_outcome] = co_await std::move(both);
  co_return ProfileAndXbox{std::move(profile_outcome), std::move(xbox_outcome)};
}

core::Task<std::expected<AuthResponse, AuthFailure>> xbox_minecraft_login(const AuthClient& client, Json token_reply) {
  // 1. The Microsoft tokens and the e-mail; no request.
  const TokenReply microsoft = read_token_reply(token_reply);
  // fail and failed build the same failure, one from a kind and a text, the other from a finished
  // AuthError whose kind is kept. Both copy the refresh token, because microsoft is still needed
  // for the record.
  auto fail = [&](AuthError::Kind kind, std::string text) {
    return std::unexpected(AuthFailure{AuthError(kind, std::move(text)), microsoft.refresh_token});
  };
  auto failed = [&](AuthError error) {
    return std::unexpected(AuthFailure{std::move(error), microsoft.refresh_token});
  };

  // 2. Xbox Live user authentication.
  Json user_auth_body{{"Properties",
                       {{"AuthMethod", "RPS"},
                        {"RpsTicket", "d=" + microsoft.access_token},
                        {"SiteName", client.settings.xbox_site_name}}},
                      {"RelyingParty", client.settings.xbox_auth_relying_party},
                      {"TokenType", "JWT"}};
  auto user_auth_request = post_json(client, client.endpoints.xbox_user_auth_url, std::move(user_auth_body), true);
  auto user_auth = co_await std::move(user_auth_request);
  if (!user_auth) co_return failed(std::move(user_auth.error()));
  // A refusal can arrive as ordinary JSON with an error text, so a reply that decoded well is
  // still tested before its token is read. Later steps do the same, each with its own error kind.
  if (auto error = error_member(*user_auth)) co_return fail(AuthError::Xbl, std::move(*error));
  const std::string user_token = text_member(*user_auth, "Token");
  // The user hash comes from this reply and not from the XSTS one; the Minecraft login sends it
  // together with the XSTS token.
  const std::string user_hash = text_at(*user_auth, "/DisplayClaims/xui/0/uhs");

  // 3. XSTS token for the Minecraft services.
  auto xsts_request = post_json(client, client.endpoints.xsts_url,
                                xsts_body(user_token, client.settings.minecraft_relying_party), true);
  auto xsts = co_await std::move(xsts_request);
  if (!xsts) co_return failed(std::move(xsts.error()));
  if (auto error = error_member(*xsts)) co_return fail(AuthError::Xsts, std::move(*error));
  const std::string xsts_token = text_member(*xsts, "Token");

  // 4. Minecraft login: the status is looked at before the body.
  core::http::Request login_request;
  login_request.method = "POST";
  login_request.url = client.endpoints.minecraft_login_url;
  login_request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // With hash "12" and XSTS token "ab" the identity token reads "XBL3.0 x=12;ab".
  login_request.body = core::json::dump_sorted(Json{{"identityToken", "XBL3.0 x=" + user_hash + ";" + xsts_token}});
  auto http = client.http;
  auto login_sending = http.send(std::move(login_request));
  auto login_reply = co_await std::move(login_sending);
  if (!login_reply) co_return fail(AuthError::Network, login_reply.error().to_string());
  // Checked before parsing, so an error page that is not JSON is reported by its status, for
  // example MINECRAFT_LOGIN_HTTP_429, and not as a parser message.
  if (!login_reply->ok())
    co_return fail(AuthError::McLogin, "MINECRAFT_LOGIN_HTTP_" + std::to_string(login_reply->status));
  auto login = core::json::parse(login_reply->body);
  if (!login) co_return fail(AuthError::Network, login.error().message);
  if (auto error = error_member(*login)) co_return fail(AuthError::McLogin, std::move(*error));
  const std::string minecraft_token = text_member(*login, "access_token");
  // An empty token would go out as a bare "Bearer " in the next requests and end up in the stored
  // record, so the chain stops here.
  if (minecraft_token.empty()) co_return fail(AuthError::McLogin, "MINECRAFT_LOGIN_TOKEN_MISSING");
  const std::int64_t expires_in = expires_in_seconds(*login);

  // 5. Ownership check.
  auto entitlements_url =
      invalid_endpoint_error(append_query_pair(client.endpoints.entitlements_url, "requestId", core::crypto::uuid_v4()),
                             microsoft.refresh_token);
  // This failure already holds the refresh token, given to invalid_endpoint_error above, so it is
  // passed on without the helpers.
  if (!entitlements_url) co_return std::unexpected(std::move(entitlements_url.error()));
  core::http::Request store_request;
  store_request.method = "GET";
  store_request.url = std::move(*entitlements_url);
  store_request.headers.emplace_back("Authorization", "Bearer " + minecraft_token);
  auto store_sending = http.send(std::move(store_request));
  auto store_reply = co_await std::move(store_sending);
  auto entitlements = auth_detail::decode_reply(std::move(store_reply));
  if (!entitlements) co_return failed(std::move(entitlements.error()));
  if (auto error = error_member(*entitlements)) co_return fail(AuthError::McStore, std::move(*error));
  // An items list that is empty, missing or without either product name ends here, before the
  // profile is asked for.
  if (!owns_the_game(*entitlements)) co_return fail(AuthError::McStore, "NO_MINECRAFT_ENTITLEMENTS");

  // 6. Profile and Xbox account, together.
  auto fetching = fetch_profile_and_xbox_account(client, minecraft_token,
                                                 xsts_body(user_token, client.settings.xbox_live_relying_party));
  // minecraft_token is const and therefore copied into the call; it is needed again for the
  // record.
  auto [profile, xbox] = co_await std::move(fetching);

  // 7. The profile's failure first, then the Xbox Live request's.
  if (!profile) co_return failed(std::move(profile.error()));
  if (!xbox) co_return failed(std::move(xbox.error()));
  // This is the second XSTS exchange, and its refusal gets the kind XboxAccount, which keeps it
  // apart from a refusal in step 3.
  if (auto error = error_member(*xbox)) co_return fail(AuthError::XboxAccount, std::move(*error));

  // 8. The record. The expiry wraps on overflow, as unsigned arithmetic does, without undefined behaviour.
  const std::uint64_t now = now_millis(client.time_source());
  // Seconds become milliseconds. With now at 1700000000000 and expires_in 86400, the lifetime is
  // 86400000 and the expiry 1700086400000. A negative -1 wraps to the equivalent of -1000, so the
  // sum lies one second before now.
  const std::uint64_t lifetime = static_cast<std::uint64_t>(expires_in) * 1000u;
  AuthResponse response;
  response.access_token = minecraft_token;
  // Made anew on each run, so a refresh, which runs this same chain, also changes the client
  // token.
  response.client_token = core::crypto::uuid_v4();
  response.uuid = std::move(profile->id);
  response.name = std::move(profile->name);
  response.email = microsoft.email;
  // Empty when the Microsoft reply had no refresh token; the refresh then puts the stored one
  // back.
  response.refresh_token = microsoft.refresh_token;
  response.user_properties = "{}";
  response.meta =
      AuthMeta{.type = "Xbox", .access_token_expires_in = static_cast<std::int64_t>(now + lifetime), .demo = false};
  response.xboxAccount = XboxAccount{.xuid = text_at(*xbox, "/DisplayClaims/xui/0/xid"),
                                     .gamertag = text_at(*xbox, "/DisplayClaims/xui/0/gtg"),
                                     .ageGroup = text_at(*xbox, "/DisplayClaims/xui/0/agg")};
  response.profile = ProfileData{.skins = std::move(profile->skins), .capes = std::move(profile->capes)};
  co_return response;
}

}  // namespace mcl
