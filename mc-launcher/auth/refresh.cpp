#include "mc-launcher/auth/refresh.hpp"

#include <utility>

#include <asio/this_coro.hpp>

#include "mc-launcher/auth/detail.hpp"
#include "mc-launcher/auth/login.hpp"
#include "mc-launcher/auth/requests.hpp"

namespace mcl {
namespace {

using core::json::Json;

core::Task<std::expected<AuthResponse, AuthError>> refresh(const AuthClient& client, AuthResponse stored) {
  Form form{{"grant_type", "refresh_token"}, {"client_id", client.client_id}, {"refresh_token", stored.refresh_token}};
  auto posting = post_token_form(client, std::move(form));
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto error = auth_detail::error_member(*reply)) co_return std::unexpected(AuthError(AuthError::OAuth2, *error));
  auto login = xbox_minecraft_login(client, *reply);
  auto renewed = co_await std::move(login);
  if (!renewed) co_return std::unexpected(std::move(renewed.error().error));
  // A reply without a refresh token leaves the stored one in force (the service keeps it valid); taking the
  // empty text would erase the credential and force a new sign-in.
  if (renewed->refresh_token.empty()) renewed->refresh_token = std::move(stored.refresh_token);
  co_return std::move(*renewed);
}

core::Task<std::expected<AuthResponse, AuthError>> validate(const AuthClient& client, AuthResponse stored) {
  // The stored token against the profile service; only the skins and capes change.
  auto fetching = auth_detail::fetch_profile(client, stored.access_token);
  auto profile = co_await std::move(fetching);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  stored.profile = ProfileData{.skins = std::move(profile->skins), .capes = std::move(profile->capes)};
  co_return std::move(stored);
}

}  // namespace

bool refresh_due(std::int64_t expires_at, std::uint64_t now) {
  // Wrapping subtraction in unsigned arithmetic, signed comparison: no overflow, no undefined behaviour.
  const auto threshold = static_cast<std::int64_t>(static_cast<std::uint64_t>(expires_at) -
                                                   static_cast<std::uint64_t>(kRefreshMarginMillis));
  return static_cast<std::int64_t>(now) >= threshold;
}

core::Task<std::expected<AuthResponse, AuthError>> ensure_fresh_auth(AuthResponse stored,
                                                                     std::optional<std::string> client_id,
                                                                     AuthOptions options) {
  std::optional<std::string_view> given;
  if (client_id) given = *client_id;
  std::string id = microsoft_client_id(given, options.settings);
  auto executor = co_await asio::this_coro::executor;
  const AuthClient client = new_auth_client(std::move(executor), std::move(id), std::string(), std::move(options));
  const std::uint64_t now = now_millis(client.time_source());
  if (refresh_due(stored.meta.access_token_expires_in, now)) {
    auto refreshing = refresh(client, std::move(stored));
    co_return co_await std::move(refreshing);
  }
  auto validating = validate(client, std::move(stored));
  co_return co_await std::move(validating);
}

}  // namespace mcl
