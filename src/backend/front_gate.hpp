#pragma once
// The backend's side of the front gate (src/front_gate): the front access token's request, signed by the device
// key, and the reader of the backend's reply; the gate's timings, which the build settles with the backend's.
//
//     const std::string message = app::backend::front_signed_message(tag_line, timestamp, nonce);
//     std::optional<app::backend::FrontToken> token = app::backend::parse_front_token(status, body, now);

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace app::backend {

inline constexpr std::string_view kFrontTokenPath = "/api/launcher-client/front-token";
inline constexpr std::string_view kFrontCookieName = "av_front";

// The backend's accepted reply.
struct FrontToken {
  std::string token;           // 1 to 200 bytes: the cookie's value
  std::int64_t expires_at = 0;  // milliseconds since the Unix epoch

  bool operator==(const FrontToken&) const = default;
};

// What the device key gives a token request: its public key as the backend knows it, and its signature of the
// message (front_signed_message) for one timestamp and nonce.
struct DeviceSignature {
  std::string public_key;
  std::string signature;  // 128 lower-case hexadecimal characters
};
using FrontTokenSigner = std::function<DeviceSignature(std::int64_t timestamp, const std::string& nonce)>;

// The message a token request signs: the front-token tag line (14 bytes, ending in a line feed), the timestamp in
// decimal, "." and the nonce.
std::string front_signed_message(std::string_view tag_line, std::int64_t timestamp, std::string_view nonce);
// 16 random bytes in lower-case hexadecimal.
std::string new_nonce();

// parse_front_token: a token only for a 2xx status with a "token" string of 1 to 200 bytes; its expiry is
// "expiresAt" when an integer later than `now`, else now + 30 minutes.
std::optional<FrontToken> parse_front_token(std::uint16_t status, const core::json::Json& body, std::int64_t now);

// The front gate's timings and tag line (src/front_gate).
struct FrontGateSettings {
  std::string tag_line;  // the front-token tag line of the build, line feed included
  std::chrono::milliseconds attempt_pause{2000};     // between the attempts of one fetch
  std::chrono::milliseconds healthy_interval{60000};  // between checks while admitted
  std::chrono::milliseconds failure_step{30000};     // × failures (1 to 3)
  std::chrono::milliseconds failure_cap{120000};     // from 4 failures on
  std::chrono::milliseconds refresh_margin{900000};  // refresh once this little is left
  std::chrono::milliseconds default_lifetime{1800000};
};

// Milliseconds since the Unix epoch of a wall-clock time; 0 before the epoch.
std::int64_t unix_millis(std::chrono::system_clock::time_point time);

}  // namespace app::backend
