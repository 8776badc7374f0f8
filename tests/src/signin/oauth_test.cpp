// The sign-in's additions to the authorization-code flow, and the page's client id.

#include "src/signin/oauth.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"

namespace {

using namespace app::signin;

// Checks the parameters appended to an authorize address, the challenge derived from the verifier,
// and which payloads pass as a client id; random values are checked by their form, and the address
// is rebuilt from them.
TEST(AuthorizeExtras, StateAndChallengeFollowTheAuthorizeAddressUnchanged) {
  const std::string base = "https://login.example/authorize?client_id=x&response_type=code&scope=XboxLive.signin";
  const auto extras = new_authorize_extras(true);
  EXPECT_TRUE(std::regex_match(extras.state, std::regex("[0-9a-f]{32}")));
  ASSERT_TRUE(extras.code_verifier);
  // 43 characters is the unpadded base64url length of 32 bytes: 256 bits at 6 per character,
  // rounded up.
  EXPECT_TRUE(std::regex_match(*extras.code_verifier, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_EQ(authorize_url_with_extras(base, extras),
            base + "&state=" + extras.state + "&code_challenge=" + code_challenge_s256(*extras.code_verifier) +
                "&code_challenge_method=S256");
  // Each call draws a new state, so one sign-in's redirect does not match another's.
  EXPECT_NE(new_authorize_extras(true).state, extras.state);

  const auto without = new_authorize_extras(false);
  EXPECT_FALSE(without.code_verifier);
  EXPECT_EQ(authorize_url_with_extras(base, without), base + "&state=" + without.state);
}

TEST(AuthorizeExtras, TheChallengeIsTheStandardS256OfTheVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(ClientIdOverride, OnlyClientIdFormsAreTaken) {
  using Result = std::expected<std::optional<std::string>, std::string_view>;
  // Three outcomes: no override for an absent or blank payload, the id as given, or the error
  // text. Blank includes the ideographic space U+3000, yet a valid id is not trimmed, so one
  // leading space makes it invalid. Sixteen hex digits or the dashed form pass; 32 digits without
  // dashes do not.
  const std::pair<std::optional<std::string>, Result> cases[] = {
      {std::nullopt, std::optional<std::string>()},
      {"", std::optional<std::string>()},
      {" \t\u3000", std::optional<std::string>()},
      {"00000000-0000-0000-0000-00004C12AE6F", std::optional<std::string>("00000000-0000-0000-0000-00004C12AE6F")},
      {"000000004C12AE6F", std::optional<std::string>("000000004C12AE6F")},
      {" 000000004C12AE6F", std::unexpected(kInvalidClientIdText)},
      {"00000000-0000-0000-0000-00004C12AE6G", std::unexpected(kInvalidClientIdText)},
      {"00000000000000000000000000000000", std::unexpected(kInvalidClientIdText)},
      {"https://evil.example/?x=", std::unexpected(kInvalidClientIdText)},
  };
  for (const auto& [payload, expected] : cases) EXPECT_EQ(client_id_override(payload), expected) << payload.value_or("<none>");
}

}  // namespace
