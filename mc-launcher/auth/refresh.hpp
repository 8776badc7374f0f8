#pragma once
// Token refresh and validation of a stored Minecraft account before it is used.
//
// When the Minecraft token expires within two hours (or has expired), the whole account is renewed with the
// Microsoft refresh token and the login chain; otherwise the stored token is checked against the Minecraft
// profile service and the profile's skins and capes are refreshed. Nothing is stored, shown or logged: what
// becomes of the result is the caller's matter. Racing the call against a cancellation token (core::race)
// abandons the request in flight.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/runtime/runtime.hpp"
#include "mc-launcher/auth/account.hpp"
#include "mc-launcher/auth/client.hpp"

namespace mcl {

inline constexpr std::int64_t kRefreshMarginMillis = 7'200'000;

// True when `now` >= `expires_at` - kRefreshMarginMillis (the subtraction wraps, the comparison is signed): an
// expiry of 0, or one written in seconds, is always due.
bool refresh_due(std::int64_t expires_at, std::uint64_t now);

// `client_id`: the client id that obtained the account's refresh token (a refresh token is bound to it);
// none, or a blank text, is the application's own (`microsoft_client_id`). A refresh reply without a refresh
// token keeps the stored one.
core::Task<std::expected<AuthResponse, AuthError>> ensure_fresh_auth(AuthResponse stored,
                                                                     std::optional<std::string> client_id,
                                                                     AuthOptions options = {});

}  // namespace mcl
