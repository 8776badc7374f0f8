#pragma once
// The sign-in client of the Minecraft account authentication: the settings of the services it talks to, the
// table of their seven endpoints, the client (OAuth client id, redirect URI, endpoints, one HTTP client), the
// address of the Microsoft authorization page, the application's client id and the failure value of the
// login chain and the refresh.
//
// The error of every operation is `mcl::AuthError` (mc-launcher/types): its display text is
// `format_auth_error`. No operation of this library writes a log line, and no error text carries a token or
// a request body.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "core/http/http.hpp"
#include "core/runtime/clock.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// The values the public Microsoft, Xbox Live and Minecraft services fix, and the application's own
// registration with them. Release builds take them from the build settings (`default_auth_settings`); tests
// point the four base addresses at a loopback fake and shorten the time-out.
struct AuthSettings {
  // Base addresses (scheme, host, optional port; no trailing '/') of the four services.
  std::string microsoft_base;       // Microsoft account sign-in (OAuth 2.0): token and authorize endpoints
  std::string xbox_user_auth_base;  // Xbox Live user authentication
  std::string xsts_base;            // Xbox Live XSTS authorization
  std::string minecraft_base;       // Minecraft services: login, entitlements, profile
  // The redirect URI used when a sign-in gives none (the Microsoft desktop redirect page).
  std::string redirect_uri;
  // The 16-digit public client id used when a sign-in client is built with the empty client id.
  std::string default_client_id;
  // The application's own 36-character client id (`microsoft_client_id` without an override).
  std::string application_client_id;
  // The sign-in cobranding identifier sent to the authorization page.
  std::string cobrand_id;
  // Values fixed by the Xbox Live services.
  std::string xbox_site_name;           // "SiteName" of the user authentication
  std::string xbox_auth_relying_party;  // relying party of the user authentication
  std::string minecraft_relying_party;  // relying party of the XSTS token for the Minecraft services
  std::string xbox_live_relying_party;  // relying party of the XSTS token for Xbox Live
  // Whole-request limit of every request of a sign-in client, from its start to the last body byte.
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
};

// The settings of this build.
const AuthSettings& default_auth_settings();

// The seven complete service URLs, in this order.
struct AuthEndpoints {
  std::string token_url;            // <microsoft>/oauth20_token.srf
  std::string authorize_url;        // <microsoft>/oauth20_authorize.srf
  std::string xbox_user_auth_url;   // <xbox user auth>/user/authenticate
  std::string xsts_url;             // <xsts>/xsts/authorize
  std::string minecraft_login_url;  // <minecraft>/authentication/login_with_xbox
  std::string entitlements_url;     // <minecraft>/entitlements/license
  std::string profile_url;          // <minecraft>/minecraft/profile
};

AuthEndpoints microsoft_endpoints(const AuthSettings& settings = default_auth_settings());

// What a sign-in client is built with besides its client id and redirect URI.
struct AuthOptions {
  AuthSettings settings = default_auth_settings();
  // The clock of `now_millis` (the Minecraft token's expiry, the refresh decision); null: the system clock.
  const core::Clock* clock = nullptr;
};

// One sign-in or one refresh owns one; nothing in it changes after construction. Copies share the HTTP client's
// connection pool.
struct AuthClient {
  std::string client_id;
  std::string redirect_uri;
  AuthEndpoints endpoints;
  core::http::Client http;  // `settings.timeout` in total per request; no user agent, no default header
  AuthSettings settings;
  const core::Clock* clock = nullptr;

  const core::Clock& time_source() const { return clock ? *clock : core::real_clock(); }
};

// The empty client id selects `settings.default_client_id`, the empty redirect URI `settings.redirect_uri`;
// any other text is used as it is. The HTTP client runs its transfers on `executor` (the awaiting coroutine
// resumes on its own executor).
AuthClient new_auth_client(asio::any_io_executor executor, std::string client_id, std::string redirect_uri,
                           AuthOptions options = {});

// The Microsoft authorization page with client id, redirect URI (both inserted as they are), scopes,
// cobranding id and "prompt=select_account".
std::string build_authorize_url(const AuthClient& client);

// The display text: "oauth2 error: <text>", ..., "authentication cancelled".
std::string format_auth_error(const AuthError& error);

// The application's client id: `override` when it is given and not blank (Unicode white space at both ends
// does not count; the override is then returned untrimmed), else `settings.application_client_id`.
std::string microsoft_client_id(std::optional<std::string_view> override,
                                const AuthSettings& settings = default_auth_settings());

// The failure of the login chain and of the refresh: the error, and the Microsoft refresh token of the
// failed attempt (the chain always fills it with its input's).
struct AuthFailure {
  AuthError error;
  std::optional<std::string> refresh_token;
};

// A parsed service URL (`append_query_pair`) passes through; a parse failure becomes McStore
// "INVALID_ENDPOINT" carrying a copy of `refresh_token` (the parser's own message is dropped).
std::expected<std::string, AuthFailure> invalid_endpoint_error(std::expected<std::string, std::string> parsed,
                                                               std::string_view refresh_token);

// `url` parsed as an absolute http(s) URL with the pair `name`=`value` appended to its query, form-encoded,
// after any pairs it already has; or the parser's message.
std::expected<std::string, std::string> append_query_pair(std::string_view url, std::string_view name,
                                                          std::string_view value);

}  // namespace mcl
