#include "src/backend/front_gate.hpp"

#include <limits>
#include <utility>

#include "core/crypto/crypto.hpp"

namespace app::backend {

namespace {

using core::json::Json;

constexpr std::size_t kMaxTokenBytes = 200;

}  // namespace

std::int64_t unix_millis(std::chrono::system_clock::time_point time) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return millis < 0 ? 0 : static_cast<std::int64_t>(millis);
}

std::string front_signed_message(std::string_view tag_line, std::int64_t timestamp, std::string_view nonce) {
  std::string message(tag_line);
  message += std::to_string(timestamp);
  message += '.';
  message += nonce;
  return message;
}

std::string new_nonce() { return core::crypto::to_hex(core::crypto::random_bytes(16)); }

std::optional<FrontToken> parse_front_token(std::uint16_t status, const Json& body, std::int64_t now) {
  if (status < 200 || status > 299) return std::nullopt;
  const std::string* text = core::json::string_member(body, "token");
  if (text == nullptr || text->empty() || text->size() > kMaxTokenBytes) return std::nullopt;

  std::int64_t expires_at = now + 1'800'000;
  if (const Json* expiry = core::json::member(body, "expiresAt")) {
    std::optional<std::int64_t> given;
    if (expiry->is_number_integer() && !expiry->is_number_unsigned()) {
      given = expiry->get<std::int64_t>();
    } else if (expiry->is_number_unsigned() &&
               expiry->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      given = static_cast<std::int64_t>(expiry->get<std::uint64_t>());
    }
    if (given && *given > now) expires_at = *given;
  }
  return FrontToken{*text, expires_at};
}

}  // namespace app::backend
