// The session restore: the expiry read from the backend token.

#include "src/backend/jwt.hpp"

#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"
#include "core/json/json.hpp"

namespace {

using core::json::Json;
namespace backend = app::backend;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string payload_of(const std::string& claims) { return core::crypto::base64url_encode(bytes_of(claims)); }
std::string jwt_with(const std::string& payload) { return "eyJhbGciOiJIUzI1NiJ9." + payload + ".c2lnbmF0dXJl"; }

TEST(JwtExpiry, TheExpClaimInMilliseconds) {
  struct Case {
    std::string token;
    std::optional<std::int64_t> expiry;
  };
  const Case cases[] = {
      {jwt_with(payload_of(R"({"sub":"42","exp":1700000000})")), 1'700'000'000'000},
      {jwt_with(payload_of(R"({"exp":-5})")), -5000},
      {jwt_with(payload_of(R"({"exp":9223372036854775})")), 9'223'372'036'854'775'000},
      {"x." + payload_of(R"({"exp":1})"), 1000},                               // no signature segment
      {"h." + payload_of(R"({"exp":2})") + ".s.more", 2000},                   // the segment after the first dot
      {jwt_with(payload_of(R"({"exp":9223372036854776})")), std::nullopt},      // × 1000 overflows
      {jwt_with(payload_of(R"({"exp":9223372036854775808})")), std::nullopt},   // beyond 64 bits
      {jwt_with(payload_of(R"({"exp":1700000000.5})")), std::nullopt},
      {jwt_with(payload_of(R"({"exp":1.0})")), std::nullopt},
      {jwt_with(payload_of(R"({"exp":"1700000000"})")), std::nullopt},
      {jwt_with(payload_of(R"({"iat":1700000000})")), std::nullopt},
      {jwt_with(payload_of(R"([1700000000])")), std::nullopt},
      {jwt_with(payload_of("not json")), std::nullopt},
      {jwt_with(""), std::nullopt},
      {"no-dot-at-all", std::nullopt},
      {"", std::nullopt},
      {jwt_with("e30!"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(backend::jwt_expiry(c.token), c.expiry) << c.token;
}

TEST(JwtExpiry, PaddingIsIgnoredButTheStandardAlphabetAndLeftoverBitsAreRefused) {
  // Claims whose encoding holds "-" or "_", which the standard alphabet writes "+" or "/".
  std::string claims;
  std::string payload;
  for (std::string filler; payload.find_first_of("-_") == std::string::npos; filler += "?") {
    claims = R"({"exp":1700000000,"f":")" + filler + "\"}";
    payload = payload_of(claims);
  }
  ASSERT_NE(payload.size() % 4, 0u) << "the loop must end on a length that needs padding";
  EXPECT_EQ(backend::jwt_expiry(jwt_with(payload)), 1'700'000'000'000);
  EXPECT_EQ(backend::jwt_expiry(jwt_with(core::crypto::base64url_encode(bytes_of(claims), true))), 1'700'000'000'000);
  EXPECT_EQ(backend::jwt_expiry(jwt_with(payload + "===")), 1'700'000'000'000);

  std::string standard = payload;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  EXPECT_EQ(backend::jwt_expiry(jwt_with(standard)), std::nullopt);

  // The last symbol carries bits beyond the payload's length: not the canonical encoding.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string loose = payload;
  loose.back() = alphabet[alphabet.find(loose.back()) | 1];
  EXPECT_EQ(backend::jwt_expiry(jwt_with(loose)), std::nullopt);
}

}  // namespace
