/*
 * Cuts the payload out of the token, decodes and parses it, and turns its expiry from seconds into
 * milliseconds; the first step that fails ends the reading with no value.
 */
#include "src/backend/jwt.hpp"

#include <limits>
#include <string>

#include "core/crypto/crypto.hpp"
#include "core/json/json.hpp"

namespace app::backend {

std::optional<std::int64_t> jwt_expiry(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  // A token with a single dot is accepted too: everything after that dot is then the payload.
  if (const auto second = payload.find('.'); second != std::string_view::npos) payload = payload.substr(0, second);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);

  const auto bytes = core::crypto::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  const auto claims = core::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!claims) return std::nullopt;
  const core::json::Json* exp = core::json::member(*claims, "exp");
  if (exp == nullptr || !exp->is_number_integer()) return std::nullopt;

  std::int64_t seconds = 0;
  if (exp->is_number_unsigned()) {
    const auto value = exp->get<std::uint64_t>();
    // Above the signed maximum the cast below would give a negative time.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    seconds = static_cast<std::int64_t>(value);
  } else {
    seconds = exp->get<std::int64_t>();
  }
  std::int64_t millis = 0;
  // 1700000000 s becomes 1700000000000 ms; a product outside 64 bits gives no expiry instead of a
  // wrapped one.
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &millis)) return std::nullopt;
  return millis;
}

}  // namespace app::backend
