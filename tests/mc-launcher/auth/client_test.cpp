// The sign-in client: its defaults, the authorization address, the error texts, the application's client id,
// and the small pure helpers of the requests (form encoding, identity-token claims, the clock, the refresh
// decision).

#include "mc-launcher/auth/client.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/auth/refresh.hpp"
#include "mc-launcher/auth/requests.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/fake_clock.hpp"

namespace mcl::testing {
namespace {

using Json = core::json::Json;

// The crypto function takes bytes, so the text is viewed as bytes without a copy; the view is used
// within this one call. Padding is off by default because decode_jwt_claims() expects token parts
// without it.
std::string base64url(std::string_view text, bool pad = false) {
  return core::crypto::base64url_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), pad);
}

// Only the settings these tests look at are replaced; the others, such as the timeout, keep the
// defaults of AuthSettings. The host is a placeholder, as the tests build clients and addresses
// but send no request.
AuthOptions test_options() {
  AuthOptions options;
  options.settings.microsoft_base = "https://login.example";
  options.settings.redirect_uri = "https://login.example/oauth20_desktop.srf";
  options.settings.default_client_id = "00000000deadbeef";
  options.settings.cobrand_id = "8058f65d-ce06-4c30-9559-473c9275a65d";
  return options;
}

// Two clients from the same settings: one given empty texts, one given texts of its own.
TEST(SignInClient, EmptyTextsSelectTheDefaultsAndOthersAreKeptAsTheyAre) {
  core::PrivateRuntime runtime("auth-client");
  const AuthClient defaults = new_auth_client(runtime.executor(), "", "", test_options());
  EXPECT_EQ(defaults.client_id, "00000000deadbeef");
  EXPECT_EQ(defaults.redirect_uri, "https://login.example/oauth20_desktop.srf");
  // The token address is made from microsoft_base and not from the redirect address, although both
  // share a host here.
  EXPECT_EQ(defaults.endpoints.token_url, "https://login.example/oauth20_token.srf");

  // A single space is not empty and so does not select the default. This differs from
  // microsoft_client_id(), tested below, where a blank override counts as none. The redirect
  // address keeps its space, so nothing is encoded or checked at this point.
  const AuthClient given = new_auth_client(runtime.executor(), " ", "http://x/cb?a=b c", test_options());
  EXPECT_EQ(given.client_id, " ");
  EXPECT_EQ(given.redirect_uri, "http://x/cb?a=b c");
  // No user agent and no default header of our own; one whole-request limit.
  EXPECT_EQ(given.http.options().user_agent, "");
  EXPECT_TRUE(given.http.options().default_headers.empty());
  // test_options() sets no timeout, so the 15 seconds are the default carried over into the HTTP
  // client.
  EXPECT_EQ(given.http.options().timeouts.total, std::chrono::seconds(15));
}

// Each base gets a different host, so an address built from the wrong base fails the comparison.
TEST(SignInClient, EndpointsAreTheFourBasesWithTheirFixedPaths) {
  AuthSettings settings;
  settings.microsoft_base = "https://m";
  settings.xbox_user_auth_base = "https://u";
  settings.xsts_base = "https://x";
  settings.minecraft_base = "https://g";
  const AuthEndpoints e = microsoft_endpoints(settings);
  EXPECT_THAT((std::vector<std::string>{e.token_url, e.authorize_url, e.xbox_user_auth_url, e.xsts_url,
                                        e.minecraft_login_url, e.entitlements_url, e.profile_url}),
              ::testing::ElementsAre("https://m/oauth20_token.srf", "https://m/oauth20_authorize.srf",
                                     "https://u/user/authenticate", "https://x/xsts/authorize",
                                     "https://g/authentication/login_with_xbox", "https://g/entitlements/license",
                                     "https://g/minecraft/profile"));
  // The build's own settings are complete https addresses.
  for (const std::string* base :
       {&default_auth_settings().microsoft_base, &default_auth_settings().xsts_base,
        &default_auth_settings().xbox_user_auth_base, &default_auth_settings().minecraft_base}) {
    // The paths are appended to these bases, so each has to bring its own scheme.
    EXPECT_TRUE(base->starts_with("https://")) << *base;
  }
  EXPECT_EQ(default_auth_settings().timeout, std::chrono::seconds(15));
}

TEST(SignInClient, AuthorizeAddressInsertsIdAndRedirectUnencoded) {
  core::PrivateRuntime runtime("auth-client");
  // The space in "my id" must show up in the address as a plain space, not as %20 or +. The scope
  // does contain %20, but as part of its fixed text.
  const AuthClient client = new_auth_client(runtime.executor(), "my id", "", test_options());
  EXPECT_EQ(build_authorize_url(client),
            "https://login.example/oauth20_authorize.srf?client_id=my id&response_type=code"
            "&redirect_uri=https://login.example/oauth20_desktop.srf"
            "&scope=XboxLive.signin%20offline_access%20openid%20email"
            "&cobrandid=8058f65d-ce06-4c30-9559-473c9275a65d&prompt=select_account");
}

// The text follows the prefix without trimming or escaping: an empty text leaves "oauth2 error: "
// with its trailing space, and a line break stays in. Cancellation has neither prefix nor text of
// its own.
TEST(SignInClient, ErrorDisplayIsThePrefixAndTheTextAsItIs) {
  EXPECT_EQ(format_auth_error(AuthError(AuthError::McStore, "INVALID_ENDPOINT")), "mcStore error: INVALID_ENDPOINT");
  EXPECT_EQ(format_auth_error(AuthError(AuthError::OAuth2, "")), "oauth2 error: ");
  EXPECT_EQ(format_auth_error(AuthError::cancelled()), "authentication cancelled");
  EXPECT_EQ(format_auth_error(AuthError(AuthError::XboxAccount, "a\nb")), "xboxAccount error: a\nb");
}

// Blankness decides whether the override is used, but the override itself is not trimmed: " given
// " is returned with both spaces, while " \t\n" gives way to the setting.
TEST(SignInClient, ApplicationClientIdIsTheOverrideUnlessBlank) {
  AuthSettings settings;
  settings.application_client_id = "00000000-1111-4222-8333-444444444444";
  const std::string builtin = settings.application_client_id;
  struct Case {
    std::optional<std::string> override;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, builtin}, {"", builtin},
      {" \t\n", builtin},      {"\u3000\u00a0", builtin},  // Unicode white space (ideographic space, no-break space)
      {" given ", " given "},                              // returned untrimmed
      {"\xff", "\xff"},                                    // not UTF-8: not white space either
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.override.value_or("<none>"));
    // An absent override stays nullopt. Otherwise the view points into the string held by the
    // case, which lives as long as the loop.
    std::optional<std::string_view> view;
    if (c.override) view = *c.override;
    EXPECT_EQ(microsoft_client_id(view, settings), c.expected);
  }
}

TEST(SignInClient, EntitlementsAddressGetsItsQueryPairOrInvalidEndpoint) {
  // The pair is joined with "?" when the address has no query and with "&" when it has one; the
  // existing query x=1 is kept. The value is form encoded, so "a b" becomes a+b.
  EXPECT_EQ(append_query_pair("https://g/entitlements/license", "requestId", "abc"),
            "https://g/entitlements/license?requestId=abc");
  EXPECT_EQ(append_query_pair("https://g/e?x=1", "requestId", "a b"), "https://g/e?x=1&requestId=a+b");
  EXPECT_FALSE(append_query_pair("not a url", "requestId", "abc"));
  // A well-formed address is refused too when its scheme is not one for web requests.
  EXPECT_FALSE(append_query_pair("ftp://g/e", "requestId", "abc"));

  // A failed append becomes an AuthFailure that carries the refresh token, so the caller still has
  // it after the failure. A good address passes through unchanged, as the last check shows.
  auto failure = invalid_endpoint_error(append_query_pair("::", "requestId", "abc"), "refresh-1");
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().error, AuthError(AuthError::McStore, "INVALID_ENDPOINT"));
  EXPECT_EQ(failure.error().refresh_token, "refresh-1");
  EXPECT_EQ(invalid_endpoint_error(std::string("https://ok"), "r"), std::string("https://ok"));
}

// A space becomes +, while * - . _ stay. The tilde is encoded as %7E, unlike in ordinary percent
// encoding. Encoding goes by byte, so é, two bytes in UTF-8, gives %C3%A9.
TEST(ServiceRequests, FormEncodingKeepsOnlyTheUnreservedBytes) {
  EXPECT_EQ(form_encode({{"grant_type", "refresh_token"}, {"v", "a b/c:d*-._~é&="}}),
            "grant_type=refresh_token&v=a+b%2Fc%3Ad*-._%7E%C3%A9%26%3D");
  // The key and its "=" are written even when the value is empty.
  EXPECT_EQ(form_encode({{"refresh_token", ""}}), "refresh_token=");
}

// The token is split at its dots and only the middle part is decoded; "h" and "s" are no real
// header or signature and are accepted. Whatever cannot be decoded gives {} instead of an error.
TEST(ServiceRequests, IdentityTokenClaimsOrTheEmptyObject) {
  // These 7 bytes leave one byte over after two groups of three, so the padded form ends in "==".
  // That last byte, "}", encodes as "fQ". Replacing Q by R sets the lowest of the four unused
  // bits, and the strict decoder must refuse it.
  const std::string a1 = base64url(R"({"a":1})");
  const std::string list = base64url("[1,2]");
  const std::string padded = base64url(R"({"a":1})", true);
  ASSERT_NE(padded, a1);  // the test needs a middle part that pads
  struct Case {
    std::string token;
    Json claims;
  };
  const std::vector<Case> cases = {
      {"h." + a1 + ".s", Json{{"a", 1}}},
      {"." + a1 + ".", Json{{"a", 1}}},     // empty parts count
      {"h." + a1 + "=.s", Json::object()},  // padding
      {"h." + padded + ".s", Json::object()},
      {"h." + a1, Json::object()},                                   // two parts
      {"h." + a1 + ".s.t", Json::object()},                          // four parts
      {"h." + list + ".s", Json::array({1, 2})},                     // any JSON value
      {"h." + a1.substr(0, a1.size() - 1) + "R.s", Json::object()},  // non-zero leftover bits
      {"h." + base64url("not json") + ".s", Json::object()},
      {"", Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(decode_jwt_claims(c.token), c.claims);
  }
}

TEST(ServiceRequests, MillisecondsSinceTheEpochRoundedDownAndZeroBefore) {
  using namespace std::chrono;
  // Parts of a millisecond are dropped: 1999 ms and 999 µs give 1999. One millisecond before the
  // epoch would be -1, which the unsigned result cannot hold, so it becomes 0.
  const system_clock::time_point epoch{};
  testsupport::FakeClock after(steady_clock::time_point{}, epoch + milliseconds(1999) + microseconds(999));
  EXPECT_EQ(now_millis(after), 1999u);
  testsupport::FakeClock before(steady_clock::time_point{}, epoch - milliseconds(1));
  EXPECT_EQ(now_millis(before), 0u);
}

// The rows fit a threshold of expires_at minus 7'200'000 ms, computed with wraparound, and a
// refresh is due once now has reached it. An expiry of now + 7'200'000 puts the threshold exactly
// at now, so it is due; one millisecond more is not.
TEST(Refresh, DueWithinTwoHoursWithoutOverflow) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t now = 1'700'000'000'000;
  struct Case {
    std::int64_t expires_at;
    std::uint64_t now;
    bool due;
  };
  // At the low end, kMin + 7'199'999 minus 7'200'000 is kMin - 1, which wraps to kMax and is not
  // due. An expiry of 7'199'999 gives a threshold of -1, which must count as past even for now =
  // 0, so a negative threshold may not be read as a huge unsigned number.
  const std::vector<Case> cases = {
      {static_cast<std::int64_t>(now) + 7'200'000, now, true},
      {static_cast<std::int64_t>(now) + 7'200'001, now, false},
      {0, now, true},
      {1'700'000'000, now, true},  // seconds, not milliseconds
      {-1, now, true},
      {kMax, now, false},
      {kMin, now, false},            // wraps to a large positive threshold
      {kMin + 7'199'999, 0, false},  // wraps to the largest value
      {7'199'999, 0, true},
  };
  for (const Case& c : cases) {
    // The expiry labels the case; the value of now is not printed.
    SCOPED_TRACE(c.expires_at);
    EXPECT_EQ(refresh_due(c.expires_at, c.now), c.due);
  }
}

}  // namespace
}  // namespace mcl::testing
