/*
 * Turns service addresses and ids into a ready sign-in client and builds the URLs used with it.
 * new_auth_client reads its options once: it replaces an empty id or redirect URI from the
 * settings, joins base addresses and paths through microsoft_endpoints and sets up the HTTP
 * client. The result is a plain value, from which build_authorize_url takes its parts.
 * append_query_pair and invalid_endpoint_error are meant to be chained: the first parses and
 * extends a URL, the second turns its text error into the failure that the login chain returns.
 */
#include "mc-launcher/auth/client.hpp"

#include <cstddef>
#include <utility>

#include <curl/curl.h>

#include "core/text/utf8.hpp"
#include "mc-launcher/auth/auth_settings.hpp"

namespace mcl {

// The settings are built on the first call, which C++ makes thread-safe for a local static, and
// stay unchanged until the program ends. Callers may therefore keep the reference, and the default
// arguments that use it never dangle.
const AuthSettings& default_auth_settings() {
  static const AuthSettings settings = [] {
    AuthSettings s;
    s.microsoft_base = build_settings::kMicrosoftAuthBase;
    s.xbox_user_auth_base = build_settings::kXboxUserAuthBase;
    s.xsts_base = build_settings::kXstsBase;
    s.minecraft_base = build_settings::kMinecraftServicesBase;
    s.redirect_uri = build_settings::kMicrosoftRedirectUri;
    s.default_client_id = build_settings::kMicrosoftDefaultClientId;
    s.application_client_id = build_settings::kMicrosoftClientId;
    s.cobrand_id = build_settings::kMicrosoftCobrandId;
    s.xbox_site_name = build_settings::kXboxSiteName;
    s.xbox_auth_relying_party = build_settings::kXboxAuthRelyingParty;
    s.minecraft_relying_party = build_settings::kMinecraftRelyingParty;
    s.xbox_live_relying_party = build_settings::kXboxLiveRelyingParty;
    s.timeout = std::chrono::seconds(build_settings::kAuthTimeoutSeconds);
    return s;
  }();
  return settings;
}

AuthEndpoints microsoft_endpoints(const AuthSettings& settings) {
  return AuthEndpoints{
      .token_url = settings.microsoft_base + "/oauth20_token.srf",
      .authorize_url = settings.microsoft_base + "/oauth20_authorize.srf",
      .xbox_user_auth_url = settings.xbox_user_auth_base + "/user/authenticate",
      .xsts_url = settings.xsts_base + "/xsts/authorize",
      .minecraft_login_url = settings.minecraft_base + "/authentication/login_with_xbox",
      .entitlements_url = settings.minecraft_base + "/entitlements/license",
      .profile_url = settings.minecraft_base + "/minecraft/profile",
  };
}

AuthClient new_auth_client(asio::any_io_executor executor, std::string client_id, std::string redirect_uri,
                           AuthOptions options) {
  // One whole-request limit and nothing else of our own: no user agent, no default header, the HTTP client's
  // own redirect rule.
  core::http::ClientOptions http;
  http.user_agent.clear();
  http.default_headers.clear();
  http.timeouts = core::http::Timeouts{
      .connect = std::chrono::milliseconds(0), .read = std::chrono::milliseconds(0), .total = options.settings.timeout};
  // Braced initializers run in the order written. The default ids and the endpoints are copied out
  // of options.settings first, and the settings themselves are moved last; moving them earlier
  // would leave those reads with emptied strings.
  AuthClient client{
      .client_id = client_id.empty() ? options.settings.default_client_id : std::move(client_id),
      .redirect_uri = redirect_uri.empty() ? options.settings.redirect_uri : std::move(redirect_uri),
      .endpoints = microsoft_endpoints(options.settings),
      .http = core::http::Client(std::move(executor), std::move(http)),
      .settings = std::move(options.settings),
      .clock = options.clock,
  };
  return client;
}

// The scope list is written already percent-encoded, with %20 between the scopes. offline_access
// asks for the refresh token, and openid with email for the identity token from which
// read_token_reply takes the e-mail.
std::string build_authorize_url(const AuthClient& client) {
  std::string url = client.endpoints.authorize_url;
  url += "?client_id=";
  url += client.client_id;
  url += "&response_type=code&redirect_uri=";
  url += client.redirect_uri;
  url += "&scope=XboxLive.signin%20offline_access%20openid%20email&cobrandid=";
  url += client.settings.cobrand_id;
  url += "&prompt=select_account";
  return url;
}

std::string format_auth_error(const AuthError& error) { return error.display(); }

// The loop has no increment because next_code_point advances i. It stops at the first code point
// that is not white space, so " ab" comes back with its blank, while "" and "  " run through and
// select the application's id.
std::string microsoft_client_id(std::optional<std::string_view> override, const AuthSettings& settings) {
  if (override) {
    const std::string_view text = *override;
    for (std::size_t i = 0; i < text.size();) {
      // A byte that is no well-formed UTF-8 is not white space either.
      const auto c = core::text::next_code_point(text, i);
      if (!c || !core::text::is_white_space(*c)) return std::string(text);
    }
  }
  return settings.application_client_id;
}

std::expected<std::string, AuthFailure> invalid_endpoint_error(std::expected<std::string, std::string> parsed,
                                                               std::string_view refresh_token) {
  if (parsed) return std::move(*parsed);
  return std::unexpected(AuthFailure{AuthError(AuthError::McStore, "INVALID_ENDPOINT"), std::string(refresh_token)});
}

std::expected<std::string, std::string> append_query_pair(std::string_view url, std::string_view name,
                                                          std::string_view value) {
  // The handle and both strings that libcurl allocates are released by hand, so every path after
  // this check must reach the cleanup at the end instead of returning early.
  CURLU* u = curl_url();
  if (!u) return std::unexpected(std::string("out of memory"));
  const std::string text(url);
  const std::string pair = std::string(name) + "=" + std::string(value);
  // This preset error stands when the URL parses but its scheme is neither http nor https, or when
  // libcurl cannot hand back the scheme or the finished URL.
  std::expected<std::string, std::string> out = std::unexpected(std::string("not an http(s) URL"));
  char* scheme = nullptr;
  char* full = nullptr;
  // With flags 0 libcurl guesses no scheme, so a text such as "host/path" fails here instead of
  // being taken as an http address.
  if (const CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    out = std::unexpected(std::string(curl_url_strerror(rc)));
  } else if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
             (std::string_view(scheme) == "http" || std::string_view(scheme) == "https")) {
    // CURLU_URLENCODE form-encodes the pair (a blank becomes "+"); the '=' between name and value stays.
    if (const CURLUcode rc = curl_url_set(u, CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
        rc != CURLUE_OK) {
      out = std::unexpected(std::string(curl_url_strerror(rc)));
    } else if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
      out = std::string(full);
    }
  }
  // curl_free accepts null, so the paths that never filled scheme or full need no test.
  curl_free(scheme);
  curl_free(full);
  curl_url_cleanup(u);
  return out;
}

}  // namespace mcl
