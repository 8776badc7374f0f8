// The Microsoft sign-in command against the loopback Microsoft services, with windows that browse their pages: the
// account stored with its tokens protected and its player pending; every way the sign-in ends with nothing stored.

#include "src/signin/signin_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/signin/oauth.hpp"
#include "src/store/app_store.hpp"
#include "src/store/operations.hpp"
#include "tests/src/signin/browsing_app.hpp"
#include "tests/src/signin/signin_test_doubles.hpp"
#include "tests/support/fake_microsoft_services.hpp"
#include "tests/support/run_on.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using core::json::Json;
using testsupport::BrowsingApp;
using testsupport::FakeMicrosoftServices;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the whole sign-in command against loopback services and a browsing window, then compares
// the reply with what was stored. SetUp starts the services, points the settings at them and loads
// a store in a temporary folder; sign_in runs the command to its end, and accounts and pending
// read the two places it writes to. Tests arrange failures beforehand through app, services or the
// protector. The expected pattern is that a failed sign-in leaves both places empty.
class SigninCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(services.start());
    auto settings = mcl::default_auth_settings();
    // One loopback server stands for all four services, and its address is known only after start
    // has succeeded.
    settings.microsoft_base = settings.xbox_user_auth_base = settings.xsts_base = settings.minecraft_base =
        services.base_url();
    options.auth.settings = settings;
    options.pkce = true;
    platform::ProtectKey key{};
    key.fill(5);
    use_protector(platform::make_fixed_key_data_protector(key));
  }

  // Replaces the whole store with one loaded from the same path, so a test that wants another
  // protector calls this before sign_in.
  void use_protector(std::shared_ptr<const platform::DataProtector> protector) {
    store = std::make_shared<app::StoreState>(app::store::store_load(dir / "ambervale.json", std::move(protector)));
  }

  // Without a payload the application's own client id is used. The command gets the store by
  // reference, so the store must not be replaced while it runs.
  Json sign_in(std::optional<std::string> payload = std::nullopt) {
    return testsupport::run_on(core::shared_runtime().executor(),
                               app::signin::auth_with_microsoft(app, *store, make_pending(), std::move(payload), options,
                                                                cancel));
  }

  // Returns a copy made under the lock, so a list read before a second sign-in keeps its old
  // values for comparison.
  std::vector<app::store::UserAccount> accounts() { return core::lock_or_recover(*store)->data.userAccounts; }
  app::signin::MakePending make_pending() {
    // The view is copied into a string of its own, because pending_player is read after the
    // command has returned. The callback captures the fixture, which outlives the command.
    return [this](std::string_view uuid) { *core::lock_or_recover(pending_player) = std::string(uuid); };
  }
  std::optional<std::string> pending() { return *core::lock_or_recover(pending_player); }
  // Reads the stored text as it is, without unsealing it; a missing key throws and fails the test.
  std::string raw(const app::store::UserAccount& account, const char* key) {
    return account.extra.at(key).get<std::string>();
  }

  FakeMicrosoftServices services;
  testsupport::TempDir dir;
  app::signin::SigninFlowOptions options;
  std::shared_ptr<app::StoreState> store;
  core::Guarded<std::optional<std::string>> pending_player;
  std::shared_ptr<BrowsingApp> app = std::make_shared<BrowsingApp>();
  // No test here cancels it: the cancelled sign-ins below end through the window or the redirect.
  core::CancellationToken cancel;
};

TEST_F(SigninCommandTest, StoresTheAccountProtectedAndMakesItsPlayerPending) {
  const Json reply = sign_in();
  const auto& id = services.identity();
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["uuid"], id.profile_id);
  EXPECT_EQ(reply["data"]["name"], id.profile_name);
  EXPECT_EQ(reply["data"]["email"], "player@example.com");
  EXPECT_EQ(reply["data"]["xboxAccount"], (Json{{"ageGroup", "Adult"}, {"gamertag", "FakeGamer"}, {"xuid", id.xuid}}));
  EXPECT_EQ(reply["data"]["profile"]["skins"].size(), 1u);
  EXPECT_EQ(pending(), id.profile_id);

  // The six tokens on disk are sealed values, never the tokens themselves.
  const auto stored = accounts();
  ASSERT_EQ(stored.size(), 1u);
  for (const char* key : {"access_token", "refresh_token", "client_token"}) EXPECT_THAT(raw(stored[0], key), StartsWith("enc:v2:"));
  for (const char* key : {"accessToken", "refreshToken", "clientToken"}) {
    EXPECT_THAT(stored[0].extra.at("meta").at(key).get<std::string>(), StartsWith("enc:v2:"));
  }
  // The key is present and holds null when the application's own id was used; a missing key would
  // throw here.
  EXPECT_EQ(stored[0].extra.at("msClientId"), nullptr);

  // The window: outside pages, no bridge; the authorize address as the client builds it, then state and challenge.
  ASSERT_EQ(app->windows.size(), 1u);
  const auto& window = app->windows[0]->options;
  EXPECT_EQ(window.label, "ms-login");
  EXPECT_FALSE(window.page_bridge);
  // A client built from the same settings gives the expected address, so the check follows the
  // client's own parameters and their order.
  const auto client = mcl::new_auth_client(core::shared_runtime().executor(), mcl::microsoft_client_id(std::nullopt,
                                           options.auth.settings), "", options.auth);
  EXPECT_THAT(window.url, StartsWith(mcl::build_authorize_url(client) + "&state="));
  const auto authorize = services.requests(FakeMicrosoftServices::Route::Authorize).at(0);
  const auto token = services.requests(FakeMicrosoftServices::Route::Token).at(0);
  EXPECT_EQ(token.form_param("grant_type"), "authorization_code");
  EXPECT_EQ(token.form_param("code"), id.authorize_code);
  EXPECT_EQ(token.form_param("client_id"), options.auth.settings.application_client_id);
  ASSERT_TRUE(token.form_param("code_verifier"));
  // The verifier travels only with the token request and the challenge with the authorize request;
  // hashing the one must give the other, or the service could not match the two.
  EXPECT_EQ(authorize.query_param("code_challenge"), app::signin::code_challenge_s256(*token.form_param("code_verifier")));
  EXPECT_EQ(authorize.query_param("code_challenge_method"), "S256");

  // Signing in again updates the same account.
  const auto first_id = stored[0].id;
  ASSERT_EQ(sign_in()["success"], true);
  ASSERT_EQ(accounts().size(), 1u);
  // The id is kept, so whatever refers to the account by it still finds it after a new sign-in.
  EXPECT_EQ(accounts()[0].id, first_id);
}

TEST_F(SigninCommandTest, EveryCancelledSignInStoresNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // The lambdas read the fixture's app when they are called, so they configure the one created for
  // their case and not the one that was there when the list was built.
  const std::vector<Case> cases = {
      {"the player closes the window", [&] { app->player = BrowsingApp::Player::ClosesWindow; }},
      {"a redirect with another state",
       [&] {
         app->tamper = [](std::string location) {
           // Cuts the address after "state=" and puts in another value: "?code=a&state=12" becomes
           // "?code=a&state=forged". An address without a state passes unchanged, so the earlier
           // pages still load.
           const auto at = location.find("state=");
           return at == std::string::npos ? location : location.substr(0, at) + "state=forged";
         };
       }},
      {"an error redirect", [&] { services.set_authorize_error("access_denied", "refused"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app drops the player and tamper settings of the case before. The services are not
    // recreated, so their request log is cleared to make the count below this case's own.
    app = std::make_shared<BrowsingApp>();
    c.arrange();
    services.clear_requests();
    // A cancellation carries the cancelled flag and no errorType, which is how a caller tells it
    // from a service error.
    EXPECT_EQ(sign_in(), (Json{{"success", false}, {"error", "Authentification annulee"}, {"cancelled", true}}));
    EXPECT_TRUE(accounts().empty());
    EXPECT_FALSE(pending());
    // No code was exchanged: the sign-in stopped before the token request.
    EXPECT_EQ(services.count(FakeMicrosoftServices::Route::Token), 0u);
  }
}

TEST_F(SigninCommandTest, ServiceErrorsReplyWithTheirStage) {
  services.set_reply(FakeMicrosoftServices::Route::Token, {.status = 400, .body = R"({"error":"invalid_grant"})"});
  EXPECT_EQ(sign_in(), (Json{{"success", false}, {"error", "oauth2 error: invalid_grant"}, {"errorType", "oauth2"}}));
  // Without this the second sign-in would fail at the token request again and not reach the
  // entitlements.
  services.reset(FakeMicrosoftServices::Route::Token);
  // A successful answer with an empty list: the account owns nothing, and that alone ends the
  // sign-in.
  services.set_reply(FakeMicrosoftServices::Route::Entitlements, {.status = 200, .body = R"({"items":[]})"});
  const Json reply = sign_in();
  EXPECT_EQ(reply["errorType"], "mcStore");
  EXPECT_THAT(reply["error"].get<std::string>(), StartsWith("mcStore error: "));
  // Holds for both failures, though the second one came after tokens had been issued.
  EXPECT_TRUE(accounts().empty());
}

TEST_F(SigninCommandTest, APagesClientIdIsTakenOnlyInClientIdFormAndKeptWithTheAccount) {
  EXPECT_EQ(sign_in("https://evil.example/?"),
            (Json{{"success", false}, {"error", "oauth2 error: identifiant client invalide"}, {"errorType", "oauth2"}}));
  // The id is checked before anything else happens, so no window opens and no service is called.
  EXPECT_TRUE(app->windows.empty());
  EXPECT_TRUE(services.requests().empty());

  const std::string custom = "00000000-0000-0000-0000-00004c12ae6f";
  ASSERT_EQ(sign_in(custom)["success"], true);
  // The token request must name the same client as the authorize request, so the custom id has to
  // last through the whole sign-in.
  EXPECT_EQ(services.requests(FakeMicrosoftServices::Route::Token).back().form_param("client_id"), custom);
  EXPECT_EQ(accounts().at(0).extra.at("msClientId"), custom);
  // Signed in again with the application's own id: the kept one goes.
  ASSERT_EQ(sign_in(" ")["success"], true);
  EXPECT_EQ(accounts().at(0).extra.at("msClientId"), nullptr);
}

TEST_F(SigninCommandTest, WithoutLocalProtectionNothingIsStored) {
  use_protector(std::make_shared<testsupport::UnavailableProtector>());
  EXPECT_EQ(sign_in(), (Json{{"success", false}, {"error", "Chiffrement local indisponible"}}));
  EXPECT_TRUE(accounts().empty());
  // The player is not made pending either, so nothing points to an account that was not stored.
  EXPECT_FALSE(pending());
}

TEST_F(SigninCommandTest, AShellThatRefusesTheWindowEndsTheSignIn) {
  app->refuse_jobs = true;  // an application that is ending
  // A refused opener is reported as an error with its stage, not as a cancellation: the player had
  // no window to close.
  EXPECT_EQ(sign_in(), (Json{{"success", false},
                             {"error", "oauth2 error: impossible d'ouvrir la fenetre de connexion Microsoft"},
                             {"errorType", "oauth2"}}));
}

}  // namespace
