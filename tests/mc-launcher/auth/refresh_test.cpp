// Token refresh and validation on a fake clock against the loopback services.

#include "mc-launcher/auth/refresh.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"
#include "tests/mc-launcher/auth/auth_env.hpp"
#include "tests/support/expected_matchers.hpp"

namespace mcl::testing {
namespace {

using ::testing::ElementsAre;
using testsupport::FailsWith;
using testsupport::FakeMicrosoftServices;
using testsupport::Succeeded;

// Adds to AuthTest a ready-made stored account and two predicates that read the request counts to
// tell which way ensure_fresh_auth went. The counts add up over a test, so a test that calls
// ensure several times has to clear the requests before it relies on refreshed() or validated().
class RefreshTest : public AuthTest {
 protected:
  // A stored account whose token expires `from_now` milliseconds after the fake clock's time.
  AuthResponse stored(std::int64_t expires_at) const {
    // expires_at goes into the account unchanged, as an absolute time in milliseconds. Callers add
    // clock_millis() themselves when they want a time relative to the fake clock, and pass 0 to
    // force a refresh.
    AuthResponse r;
    r.access_token = "stored-mc-token";
    r.client_token = "11111111-2222-4333-8444-555555555555";
    r.uuid = "stored-uuid";
    r.name = "StoredName";
    r.email = "stored@example.com";
    r.refresh_token = "stored-refresh";
    r.user_properties = "{}";
    r.meta = AuthMeta{"Xbox", expires_at, false};
    r.xboxAccount = XboxAccount{"1", "StoredTag", "Adult"};
    // One old skin and no cape, so a test can tell a profile that was replaced from one that was
    // merely added to.
    r.profile = ProfileData{{Json{{"id", "old"}}}, {}};
    return r;
  }

  // Runs the coroutine to its end with the fixture's options, so a test that wants other settings
  // changes options before it calls this. Without a client id the application's own is used.
  std::expected<AuthResponse, AuthError> ensure(AuthResponse account, std::optional<std::string> client_id = {}) {
    return run(ensure_fresh_auth(std::move(account), std::move(client_id), options));
  }

  // Both ways fetch the profile once, so the Token count alone separates a refresh from a
  // validation. Requiring exactly one Profile request also catches a second fetch.
  bool refreshed() const { return services.count(Route::Token) == 1 && services.count(Route::Profile) == 1; }
  bool validated() const { return services.count(Route::Token) == 0 && services.count(Route::Profile) == 1; }
};

TEST_F(RefreshTest, TwoHoursFromNowIsTheBoundary) {
  struct Case {
    const char* what;
    std::int64_t expires_at;
    bool refresh;
  };
  // Read once, so that the cases share one reference time and the one-millisecond difference
  // between the first two is exact.
  const std::int64_t now = clock_millis();
  // Two hours are 7,200,000 ms: an expiry exactly that far away still refreshes, and one
  // millisecond more validates. The last case is a day ahead counted in seconds; read as
  // milliseconds it falls far below now + 7,200,000, so it refreshes as well.
  const std::vector<Case> cases = {
      {"exactly two hours away", now + 7'200'000, true},
      {"one millisecond later", now + 7'200'001, false},
      {"zero", 0, true},
      {"seconds instead of milliseconds", now / 1000 + 86'400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the requests of the case before, without which the counts in refreshed() and
    // validated() would be too high from the second case on.
    services.clear_requests();
    ASSERT_THAT(ensure(stored(c.expires_at)), Succeeded());
    EXPECT_EQ(c.refresh ? refreshed() : validated(), true);
  }
}

TEST_F(RefreshTest, RefreshRenewsTheWholeAccountWithTheRefreshToken) {
  auto renewed = ensure(stored(0));
  ASSERT_THAT(renewed, Succeeded());
  const auto& id = services.identity();
  EXPECT_EQ(renewed->access_token, id.minecraft_access_token);
  EXPECT_EQ(renewed->refresh_token, id.microsoft_refresh_token);
  // The client token is not carried over from the stored account; a renewal brings a different
  // one.
  EXPECT_NE(renewed->client_token, stored(0).client_token);
  EXPECT_EQ(renewed->uuid, id.profile_id);
  EXPECT_EQ(renewed->email, "player@example.com");
  // The new expiry is an absolute time, 86,400,000 ms (24 hours) after the fake clock's time. The
  // exact comparison needs the clock to stand still between the refresh and this line.
  EXPECT_EQ(renewed->meta.access_token_expires_in, clock_millis() + 86'400'000);

  // The form: grant, the application's own client id, the stored refresh token; no scope, no redirect URI.
  const auto form = services.requests(Route::Token).at(0);
  // Comparing the whole body, not single fields, makes an added parameter or a changed order fail
  // too.
  EXPECT_EQ(form.body,
            "grant_type=refresh_token&client_id=1b2c3d4e-0000-4000-8000-00000000abcd"
            "&refresh_token=stored-refresh");
}

TEST_F(RefreshTest, TheClientIdThatObtainedTheTokenIsUsed) {
  ASSERT_THAT(ensure(stored(0), "page-given-id"), Succeeded());
  ASSERT_THAT(ensure(stored(0), " "), Succeeded());  // blank: the application's own
  const auto forms = services.requests(Route::Token);
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(forms[0].form_param("client_id"), "page-given-id");
  EXPECT_EQ(forms[1].form_param("client_id"), "1b2c3d4e-0000-4000-8000-00000000abcd");
}

TEST_F(RefreshTest, AReplyWithoutRefreshTokenKeepsTheStoredOne) {
  // Starts from the normal reply and takes out two members, so the rest of the login chain still
  // succeeds.
  Json reply = services.default_token_reply();
  reply.erase("refresh_token");
  reply.erase("id_token");
  services.set_reply(Route::Token, json(reply));
  auto renewed = ensure(stored(0));
  ASSERT_THAT(renewed, Succeeded());
  EXPECT_EQ(renewed->refresh_token, "stored-refresh");
  EXPECT_EQ(renewed->email, "");  // no identity token
  EXPECT_EQ(renewed->access_token, services.identity().minecraft_access_token);

  // An empty refresh token in the reply counts as a missing one and must not overwrite the stored
  // token.
  reply["refresh_token"] = "";
  services.set_reply(Route::Token, json(reply));
  auto again = ensure(stored(0));
  ASSERT_THAT(again, Succeeded());
  EXPECT_EQ(again->refresh_token, "stored-refresh");
}

TEST_F(RefreshTest, RefreshFailuresKeepTheirVariant) {
  // An empty stored refresh token is still sent, and the service's error text comes back as OAuth2.
  services.set_reply(Route::Token, json(Json{{"error", "invalid_grant"}}, 400));
  auto account = stored(0);
  account.refresh_token.clear();
  EXPECT_THAT(ensure(account), FailsWith(&AuthError::display, "oauth2 error: invalid_grant"));
  EXPECT_EQ(services.requests(Route::Token).at(0).form_param("refresh_token"), "");

  // An error member that is not a string is not an error here.
  services.set_reply(Route::Token, json(Json{{"error", 5}, {"access_token", "a"}}));
  EXPECT_THAT(ensure(stored(0)), Succeeded());

  // A body that is not JSON ends as Network, whereas the JSON error with status 400 above ended as
  // OAuth2.
  services.set_reply(Route::Token, Reply{.status = 503, .body = "<html>down</html>"});
  EXPECT_THAT(ensure(stored(0)), FailsWith(AuthError::Network));

  // The token route goes back to its normal replies, so that the refresh gets past it and fails at
  // the Minecraft login instead. That reply has no error text, and the message carries the status
  // 429.
  services.reset(Route::Token);
  services.set_reply(Route::MinecraftLogin, Reply{.status = 429, .body = "{}"});
  EXPECT_THAT(ensure(stored(0)), FailsWith(&AuthError::display, "mcLogin error: MINECRAFT_LOGIN_HTTP_429"));
}

TEST_F(RefreshTest, ValidationChangesOnlyTheProfile) {
  Json profile = services.default_profile();
  // The served id and name differ from the stored uuid and name, so the comparison of whole
  // accounts below fails if validation copies them over.
  profile["id"] = "other-id";
  profile["name"] = "OtherName";
  profile["skins"].push_back(Json{{"id", "skin-2"}, {"url", services.texture_url("skin-2")}});
  services.set_reply(Route::Profile, json(profile));
  // A day ahead lies beyond the two-hour boundary, so this account is validated and not refreshed.
  const AuthResponse before = stored(clock_millis() + 86'400'000);

  auto validated = ensure(before);
  ASSERT_THAT(validated, Succeeded());
  // Begins as a copy of the stored account and has its skins and capes replaced, so a change to
  // any other compared field shows up as a difference.
  AuthResponse expected = before;
  expected.profile.skins.clear();
  for (const Json& skin : profile["skins"]) {
    Json entry = skin;
    // An entry keeps the members the service sent and gains its texture as a data URL.
    entry["base64"] = "data:image/png;base64," +
                      core::crypto::base64_encode(
                          std::string_view(FakeMicrosoftServices::default_texture(skin["id"].get<std::string>())));
    expected.profile.skins.push_back(entry);
  }
  Json cape = profile["capes"][0];
  cape["base64"] = "data:image/png;base64," +
                   core::crypto::base64_encode(std::string_view(FakeMicrosoftServices::default_texture("cape-1")));
  expected.profile.capes = {cape};
  EXPECT_EQ(*validated, expected);

  // The stored token, and no header of our own besides it; textures one after another: skin, skin, cape.
  EXPECT_EQ(services.requests(Route::Profile).at(0).header("Authorization"), "Bearer stored-mc-token");
  std::vector<std::string> textures;
  for (const auto& sent : services.requests(Route::Texture)) textures.push_back(sent.path);
  EXPECT_THAT(textures, ElementsAre("/textures/skin-1", "/textures/skin-2", "/textures/cape-1"));
}

TEST_F(RefreshTest, ValidationFailuresAreProfileFailures) {
  const AuthResponse account = stored(clock_millis() + 86'400'000);
  services.set_reply(Route::Profile, json(Json{{"error", "UNAUTHORIZED"}}, 401));
  EXPECT_THAT(ensure(account), FailsWith(&AuthError::display, "mcProfile error: UNAUTHORIZED"));

  // Unreadable JSON is a McProfile failure at this step, not the Network failure that the token
  // step gives.
  services.set_reply(Route::Profile, Reply{.status = 200, .body = "not json"});
  EXPECT_THAT(ensure(account), FailsWith(AuthError::McProfile));

  // A 401 without an error member is no failure; missing lists are empty.
  services.set_reply(Route::Profile, json(Json{{"path", "/minecraft/profile"}}, 401));
  auto emptied = ensure(account);
  ASSERT_THAT(emptied, Succeeded());
  // The stored account had one old skin, so an empty profile shows that the reply replaced it.
  EXPECT_EQ(emptied->profile, ProfileData{});
  EXPECT_EQ(emptied->access_token, account.access_token);
}

TEST_F(RefreshTest, ABodyStalledPastTheTimeOutFails) {
  options.settings.timeout = std::chrono::milliseconds(300);
  // The body itself is valid, which leaves the stall as the one reason for the request to fail.
  const Reply stalled{.status = 200, .body = services.default_profile().dump(), .stall_body = true};

  services.set_reply(Route::Profile, stalled);
  // The same stall is reported by the step it hits: McProfile while validating, Network while
  // asking for a token.
  EXPECT_THAT(ensure(stored(clock_millis() + 86'400'000)), FailsWith(AuthError::McProfile));

  services.set_reply(Route::Token,
                     Reply{.status = 200, .body = services.default_token_reply().dump(), .stall_body = true});
  EXPECT_THAT(ensure(stored(0)), FailsWith(AuthError::Network));
  // Comes after both checks, because a reply released earlier would no longer be stalled.
  services.release_stalled();
}

}  // namespace
}  // namespace mcl::testing
