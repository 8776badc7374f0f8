// The backend account commands against the backend fake, each under the answers that matter (2xx, 429, 400, no
// answer); the checks they make before any request; the rate-limit status; the local account sync.

#include "src/signin/account_commands.hpp"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/src/signin/signin_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace app::signin;
using core::json::Json;
using testsupport::kPlayerUuid;
using testsupport::ScriptedReply;
using ::testing::Contains;
using namespace std::chrono_literals;

// Runs each account command against a scripted backend and compares the whole Json reply, then
// reads the recorded requests to see what was sent. SetUp leaves a local account, a stored token
// and an active session for one player, so a command passes its local checks unless a test takes
// one of them away. Replies are scripted on fake by method and path, and drive returns the
// finished command's reply. Recorded requests add up over a test, so counts and "nothing was sent"
// checks depend on where they stand.
class AccountCommandsTest : public testsupport::SigninBackendTest {
 protected:
  void SetUp() override {
    SigninBackendTest::SetUp();
    add_account(kPlayerUuid);
    app::store::set_auth_value(*core::lock_or_recover(*store), "corv_token", "backend-token", "token", std::nullopt);
    app::backend::set_active_session(session, kPlayerUuid);
  }
  // One payload serves all the commands, and each takes only the fields it needs: the password
  // reaches link-existing-account but is absent from the link-microsoft body.
  Json page() const { return Json{{"minecraftUuid", kPlayerUuid}, {"username", "Steve"}, {"password", "hunter2"},
                                  {"email", "player@example.com"}}; }
};

// Takes each command through four stages: the fake's own 200, a 429, a 400 with text and code, and
// no answer.
TEST_F(AccountCommandsTest, EachCommandUnderEachKindOfAnswer) {
  using Run = std::function<core::Task<Json>()>;
  // The command is held as a function, not as a task, because each of the four stages needs a
  // fresh coroutine.
  struct Command {
    std::string name;
    std::string method;
    std::string path;
    Run run;
    Json ok;            // the reply for the fake's 200 answer
    Json rate_limited;  // for a 429 answer
    Json refused;       // for 400 {"error":"Refus","code":"BAD"}
  };
  // Shared by the two commands that replace a 429 with a sentence for the user; the other three
  // put the bare code in "error".
  const Json french_429{{"success", false},
                        {"error", "Trop de requêtes Microsoft. Veuillez patienter quelques minutes avant de réessayer."},
                        {"code", "TOO_MANY_REQUESTS"}};
  // The rows pin how the reply shapes differ: get_user_microsoft_data and check_username drop the
  // backend's code, while link_existing_account adds the HTTP status as well.
  const std::vector<Command> commands = {
      {"get_user_microsoft_data", "GET", "/api/auth/get-user-microsoft",
       [&] { return get_user_microsoft_data(*services, *store, session); },
       {{"success", true}, {"data", {{"microsoft", {{"email", "player@example.com"}}}}}},
       {{"success", false}, {"error", "TOO_MANY_REQUESTS"}},
       {{"success", false}, {"error", "Refus"}}},
      {"link_microsoft_account", "POST", "/api/auth/link-microsoft",
       [&] { return link_microsoft_account(*services, *store, page()); },
       {{"linked", true}},  // the backend's body itself
       french_429,
       {{"success", false}, {"error", "Refus"}, {"code", "BAD"}}},
      {"link_existing_account", "POST", "/api/auth/link-existing-account",
       [&] { return link_existing_account(*services, *store, page()); },
       {{"success", true}, {"data", {{"ok", true}}}},
       {{"success", false}, {"error", "TOO_MANY_REQUESTS"}, {"code", "TOO_MANY_REQUESTS"}, {"status", 429}},
       {{"success", false}, {"error", "Refus"}, {"code", "BAD"}, {"status", 400}}},
      {"check_username", "POST", "/api/auth/check-username", [&] { return check_username(*services, page()); },
       {{"success", true}, {"data", {{"ok", true}}}},
       {{"success", false}, {"error", "TOO_MANY_REQUESTS"}},
       {{"success", false}, {"error", "Refus"}}},
      {"check_microsoft_account", "POST", "/api/auth/check-microsoft",
       [&] { return check_microsoft_account(*services, page()); },
       {{"success", true}, {"data", {{"ok", true}}}},
       french_429,
       {{"success", false}, {"error", "Refus"}, {"code", "BAD"}}},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    // Runs before anything is scripted for this path, so the fake's default route answers.
    EXPECT_EQ(drive(c.run()), c.ok);
    // A lasting reply is needed here: check_microsoft_account retries a 429, and with a one-time
    // reply its second attempt would succeed.
    fake.reply(c.method, c.path, ScriptedReply(429, "{}"));
    EXPECT_EQ(drive(c.run()), c.rate_limited);
    fake.clear_replies(c.method, c.path);
    fake.reply(c.method, c.path, ScriptedReply(400, R"({"error":"Refus","code":"BAD"})"));
    EXPECT_EQ(drive(c.run()), c.refused);
    fake.clear_replies(c.method, c.path);
    fake.reply(c.method, c.path, ScriptedReply::silence());
    const Json unreachable = drive(c.run());
    EXPECT_EQ(unreachable["success"], false);
    // The text comes from the transport and can vary, so only its type is checked. A code would
    // have to come from a backend answer, and there is none.
    EXPECT_TRUE(unreachable["error"].is_string());
    EXPECT_FALSE(unreachable.contains("code")) << unreachable.dump();
    fake.clear_replies(c.method, c.path);
  }
}

TEST_F(AccountCommandsTest, BodiesCarryThePagesAndTheLocalAccountsValuesWithNullForWhatIsMissing) {
  drive(link_microsoft_account(*services, *store, page()));
  drive(link_existing_account(*services, *store, page()));
  // This payload and the next lack a field or give it the wrong type, to show that the check
  // commands still send their request.
  drive(check_username(*services, Json{{"other", 1}}));
  drive(check_microsoft_account(*services, Json{{"email", 5}}));
  // Reads the first request to a path; at(0) throws when none was sent, which fails the test
  // instead of reading past the end.
  const auto body = [&](const char* path) { return Json::parse(fake.requests("POST", path).at(0).body); };
  EXPECT_EQ(body("/api/auth/link-microsoft"),
            (Json{{"minecraftUuid", kPlayerUuid}, {"accessToken", "mc-access-token"},
                  {"microsoftEmail", "player@example.com"}, {"name", "FakePlayer"}, {"gamertag", "FakeGamer"},
                  {"xuid", "2535400000000001"}}));
  EXPECT_EQ(fake.requests("POST", "/api/auth/link-microsoft").at(0).header("authorization"), "Bearer backend-token");
  EXPECT_EQ(body("/api/auth/link-existing-account"),
            (Json{{"username", "Steve"}, {"password", "hunter2"}, {"microsoftEmail", "player@example.com"},
                  {"minecraftUuid", kPlayerUuid}, {"microsoftUsername", "FakePlayer"},
                  {"accessToken", "mc-access-token"}}));
  // No bearer token goes with this request although the store holds one.
  EXPECT_FALSE(fake.requests("POST", "/api/auth/link-existing-account").at(0).header("authorization"));
  EXPECT_EQ(body("/api/auth/check-username"), (Json{{"username", nullptr}}));
  // Values are not checked for type: the number 5 goes out as it came, and the missing uuid
  // becomes null.
  EXPECT_EQ(body("/api/auth/check-microsoft"), (Json{{"email", 5}, {"minecraftUuid", nullptr}}));
}

TEST_F(AccountCommandsTest, ChecksBeforeAnyRequest) {
  // The uuid check comes before the token check.
  app::store::remove_auth_value(*core::lock_or_recover(*store), "corv_token");
  // A uuid that is no text, a missing one and an unknown one all get the same reply. The token is
  // already gone here, so getting the account error shows which check comes first.
  for (const Json& payload : {Json{{"minecraftUuid", 7}}, Json::object(), Json{{"minecraftUuid", "someone-else"}}}) {
    EXPECT_EQ(drive(link_microsoft_account(*services, *store, payload)),
              (Json{{"success", false}, {"error", "Compte Microsoft local absent"}}));
    EXPECT_EQ(drive(link_existing_account(*services, *store, payload)),
              (Json{{"success", false}, {"error", "Compte Microsoft local absent"}}));
  }
  // With a uuid that has an account, the missing token is what stops the command.
  EXPECT_EQ(drive(link_microsoft_account(*services, *store, page())),
            (Json{{"success", false}, {"error", "Session launcher absente"}}));
  EXPECT_EQ(drive(get_user_microsoft_data(*services, *store, session)),
            (Json{{"success", false}, {"error", "Token d'authentification manquant"}}));
  // An empty stored token: get_user_microsoft_data refuses it, link_microsoft_account sends it.
  app::store::set_auth_value(*core::lock_or_recover(*store), "corv_token", "", "token", std::nullopt);
  EXPECT_EQ(drive(get_user_microsoft_data(*services, *store, session)),
            (Json{{"success", false}, {"error", "Token d'authentification manquant"}}));
  // Covers every call above, so it must stay ahead of the next link_microsoft_account, which does
  // send.
  EXPECT_TRUE(fake.requests().empty());
  drive(link_microsoft_account(*services, *store, page()));
  // Sent as "Bearer " (the fake's reading trims the blank after it).
  EXPECT_EQ(fake.requests("POST", "/api/auth/link-microsoft").at(0).header("authorization"), "Bearer");
  // No session: the session reply, whatever the store holds.
  app::backend::clear_session(session);
  // The stored token is still empty at this point, so this reply also shows that the session check
  // comes before the token check.
  EXPECT_EQ(drive(get_user_microsoft_data(*services, *store, session)),
            (Json{{"success", false},
                  {"error", "Authentification Microsoft requise - reconnectez-vous avec Microsoft"},
                  {"code", "SESSION_REQUIRED"}}));
}

TEST_F(AccountCommandsTest, CheckMicrosoftAccountWaitsTheGateAndJitterThenRetriesOnlyRateLimits) {
  fake.reply_once("POST", "/api/auth/check-microsoft", ScriptedReply(429, "{}"));
  // Spawned with a future instead of run through drive, so that the test can move the clock while
  // the command is suspended.
  auto done = asio::co_spawn(core::shared_runtime().executor(), check_microsoft_account(*services, page()),
                             asio::use_future);
  // The clock may move only once the command is asleep; an earlier advance would be lost and the
  // later sleep would never end.
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // jitter
  clock.advance(1500ms);
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // after the 429
  // Stops 1 ms short of the 2000 ms wait: the command must still sleep here and wake on the next
  // step, which fixes the wait exactly.
  clock.advance(1999ms);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(done.get(), (Json{{"success", true}, {"data", {{"ok", true}}}}));
  // The refused request and the one that succeeded.
  EXPECT_EQ(fake.requests("POST", "/api/auth/check-microsoft").size(), 2u);

  // Always 429: four requests, 2000, 4000 and 8000 ms apart.
  fake.reply("POST", "/api/auth/check-microsoft", ScriptedReply(429, "{}"));
  testsupport::LogCapture logs;
  EXPECT_EQ(drive(check_microsoft_account(*services, page()))["code"], "TOO_MANY_REQUESTS");
  // The two requests from the first half plus four from this run.
  EXPECT_EQ(fake.requests("POST", "/api/auth/check-microsoft").size(), 6u);
  // Four attempts have three waits between them, so no 4/4 line appears. Comparing the whole list
  // also rules out further log lines.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"[Retry] Tentative 1/4 - Attente de 2000ms...",
                                                       "[Retry] Tentative 2/4 - Attente de 4000ms...",
                                                       "[Retry] Tentative 3/4 - Attente de 8000ms...",
                                                       "[Auth] [trace] echec microsoft-check: TOO_MANY_REQUESTS"}));
}

TEST(RateLimitInfo, TellsWhatTheLimitStillAllows) {
  // Remaining is 5 minus the count, held at 0: a count of 4 leaves 1, while 7 must give 0 where an
  // unsigned 5 - 7 would wrap round. Requests are allowed only below 5, so 5 itself is already
  // refused.
  const std::pair<std::size_t, Json> cases[] = {
      {0, {{"remainingRequests", 5}, {"maxRequests", 5}, {"timeWindow", 60000}, {"canMakeRequest", true}}},
      {4, {{"remainingRequests", 1}, {"maxRequests", 5}, {"timeWindow", 60000}, {"canMakeRequest", true}}},
      {5, {{"remainingRequests", 0}, {"maxRequests", 5}, {"timeWindow", 60000}, {"canMakeRequest", false}}},
      {7, {{"remainingRequests", 0}, {"maxRequests", 5}, {"timeWindow", 60000}, {"canMakeRequest", false}}},
  };
  for (const auto& [n, data] : cases) EXPECT_EQ(rate_limit_info(n), (Json{{"success", true}, {"data", data}})) << n;
}

// The checks run in order: complete data, a matching local account, then whether that player is
// the pending one. Only the last one decides if anything changes.
TEST_F(AccountCommandsTest, SyncMakesThePendingPlayerActiveAndItsAccountTheLoggedInOne) {
  // A second account gives the closing count of logged-in accounts something to exclude.
  add_account("11111111222233334444555555555555");
  // SetUp made this player active; left in place, that would hide whether the sync sets the active
  // player itself.
  app::backend::clear_session(session);
  const Json incomplete{{"success", false}, {"error", "Données de compte Microsoft incomplètes"}};
  const Json absent{{"success", false}, {"error", "Compte Microsoft local absent"}};
  // A missing username, one that is no text and a payload that is no object all count as
  // incomplete.
  EXPECT_EQ(sync_microsoft_account(*store, session, Json{{"uuid", kPlayerUuid}}), incomplete);
  EXPECT_EQ(sync_microsoft_account(*store, session, Json{{"uuid", kPlayerUuid}, {"username", 3}}), incomplete);
  EXPECT_EQ(sync_microsoft_account(*store, session, Json("x")), incomplete);
  // The name is compared with its case: "fakeplayer" does not find "FakePlayer".
  EXPECT_EQ(sync_microsoft_account(*store, session, Json{{"uuid", kPlayerUuid}, {"username", "fakeplayer"}}), absent);

  const std::string dashed = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  // The player is made pending first, so the refusal below can only come from the lookup, which
  // does not accept the uuid written with dashes.
  app::backend::set_pending_session(session, kPlayerUuid);
  EXPECT_EQ(sync_microsoft_account(*store, session, Json{{"uuid", dashed}, {"username", "FakePlayer"}}), absent);
  // Found, but another player is pending: success, nothing changes.
  app::backend::set_pending_session(session, "11111111222233334444555555555555");
  EXPECT_EQ(sync_microsoft_account(*store, session, Json{{"uuid", kPlayerUuid}, {"username", "FakePlayer"}}),
            (Json{{"success", true}}));
  // The success reply alone does not show whether the player became active, so the slot is read
  // directly.
  EXPECT_FALSE(core::lock_or_recover(session.slots)->active);

  app::backend::set_pending_session(session, kPlayerUuid);
  EXPECT_EQ(sync_microsoft_account(*store, session, Json{{"uuid", kPlayerUuid}, {"username", "FakePlayer"}}),
            (Json{{"success", true}}));
  EXPECT_EQ(core::lock_or_recover(session.slots)->active, kPlayerUuid);
  // Locked only after the last sync call, which works on the same store, and held through the loop
  // because the accounts are read in place.
  auto held = core::lock_or_recover(*store);
  int logged_in = 0;
  for (const auto& account : held->data.userAccounts) {
    if (account.isLoggedIn) {
      ++logged_in;
      EXPECT_EQ(account.uuid, kPlayerUuid);
    }
  }
  // Together with the uuid check in the loop this proves that exactly one account is logged in and
  // that it is the right one.
  EXPECT_EQ(logged_in, 1);
}

}  // namespace
