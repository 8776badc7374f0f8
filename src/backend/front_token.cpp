/*
 * Checks a token reply step by step, from status to object to token text, and returns nothing at
 * the first failure, whereas a bad expiry only falls back to the default.
 */
#include "src/backend/front_token.hpp"

#include <cstddef>
#include <limits>

namespace app::backend {

namespace {

constexpr std::size_t kMaxTokenBytes = 200;

}  // namespace

std::optional<FrontToken> parse_front_token(std::uint16_t status, const core::json::Json& body, std::int64_t now) {
  if (status < 200 || status > 299) return std::nullopt;
  if (!body.is_object()) return std::nullopt;
  const auto token = body.find("token");
  if (token == body.end() || !token->is_string()) return std::nullopt;
  const auto& text = token->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxTokenBytes) return std::nullopt;

  std::int64_t expires_at = now + 1'800'000;
  const auto expiry = body.find("expiresAt");
  if (expiry != body.end()) {
    std::optional<std::int64_t> given;
    // Signed and unsigned integers are read apart so that a value above the int64 maximum is
    // ignored instead of turning negative in the cast.
    if (expiry->is_number_integer() && !expiry->is_number_unsigned()) {
      given = expiry->get<std::int64_t>();
    } else if (expiry->is_number_unsigned() &&
               expiry->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      given = static_cast<std::int64_t>(expiry->get<std::uint64_t>());
    }
    // With now = 1000, an "expiresAt" of 900 is ignored and 1801000 stands.
    if (given && *given > now) expires_at = *given;
  }
  return FrontToken{text, expires_at};
}

}  // namespace app::backend
