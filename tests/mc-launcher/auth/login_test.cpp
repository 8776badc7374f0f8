// The login chain against the loopback services: a token reply becomes a complete account, every stage's
// failure gives its variant and text, and every request has the shape the services expect.

#include "mc-launcher/auth/login.hpp"

#include <functional>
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
using ::testing::MatchesRegex;
using testsupport::FakeMicrosoftServices;
using testsupport::Succeeded;

// The fixed 4 is the version digit and [89ab] the variant digit of a random UUID. MatchesRegex
// compares the whole text, so extra characters on either side fail.
constexpr const char* kUuidV4 = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// The base64 member that a skin or cape should get: the image bytes the fake serves under that
// texture name, as a data URL.
std::string image_of(std::string_view texture) {
  return "data:image/png;base64," +
         core::crypto::base64_encode(std::string_view(FakeMicrosoftServices::default_texture(texture)));
}

// Runs the whole chain once per call, with a new client each time. The fake services, the clock
// and the runtime belong to the fixture and are shared by all logins of one test.
class LoginTest : public AuthTest {
 protected:
  std::expected<AuthResponse, AuthFailure> login(Json token_reply) {
    // The client is a named local so that it is alive until run() has returned the result of the
    // chain.
    auto c = client();
    return run(xbox_minecraft_login(c, std::move(token_reply)));
  }
  // The default reply leads to a complete login, so a test needs to script only the route it is
  // about.
  std::expected<AuthResponse, AuthFailure> login() { return login(services.default_token_reply()); }
};

// Follows each value of the account back to its source: the identity of the fake, the claims of
// the identity token, the clock or the downloaded images.
TEST_F(LoginTest, ATokenReplyBecomesACompleteAccount) {
  auto account = login();
  ASSERT_TRUE(account) << account.error().error.display();
  const auto& id = services.identity();
  EXPECT_EQ(account->access_token, id.minecraft_access_token);
  EXPECT_THAT(account->client_token, MatchesRegex(kUuidV4));
  EXPECT_EQ(account->uuid, id.profile_id);
  EXPECT_EQ(account->name, id.profile_name);
  EXPECT_EQ(account->email, "player@example.com");
  EXPECT_EQ(account->refresh_token, id.microsoft_refresh_token);
  EXPECT_EQ(account->user_properties, "{}");
  // The default login reply gives a lifetime of 86'400 seconds, added as 86'400'000 ms. The sum
  // can be compared exactly because the chain reads the same fake clock as the test.
  EXPECT_EQ(account->meta, (AuthMeta{"Xbox", clock_millis() + 86'400'000, false}));
  EXPECT_EQ(account->xboxAccount, (XboxAccount{id.xuid, id.gamertag, id.age_group}));

  Json skin = services.default_profile()["skins"][0];
  // The entries come from the profile reply with all their members, and the chain adds base64 to
  // each. The expected values are therefore built from that reply and not written out.
  skin["base64"] = image_of("skin-1");
  Json cape = services.default_profile()["capes"][0];
  cape["base64"] = image_of("cape-1");
  EXPECT_THAT(account->profile.skins, ElementsAre(skin));
  EXPECT_THAT(account->profile.capes, ElementsAre(cape));

  // Each sign-in gets a client token of its own.
  auto again = login();
  ASSERT_TRUE(again);
  EXPECT_NE(again->client_token, account->client_token);
}

// Bodies are compared as text, which fixes the key order as well as the values.
TEST_F(LoginTest, RequestsHaveTheShapesTheServicesExpect) {
  ASSERT_TRUE(login());
  const auto& id = services.identity();
  const auto all = services.requests();
  // The first four requests depend on each other and have a fixed order. The profile and the Xbox
  // Live requests follow as two branches, so their order is not checked and they are looked up by
  // route below.
  ASSERT_GE(all.size(), 4u);
  EXPECT_THAT(
      (std::vector<std::string>{all[0].path, all[1].path, all[2].path, all[3].path}),
      ElementsAre("/user/authenticate", "/xsts/authorize", "/authentication/login_with_xbox", "/entitlements/license"));

  // The ticket is the Microsoft access token with the prefix "d=".
  const auto user = services.requests(Route::UserAuthenticate).at(0);
  EXPECT_EQ(user.body, R"({"Properties":{"AuthMethod":"RPS","RpsTicket":"d=)" + id.microsoft_access_token +
                           R"(","SiteName":"user.auth.xboxlive.com"},"RelyingParty":"http://auth.xboxlive.com",)"
                           R"("TokenType":"JWT"})");
  EXPECT_EQ(user.header("Accept"), "application/json");

  // Two XSTS requests are made with the same user token. They differ in the relying party, which
  // decides what the returned token is good for, and in the Accept header; this is the one for the
  // game services.
  const auto minecraft = services.requests(Route::XstsMinecraft).at(0);
  EXPECT_EQ(minecraft.body, R"({"Properties":{"SandboxId":"RETAIL","UserTokens":[")" + id.user_token +
                                R"("]},"RelyingParty":"rp://api.minecraftservices.com/","TokenType":"JWT"})");
  EXPECT_EQ(minecraft.header("Accept"), "application/json");

  const auto xbox = services.requests(Route::XstsXbox).at(0);
  EXPECT_EQ(xbox.body, R"({"Properties":{"SandboxId":"RETAIL","UserTokens":[")" + id.user_token +
                           R"("]},"RelyingParty":"http://xboxlive.com","TokenType":"JWT"})");
  EXPECT_EQ(xbox.header("Accept"), "*/*");

  // The identity token joins the user hash and the XSTS token with ";". Both have to come from the
  // game branch, as the token of the Xbox Live request is for another relying party.
  const auto mc_login = services.requests(Route::MinecraftLogin).at(0);
  EXPECT_EQ(mc_login.body, R"({"identityToken":"XBL3.0 x=)" + id.user_hash + ";" + id.xsts_minecraft_token + R"("})");
  EXPECT_EQ(mc_login.header("Content-Type"), "application/json");
  // Counting makes sure that the header is sent once, not a second time beside a default of the
  // HTTP client.
  EXPECT_EQ(mc_login.header_count("Accept"), 1u);
  EXPECT_EQ(mc_login.header("Accept"), "application/json");

  const auto store = services.requests(Route::Entitlements).at(0);
  EXPECT_THAT(store.query, MatchesRegex(std::string("requestId=") + kUuidV4));
  EXPECT_EQ(store.header("Authorization"), "Bearer " + id.minecraft_access_token);
  EXPECT_EQ(store.header("Accept"), "*/*");

  const auto profile = services.requests(Route::Profile).at(0);
  EXPECT_EQ(profile.header("Authorization"), "Bearer " + id.minecraft_access_token);
  EXPECT_EQ(profile.header("Accept"), "*/*");

  // The images are fetched without the access token, which belongs to the game services.
  for (const auto& texture : services.requests(Route::Texture)) EXPECT_EQ(texture.header_count("Authorization"), 0u);
  for (const auto& sent : all) EXPECT_EQ(sent.header_count("User-Agent"), 0u) << sent.path;
}

// One way to make the chain fail, with the failure it must give.
struct FailureRow {
  const char* what;
  // Gets both the fake and the client: a row can script a reply, or change an endpoint to an
  // address where no connection succeeds or that is no address at all.
  std::function<void(FakeMicrosoftServices&, AuthClient&)> arrange;
  AuthError::Kind kind;
  // An empty text differs from nullopt: "user auth empty error" demands that the text is exactly
  // "", while nullopt skips the comparison.
  std::optional<std::string> text;  // nullopt: any text (a description of the client or the reader)
};

Reply reply_of(const char* body, int status = 200) { return Reply{.status = status, .body = body}; }

// The rows follow the order of the chain. An error member in a reply wins over everything else in
// it, even when it is empty. The HTTP status by itself decides only at the login stage, where a
// 429 fails although the body holds a token; elsewhere a 401 is judged by its body.
TEST_F(LoginTest, EveryStageFailsWithItsVariantAndText) {
  const std::vector<FailureRow> rows = {
      {"user auth not JSON", [](auto& s, auto&) { s.set_reply(Route::UserAuthenticate, reply_of("<html>")); },
       AuthError::Network, std::nullopt},
      {"user auth error",
       [](auto& s, auto&) { s.set_reply(Route::UserAuthenticate, reply_of(R"({"error":"X"})", 401)); }, AuthError::Xbl,
       "X"},
      {"user auth empty error",
       [](auto& s, auto&) { s.set_reply(Route::UserAuthenticate, reply_of(R"({"error":""})")); }, AuthError::Xbl, ""},
      {"user auth unreachable", [](auto&, auto& c) { c.endpoints.xbox_user_auth_url = "http://127.0.0.1:1/u"; },
       AuthError::Network, std::nullopt},
      {"xsts error", [](auto& s, auto&) { s.set_reply(Route::XstsMinecraft, reply_of(R"({"error":"2148916233"})")); },
       AuthError::Xsts, "2148916233"},
      {"xsts not JSON", [](auto& s, auto&) { s.set_reply(Route::XstsMinecraft, reply_of("")); }, AuthError::Network,
       std::nullopt},
      {"login 429",
       [](auto& s, auto&) { s.set_reply(Route::MinecraftLogin, reply_of(R"({"access_token":"t"})", 429)); },
       AuthError::McLogin, "MINECRAFT_LOGIN_HTTP_429"},
      {"login 500 not JSON", [](auto& s, auto&) { s.set_reply(Route::MinecraftLogin, reply_of("oops", 500)); },
       AuthError::McLogin, "MINECRAFT_LOGIN_HTTP_500"},
      {"login not JSON", [](auto& s, auto&) { s.set_reply(Route::MinecraftLogin, reply_of("oops")); },
       AuthError::Network, std::nullopt},
      {"login error wins over a token",
       [](auto& s, auto&) { s.set_reply(Route::MinecraftLogin, reply_of(R"({"error":"bad","access_token":"t"})")); },
       AuthError::McLogin, "bad"},
      {"login empty token",
       [](auto& s, auto&) { s.set_reply(Route::MinecraftLogin, reply_of(R"({"access_token":""})")); },
       AuthError::McLogin, "MINECRAFT_LOGIN_TOKEN_MISSING"},
      {"login token not a string",
       [](auto& s, auto&) { s.set_reply(Route::MinecraftLogin, reply_of(R"({"access_token":5})")); },
       AuthError::McLogin, "MINECRAFT_LOGIN_TOKEN_MISSING"},
      {"login unreachable", [](auto&, auto& c) { c.endpoints.minecraft_login_url = "http://127.0.0.1:1/l"; },
       AuthError::Network, std::nullopt},
      {"entitlements endpoint invalid", [](auto&, auto& c) { c.endpoints.entitlements_url = "no url"; },
       AuthError::McStore, "INVALID_ENDPOINT"},
      {"entitlements error", [](auto& s, auto&) { s.set_reply(Route::Entitlements, reply_of(R"({"error":"nope"})")); },
       AuthError::McStore, "nope"},
      {"entitlements not JSON", [](auto& s, auto&) { s.set_reply(Route::Entitlements, reply_of("[")); },
       AuthError::Network, std::nullopt},
      {"product name differing in case",
       [](auto& s, auto&) {
         // Neither item counts as owning the game: the first name differs in case, and the second
         // is a bare text where an object with a name is looked for.
         s.set_reply(Route::Entitlements, reply_of(R"({"items":[{"name":"Product_minecraft"},"game_minecraft"]})"));
       },
       AuthError::McStore, "NO_MINECRAFT_ENTITLEMENTS"},
      {"entitlements 401 without items", [](auto& s, auto&) { s.set_reply(Route::Entitlements, reply_of("{}", 401)); },
       AuthError::McStore, "NO_MINECRAFT_ENTITLEMENTS"},
      {"profile error", [](auto& s, auto&) { s.set_reply(Route::Profile, reply_of(R"({"error":"NOT_FOUND"})", 404)); },
       AuthError::McProfile, "NOT_FOUND"},
      {"profile not JSON", [](auto& s, auto&) { s.set_reply(Route::Profile, reply_of("x")); }, AuthError::McProfile,
       std::nullopt},
      {"xbox live error", [](auto& s, auto&) { s.set_reply(Route::XstsXbox, reply_of(R"({"error":"under age"})")); },
       AuthError::XboxAccount, "under age"},
      {"xbox live not JSON", [](auto& s, auto&) { s.set_reply(Route::XstsXbox, reply_of("x")); }, AuthError::Network,
       std::nullopt},
      {"both branches failing: the profile's",
       [](auto& s, auto&) {
         // Both branches fail, each with another kind, so the result shows which one is preferred.
         // The profile's failure has to win whichever reply comes in first.
         s.set_reply(Route::Profile, reply_of(R"({"error":"NOT_FOUND"})"));
         s.set_reply(Route::XstsXbox, reply_of("x"));
       },
       AuthError::McProfile, "NOT_FOUND"},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.what);
    for (Route r : {Route::UserAuthenticate, Route::XstsMinecraft, Route::XstsXbox, Route::MinecraftLogin,
                    Route::Entitlements, Route::Profile}) {
      // Puts back the default replies, so that a reply scripted by one row does not make a later
      // row fail at the wrong stage.
      services.reset(r);
    }
    // Made anew for each row because some rows overwrite its endpoints, which reset() does not
    // touch.
    auto c = client();
    row.arrange(services, c);
    auto result = run(xbox_minecraft_login(c, services.default_token_reply()));
    // Stops the whole test, not just this row, since there is no error to look at when the login
    // succeeds.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.kind(), row.kind) << result.error().error.display();
    if (row.text) { EXPECT_EQ(result.error().error.text(), *row.text); }
    // The failure carries the input's refresh token; no text carries a token.
    EXPECT_EQ(result.error().refresh_token, services.identity().microsoft_refresh_token);
    // Error texts may be shown or logged, so the tokens the chain handles must not end up in them,
    // including texts that describe a client or reader error.
    for (const std::string& token : {services.identity().microsoft_access_token, services.identity().user_token,
                                     services.identity().minecraft_access_token}) {
      EXPECT_EQ(result.error().error.text().find(token), std::string::npos);
    }
  }
  // The refresh token of a reply that has none is the empty text.
  Json without = services.default_token_reply();
  // The last row left the profile and Xbox Live routes failing. That does not matter here, as the
  // XSTS error scripted next ends the chain before either is reached.
  without.erase("refresh_token");
  services.set_reply(Route::XstsMinecraft, reply_of(R"({"error":"e"})"));
  auto failed = login(without);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().refresh_token, "");
}

// Covers the case where one branch has failed while the other is still under way.
TEST_F(LoginTest, AFailedProfileStillWaitsForTheXboxLiveRequest) {
  services.set_reply(Route::Profile, reply_of(R"({"error":"NOT_FOUND"})"));
  // The delay of 200 ms keeps this reply outstanding when the profile error arrives. A chain that
  // returned at once would leave the request unanswered, and the check at the end would see it.
  services.set_reply(Route::XstsXbox,
                     Reply{.status = 200, .body = R"({"Token":"t"})", .delay = std::chrono::milliseconds(200)});
  auto result = login();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, AuthError(AuthError::McProfile, "NOT_FOUND"));
  // The Xbox Live request was answered before the chain ended: its reply was awaited, not abandoned.
  const auto xbox = services.requests(Route::XstsXbox);
  ASSERT_EQ(xbox.size(), 1u);
  EXPECT_TRUE(xbox[0].answered);
}

// Values that are absent or of the wrong type are taken as empty, and the chain goes on to a
// complete, if hollow, account.
TEST_F(LoginTest, MissingValuesAreEmptyTextsNotFailures) {
  // No XSTS token: the login is still sent, its identity token ending in ";".
  services.set_reply(Route::XstsMinecraft, reply_of("{}"));
  // This reply has a token but no display claims, so there is no user hash either. With both parts
  // empty, the identity token shrinks to "XBL3.0 x=;".
  services.set_reply(Route::UserAuthenticate, reply_of(R"({"Token":"u"})"));
  // The xid is a number and the other claims are absent, so all three texts of the Xbox account
  // are empty.
  services.set_reply(Route::XstsXbox, reply_of(R"({"DisplayClaims":{"xui":[{"xid":5}]}})"));
  // A 401 without an error member does not fail the profile stage. The skins are an object instead
  // of a list and are read as an empty list.
  services.set_reply(Route::Profile, reply_of(R"({"skins":{"not":"a list"}})", 401));
  auto account = login();
  ASSERT_TRUE(account) << account.error().error.display();
  EXPECT_EQ(services.requests(Route::MinecraftLogin).at(0).body, R"({"identityToken":"XBL3.0 x=;"})");
  EXPECT_EQ(account->xboxAccount, (XboxAccount{}));
  EXPECT_EQ(account->uuid, "");
  EXPECT_EQ(account->name, "");
  EXPECT_EQ(account->profile, (ProfileData{}));
}

// The lifetime counts only when it is an integer that fits an i64. With 86400.0, a text, null or
// 2^63 nothing is added, so the token expires at the moment of assembly and the login still
// succeeds. A negative lifetime is taken as it is: -5 puts the expiry 5'000 ms into the past.
TEST_F(LoginTest, ExpiryIsTheAssemblyTimePlusAnIntegerLifetime) {
  struct Case {
    // JSON source text rather than a value, so that 86400 and 86400.0 reach the parser as
    // different number types.
    const char* expires_in;
    std::int64_t added;
  };
  const std::vector<Case> cases = {
      {"86400", 86'400'000}, {"86400.0", 0}, {"\"86400\"", 0}, {"-5", -5'000}, {"9223372036854775808", 0}, {"null", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in);
    // The value is pasted into the reply unquoted. The temporary string behind c_str() lives until
    // the whole set_reply() statement has ended.
    services.set_reply(Route::MinecraftLogin,
                       reply_of((std::string(R"({"access_token":"t","expires_in":)") + c.expires_in + "}").c_str()));
    auto account = login();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->meta.access_token_expires_in, clock_millis() + c.added);
  }
  // The lifetime times 1000 wraps like unsigned arithmetic instead of overflowing.
  services.set_reply(Route::MinecraftLogin, reply_of(R"({"access_token":"t","expires_in":9223372036854775807})"));
  auto account = login();
  ASSERT_TRUE(account);
  // INT64_MAX times 1000 is 500 times 2^64 minus 1000, which leaves -1000 in 64 bits. The expected
  // expiry is therefore one second before the clock, and the unsigned casts compute it without
  // signed overflow, which would be undefined.
  EXPECT_EQ(account->meta.access_token_expires_in,
            static_cast<std::int64_t>(static_cast<std::uint64_t>(clock_millis()) +
                                      static_cast<std::uint64_t>(INT64_MAX) * 1000u));
}

// The email claim is used when it is a text, even an empty one; preferred_username is the fallback
// when email is absent or of another type. A token that cannot be read gives an empty email and
// does not fail the login.
TEST_F(LoginTest, EmailComesFromTheIdentityTokensClaims) {
  struct Case {
    const char* what;
    // Json instead of a text, so that a row can also send a number as the token.
    std::optional<Json> id_token;  // nullopt: no id_token member
    std::string email;
  };
  const std::vector<Case> cases = {
      {"no id token", std::nullopt, ""},
      {"not three parts", Json("a.b"), ""},
      {"not a string", Json(5), ""},
      {"email", Json(FakeMicrosoftServices::make_id_token({{"email", "e@x"}, {"preferred_username", "p"}})), "e@x"},
      {"empty email wins", Json(FakeMicrosoftServices::make_id_token({{"email", ""}, {"preferred_username", "p"}})),
       ""},
      {"preferred username", Json(FakeMicrosoftServices::make_id_token({{"preferred_username", "p"}})), "p"},
      {"email not a string", Json(FakeMicrosoftServices::make_id_token({{"email", 1}, {"preferred_username", "p"}})),
       "p"},
      {"claims not an object", Json(FakeMicrosoftServices::make_id_token(Json::array({1}))), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json reply = services.default_token_reply();
    // The default reply brings an identity token with an email of its own; without this the row
    // "no id token" would test that one.
    reply.erase("id_token");
    if (c.id_token) reply["id_token"] = *c.id_token;
    auto account = login(reply);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->email, c.email);
  }
}

}  // namespace
}  // namespace mcl::testing
