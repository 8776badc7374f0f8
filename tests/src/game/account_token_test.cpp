// The launch account check (the stored account, the player session, the Minecraft token's freshness) against the
// loopback Microsoft services, and the launch token against the loopback backend.

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/protect/protect.hpp"
#include "src/backend/backend.hpp"
#include "src/backend/session.hpp"
#include "src/game/account_check.hpp"
#include "src/game/launch_token.hpp"
#include "src/game/stored_account.hpp"
#include "src/store/store.hpp"
#include "tests/src/backend/sample_account.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/fake_microsoft_services.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_on.hpp"
#include "tests/support/temp_dir.hpp"

namespace app::game {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Route = testsupport::FakeMicrosoftServices::Route;

// Runs the launch account check against loopback services, with a store in a temporary folder and
// a fake clock. A test calls sign_in() to fill the store and the session, may then change either
// one or the service's replies, and calls check(). The outcome is read from the returned value,
// from the requests the services recorded and from the store itself.
class StoredPlayer : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so check() never takes the address of a
  // server that did not start.
  void SetUp() override { ASSERT_TRUE(services_.start()); }

  // Read from the same clock that check() hands to the code under test. The tests at the
  // five-minute limit depend on both sides seeing the same instant.
  std::int64_t now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall_now().time_since_epoch()).count();
  }
  // The sample player signed in with a token expiring at `expiry`, the session active for him.
  void sign_in(std::int64_t expiry, Json extra = Json::object()) {
    Json stored = build_stored_microsoft_account(testsupport::sample_account(expiry), clock_);
    // The extra fields are laid over the finished account, so a test can add or replace a field
    // without building the record by hand.
    stored.update(extra);
    // One lock covers both writes to the store and ends with this function, before check() is
    // given the same store.
    auto guard = core::lock_or_recover(store_);
    store::upsert_account(*guard, stored);
    store::set_auth_value(*guard, "corv_token", "backend-secret", "token", std::nullopt);
    // The session gets the same uuid as the stored account. A test that wants another player's
    // session has to set it after sign_in().
    backend::set_active_session(session_, testsupport::kSampleUuid);
  }
  std::expected<CheckedAccount, CommandError> check() {
    mcl::AuthOptions options;
    options.settings = mcl::default_auth_settings();
    // The four service addresses all lead to the one loopback server, which tells the calls apart
    // by route.
    options.settings.microsoft_base = options.settings.xbox_user_auth_base = options.settings.xsts_base =
        options.settings.minecraft_base = services_.base_url();
    // Differs from the "own-client-id" that the renewal test stores with its account, so the id
    // found in the request shows which of the two was used.
    options.settings.application_client_id = "1b2c3d4e-0000-4000-8000-00000000abcd";
    options.clock = &clock_;
    // run_on hands back the finished result, so a test reads the asynchronous check like a plain
    // call.
    return testsupport::run_on(core::shared_runtime().executor(), check_launch_account(store_, session_, options));
  }
  // Counts the token route alone. A test that wants to rule out every call looks at requests()
  // without a route.
  std::size_t refreshes() const { return services_.count(Route::Token); }

  testsupport::TempDir dir_;
  testsupport::FakeClock clock_;
  // Static because it supplies the initializer of services_ while the fixture is still being
  // built. The profile it describes has the uuid that sign_in() stores, so a renewal comes back
  // for the same player.
  static testsupport::FakeMicrosoftServices::Options same_player() {
    testsupport::FakeMicrosoftServices::Options o;
    o.identity.profile_id = std::string(testsupport::kSampleUuid);
    o.identity.profile_name = "Steve";
    return o;
  }
  testsupport::FakeMicrosoftServices services_{same_player()};
  // Has to stay below dir_: members are initialized in the order of declaration, and both paths
  // here are built from it.
  StoreState store_{store::store_load(dir_ / "ambervale.json", platform::make_key_file_data_protector(dir_ / "keys"))};
  SessionState session_;
};

TEST(TokenFreshness, FiveMinutesAndAMillisecondTimestamp) {
  // The limit is strict: 1'700'000'300'000 - 1'700'000'000'000 leaves 300'000 ms, which is no
  // longer fresh, while one millisecond more is.
  EXPECT_FALSE(token_still_fresh(1'700'000'300'000, 1'700'000'000'000)) << "exactly five minutes left";
  EXPECT_TRUE(token_still_fresh(1'700'000'300'001, 1'700'000'000'000));
  // An expiry has to be above 1'000'000'000'000 to count as milliseconds. This one is far more
  // than five minutes after 0 and is still turned down, and the next value up passes.
  EXPECT_FALSE(token_still_fresh(1'000'000'000'000, 0)) << "not a millisecond timestamp";
  EXPECT_TRUE(token_still_fresh(1'000'000'000'001, 0));
  EXPECT_FALSE(token_still_fresh(0, 0));
}

TEST_F(StoredPlayer, AFreshTokenIsKeptAndTheCheckedPlayerHandedOn) {
  // One millisecond more than the five minutes, the smallest remainder that avoids a renewal.
  sign_in(now_ms() + 300'001);
  auto checked = check();
  ASSERT_THAT(checked, testsupport::Succeeded());
  EXPECT_EQ(refreshes(), 0u);
  // Wider than the line before: profile and Xbox calls are ruled out too, not just the token
  // request.
  EXPECT_EQ(services_.requests().size(), 0u) << "nothing asked of the services";
  EXPECT_EQ(checked->account.access_token, "mc-access-secret");
  EXPECT_EQ(checked->account.uuid, testsupport::kSampleUuid);
  EXPECT_EQ(checked->backend_token, "backend-secret");
  EXPECT_EQ(checked->player_uuid, testsupport::kSampleUuid);
  EXPECT_EQ(checked->player_name, "Steve");
}

TEST_F(StoredPlayer, ATokenAboutToExpireIsRenewedAndStoredWithItsOwnClientId) {
  // Exactly 300'000 ms left already counts as expiring, so this sign-in leads to a renewal.
  sign_in(now_ms() + 300'000, Json{{"msClientId", "own-client-id"}});
  auto checked = check();
  ASSERT_THAT(checked, testsupport::Succeeded());
  ASSERT_EQ(refreshes(), 1u);
  EXPECT_EQ(services_.requests(Route::Token).at(0).form_param("client_id"), "own-client-id");
  EXPECT_EQ(checked->account.access_token, services_.identity().minecraft_access_token);
  // The account is read back from the store after the check, which shows that the renewed token
  // was written and not merely returned.
  auto guard = core::lock_or_recover(store_);
  const auto current = store::get_current_account(*guard);
  ASSERT_TRUE(current);
  EXPECT_EQ(read_stored_microsoft_account(*current)->access_token, services_.identity().minecraft_access_token);
}

// The steps share one store and one session, and each starts from what the one before left, so
// their order matters.
TEST_F(StoredPlayer, Refusals) {
  EXPECT_THAT(check(), testsupport::FailsWith(no_account_for_launch())) << "no account, even with a backend token";

  sign_in(now_ms() + 3'600'000);
  // Set after sign_in(), which would otherwise put the sample player's uuid back.
  backend::set_active_session(session_, "someone-else");
  EXPECT_THAT(check(), testsupport::FailsWith(session_required()));
  EXPECT_EQ(refreshes(), 0u) << "no renewal for another player's session";

  // A refused refresh token ends the session; any other failure keeps it.
  backend::set_active_session(session_, "069A79F4-44E9-4726-A5BE-FCA90E38AAF5");
  // An expiry of 0 is not fresh at any time, so the checks that follow have to ask the token
  // route.
  sign_in(0);
  // Starts before the first failing renewal, so the search for secrets further down covers the log
  // lines of both failures.
  testsupport::LogCapture logs;
  services_.set_reply(Route::Token, {.status = 400, .body = R"({"error":"invalid_grant"})"});
  EXPECT_THAT(check(), testsupport::FailsWith(refresh_token_invalid()));
  EXPECT_FALSE(backend::session_allows(session_)) << "the session is cleared";
  EXPECT_TRUE(logs.contains("[game_launch] refresh Microsoft echoue [REFRESH_TOKEN_INVALID]: "));

  // The refusal above cleared the session, so it is set again before the next failure is tried.
  backend::set_active_session(session_, testsupport::kSampleUuid);
  // The same request fails with a server error this time: the outcome is refresh_error() and the
  // session is kept.
  services_.set_reply(Route::Token, {.status = 503, .body = "busy"});
  EXPECT_THAT(check(), testsupport::FailsWith(refresh_error()));
  EXPECT_TRUE(backend::session_allows(session_)) << "the session stays";
  for (const auto& line : logs.messages()) {
    EXPECT_THAT(line, Not(HasSubstr("ms-refresh-secret")));
    EXPECT_THAT(line, Not(HasSubstr("mc-access-secret")));
  }

  // An account the store can no longer read whole: its reader's text, no code.
  {
    auto guard = core::lock_or_recover(store_);
    // Signing out first leaves the damaged record as the account the check reads. The block then
    // releases the lock before check() runs.
    store::sign_out_all_accounts(*guard);
    Json broken = build_stored_microsoft_account(testsupport::sample_account(0), clock_);
    broken.erase("meta");
    broken["uuid"] = "another-player";
    broken["username"] = "Alex";
    store::upsert_account(*guard, broken);
  }
  auto unreadable = check();
  EXPECT_THAT(unreadable, testsupport::FailsWith(&CommandError::code, "")) << "no code: not announced";
  EXPECT_THAT(unreadable, testsupport::FailsWith(&CommandError::message,
                                                 ::testing::StartsWith("compte Microsoft incomplet: ")));

  // A stored text where a number belongs: the refusal names its kind, not the text.
  {
    auto guard = core::lock_or_recover(store_);
    store::sign_out_all_accounts(*guard);
    Json odd = build_stored_microsoft_account(testsupport::sample_account(0), clock_);
    // A recognizable text in a numeric field: the expected error gives the two types, string and
    // i64, and the marker must not turn up.
    odd["meta"]["access_token_expires_in"] = "CANARY-7f3a";
    store::upsert_account(*guard, odd);
  }
  // Drops the lines of the earlier steps, so the loop below looks at this check alone.
  logs.clear();
  const CommandError named_kind = CommandError::text("compte Microsoft incomplet: invalid type: string, expected i64");
  EXPECT_THAT(check(), testsupport::FailsWith(named_kind));
  for (const auto& line : logs.messages()) EXPECT_THAT(line, Not(HasSubstr("CANARY")));
}

// Asks for launch tokens from a loopback backend, with a store of its own in a temporary folder.
// set_token() plays the signed-in player, request() makes the call, and stored_id() shows which
// installation id was kept afterwards.
class LaunchTokenTest : public ::testing::Test {
 protected:
  using Kind = LaunchTokenError::Kind;

  void SetUp() override {
    ASSERT_TRUE(fake_.start());
    // The fake backend has an address only once it has started, so the connection is pointed at it
    // here and not in its initializer.
    backend_.set_base(fake_.url(""));
  }
  std::expected<LaunchToken, LaunchTokenError> request() {
    return testsupport::run_on(core::shared_runtime().executor(), request_launch_token(store_, backend_, "1.0.17"));
  }
  std::optional<std::string> stored_id() {
    // The lock is a temporary that lasts until the end of this statement, long enough for the read
    // and gone before the next call.
    return store::get_config_value(*core::lock_or_recover(store_), "launcher_instance_id");
  }
  void set_token(std::string token) {
    store::set_auth_value(*core::lock_or_recover(store_), "corv_token", token, "token", std::nullopt);
  }

  testsupport::TempDir dir_;
  testsupport::FakeBackend fake_;
  static backend::ConnectionSettings settings(std::string address) {
    backend::ConnectionSettings s;
    s.fallback_address = std::move(address);
    // Finds no variable at all, so the environment of the machine running the tests cannot change
    // the address.
    s.environment = [](const char*) { return std::optional<std::string>(); };
    return s;
  }
  // A placeholder address that SetUp() replaces before a test body runs.
  backend::BackendConnection backend_{settings("http://127.0.0.1:9")};
  StoreState store_{store::store_load(dir_ / "ambervale.json", platform::make_key_file_data_protector(dir_ / "keys"))};
};

TEST_F(LaunchTokenTest, TheTokenForThisInstallation) {
  // The refusal for want of a backend token comes after the installation id was made, which is why
  // stored_id() has a value below.
  EXPECT_THAT(request(), testsupport::FailsWith(LaunchTokenError{
                             Kind::NoSession, "Non authentifie : impossible de demander un token de lancement"}));
  EXPECT_TRUE(fake_.requests("POST", "/api/launcher/session").empty()) << "nothing sent without a backend token";
  const std::optional<std::string> own = stored_id();
  ASSERT_TRUE(own) << "the installation's id exists from the first try";

  set_token("backend-secret");
  auto token = request();
  ASSERT_THAT(token, testsupport::Succeeded());
  EXPECT_EQ(token->token, "launch-token");
  EXPECT_EQ(token->launcher_instance_id, *own);
  // The try without a token sent nothing, so the first recorded request is the one just made.
  const auto sent = fake_.requests("POST", "/api/launcher/session").at(0);
  EXPECT_EQ(sent.header("authorization"), "Bearer backend-secret");
  // The whole body is compared, so a further field sent to the backend would fail the test.
  EXPECT_EQ(core::json::parse(sent.body).value(), (Json{{"instance_id", *own}, {"launcher_version", "1.0.17"}}));

  // An id named by the backend replaces the local one, both in the returned token and in the
  // store.
  fake_.reply("POST", "/api/launcher/session", {200, R"({"token":"t2","instance_id":"INST_SERVER"})"});
  EXPECT_EQ(request()->launcher_instance_id, "INST_SERVER");
  EXPECT_EQ(stored_id(), "INST_SERVER");
  fake_.reply("POST", "/api/launcher/session", {200, R"({"token":"t3","instance_id":""})"});
  EXPECT_EQ(request()->launcher_instance_id, "INST_SERVER") << "an empty id keeps the one in force";
}

// A reply that breaks off inside the launch token: the failure names no piece of it, in its text or in the log.
TEST_F(LaunchTokenTest, ATruncatedReplyKeepsItsTokenOutOfTheErrorAndTheLog) {
  set_token("backend-secret");
  testsupport::LogCapture logs;
  // The text stops before its closing quote, so it is not valid JSON. Despite status 200 this
  // counts as Refused, unlike a readable reply that merely lacks a token.
  fake_.reply("POST", "/api/launcher/session", {200, R"({"token":"CANARY-7f3a)"});
  const auto token = request();
  EXPECT_THAT(token, testsupport::FailsWith(Kind::Refused));
  EXPECT_THAT(token, testsupport::FailsWith(&LaunchTokenError::message, Not(HasSubstr("CANARY"))));
  for (const auto& line : logs.messages()) EXPECT_THAT(line, Not(HasSubstr("CANARY")));
}

TEST_F(LaunchTokenTest, RepliesWithoutAToken) {
  set_token("backend-secret");
  // An empty token, one of the wrong type, none, and a reply that is no object: each is valid JSON
  // with status 200, and each gives NoToken.
  for (const char* body : {R"({"token":""})", R"({"token":12})", R"({"other":1})", R"([])"}) {
    fake_.reply("POST", "/api/launcher/session", {200, body});
    EXPECT_THAT(request(), testsupport::FailsWith(LaunchTokenError{Kind::NoToken, "Reponse backend sans token"}))
        << body;
  }
  // The backend's own error text is carried into the message after the fixed prefix.
  fake_.reply("POST", "/api/launcher/session", {401, R"({"error":"Token invalide"})"});
  EXPECT_THAT(request(),
              testsupport::FailsWith(LaunchTokenError{Kind::Refused, "Emission du token refusee: Token invalide"}));
  // With no body to quote, the message still has to begin with the prefix. The reply stays in
  // place for both requests below.
  fake_.reply("POST", "/api/launcher/session", {500, ""});
  EXPECT_THAT(request(), testsupport::FailsWith(Kind::Refused));
  EXPECT_THAT(request(), testsupport::FailsWith(&LaunchTokenError::message, StartsWith("Emission du token refusee: ")));
}

}  // namespace
}  // namespace app::game
