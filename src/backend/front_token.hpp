#pragma once
// The backend's reply to a front-token request: the token the front gate puts into the main window as its
// session cookie, and when it expires.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.hpp"

namespace app::backend {

// The backend's accepted reply.
struct FrontToken {
  std::string token;           // 1 to 200 bytes: the cookie's value
  std::int64_t expires_at = 0;  // milliseconds since the Unix epoch

  bool operator==(const FrontToken&) const = default;
};

// parse_front_token: a token only for a 2xx status with a "token" string of 1 to 200 bytes; its expiry is
// "expiresAt" when an integer later than `now`, else now + 30 minutes.
std::optional<FrontToken> parse_front_token(std::uint16_t status, const core::json::Json& body, std::int64_t now);

}  // namespace app::backend
