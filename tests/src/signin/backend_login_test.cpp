// The backend login with the Microsoft identity against the backend fake: the login request and its retries, the
// fingerprint sent with signed headers, the device key registered (and regenerated once when refused), the
// confirmation that parks the login, the ban, and what a failed login replies.

#include "src/signin/backend_login.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/dispatch/command_error.hpp"
#include "tests/src/signin/signin_fixture.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using app::signin::backend_login_microsoft;
using core::json::Json;
using testsupport::kPlayerUuid;
using testsupport::ScriptedReply;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Drives the backend login from request to reply and checks what each step sends. A login posts to
// kLogin first; a reply with a token leads to the fingerprint at kHwid, and a 401 there leads to
// the key being registered at kDeviceKey and the fingerprint sent again. A failed login never
// reaches the last two paths, whereas a failed registration leaves the login successful. A
// confirmation request parks the token in pending, and a ban fails the login.
constexpr const char* kLogin = "/api/auth/login-microsoft";
constexpr const char* kHwid = "/api/launcher-client/hwid";
constexpr const char* kDeviceKey = "/api/launcher-client/device-key";

// Adds no account by itself, because some tests need it missing or damaged; each test must call
// add_account before a login that should reach the backend.
class BackendLoginTest : public testsupport::SigninBackendTest {
 protected:
  // The payload's email is deliberately wrong: the body sent must carry the stored account's
  // address instead.
  Json login(Json payload = Json{{"minecraftUuid", kPlayerUuid}, {"email", "ignored"}}) {
    return drive(app::signin::login_microsoft_account(*services, *store, payload));
  }
  // Counts since the test began; clearing scripted replies does not reset it.
  std::size_t count(const char* path) { return fake.requests("POST", path).size(); }
};

// The full path for a key the backend has not seen: login, fingerprint refused, key registered,
// fingerprint accepted.
TEST_F(BackendLoginTest, RegistersTheUnknownKeyThenTheFingerprintWithVerifiedSignatures) {
  add_account(kPlayerUuid);
  testsupport::LogCapture logs;
  const Json reply = login();

  EXPECT_EQ(reply, (Json{{"success", true},
                         {"data", {{"token", "backend-token"}, {"user", {{"id", 1}, {"username", "Steve"}}}}}}));
  // The login body, without a bearer token.
  const auto sent = fake.requests("POST", kLogin);
  // Must stop the test on failure, since sent[0] is read next.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].header("authorization"));
  // The email is the account's, not the "ignored" that login passed in.
  EXPECT_EQ(Json::parse(sent[0].body),
            (Json{{"email", "player@example.com"},
                  {"minecraftUuid", kPlayerUuid},
                  {"accessToken", "mc-access-token"},
                  {"microsoftData",
                   {{"email", "player@example.com"}, {"name", "FakePlayer"}, {"gamertag", "FakeGamer"},
                    {"xuid", "2535400000000001"}}}}));
  // hwid 401 (key unknown) -> key registered -> hwid accepted, the same fingerprint bytes both times.
  const auto hwids = fake.requests("POST", kHwid);
  ASSERT_EQ(hwids.size(), 2u);
  EXPECT_EQ(hwids[0].body, hwids[1].body);
  EXPECT_EQ(hwids[0].header("authorization"), "Bearer backend-token");
  EXPECT_THAT(hwids[0].body, HasSubstr("\"hwidVersion\":3,\"components\":{\"machineId\":\""));
  // The fingerprint is repeated byte for byte but under a new nonce, so the second request cannot
  // be a plain resend of the first.
  EXPECT_NE(hwids[0].header("x-vexil-nonce"), hwids[1].header("x-vexil-nonce"));
  ASSERT_EQ(routes.registered_key_ids(), std::vector<std::string>{keys->get()->key_id});
  const auto key_request = fake.requests("POST", kDeviceKey).at(0);
  EXPECT_EQ(key_request.header("authorization"), "Bearer backend-token");
  EXPECT_FALSE(key_request.header("x-corv-device-signature"));  // the bearer token alone
  // Two fingerprints were sent but one signature verified: the first came before its key was
  // registered, and it counts as neither verified nor bad.
  EXPECT_EQ(routes.verified_signatures(), 1u);
  EXPECT_EQ(routes.bad_signatures(), 0u);
  // One login takes one place in the rate limit, however many requests follow it.
  EXPECT_EQ(connection->rate_limiter().count_recent_requests("microsoft-auth"), 1u);
  // Nothing is parked, as no confirmation was asked for.
  EXPECT_FALSE(pending.token());
  for (const auto& line : logs.messages()) {
    EXPECT_THAT(line, Not(HasSubstr("backend-token")));
    EXPECT_THAT(line, Not(HasSubstr("mc-access-token")));
  }
}

// With the fingerprint always refused the sequence is hwid, key, hwid, key, hwid, which gives the
// three and two counted below. After that the registration is given up, not the login.
TEST_F(BackendLoginTest, AKeyUnknownOnEveryTryIsRegisteredTwiceAndTheLoginStillSucceeds) {
  add_account(kPlayerUuid);
  fake.reply("POST", kHwid, ScriptedReply(401, R"({"error":"Cle appareil inconnue"})"));
  EXPECT_EQ(login()["success"], true);
  EXPECT_EQ(count(kHwid), 3u);
  EXPECT_EQ(count(kDeviceKey), 2u);
}

TEST_F(BackendLoginTest, ARefusedKeyIsRegeneratedOnceInARun) {
  add_account(kPlayerUuid);
  // Kept for comparison, since the refusal replaces the key that keys holds.
  const auto first_key = keys->get()->key_id;
  routes.set_key_answer(testsupport::SigninRoutes::Key::Refuse);
  testsupport::LogCapture logs;
  EXPECT_EQ(login()["success"], true);  // refused twice: the login succeeds unregistered
  const auto keys_sent = fake.requests("POST", kDeviceKey);
  ASSERT_EQ(keys_sent.size(), 2u);
  // The second attempt must offer a different public key; sending the refused one again would
  // prove no regeneration.
  EXPECT_NE(Json::parse(keys_sent[0].body)["publicKey"], Json::parse(keys_sent[1].body)["publicKey"]);
  EXPECT_NE(keys->get()->key_id, first_key);
  EXPECT_THAT(logs.messages(), Contains("[device-key] cle d'appareil regeneree apres refus du serveur"));
  EXPECT_THAT(logs.messages(), Contains("[HWID] cle d'appareil non enregistree (403): Refusee"));

  // A later login of the same run gets no second regeneration.
  EXPECT_EQ(login()["success"], true);
  // Two from the first login and one from this one: the refusal is now final at the first try.
  EXPECT_EQ(fake.requests("POST", kDeviceKey).size(), 3u);

  // Accepted again: the new key is registered and the fingerprint goes through, signed by it.
  routes.set_key_answer(testsupport::SigninRoutes::Key::Accept);
  EXPECT_EQ(login()["success"], true);
  // Only the regenerated key is listed, so the refused attempts left nothing registered.
  EXPECT_EQ(routes.registered_key_ids(), std::vector<std::string>{keys->get()->key_id});
  // The earlier logins never got a fingerprint accepted, so the single verified signature belongs
  // to this login.
  EXPECT_EQ(routes.verified_signatures(), 1u);
}

TEST_F(BackendLoginTest, AConfirmationRequestParksTheLoginAndABanCarriesItsReason) {
  add_account(kPlayerUuid);
  routes.set_hwid_answer(testsupport::SigninRoutes::Hwid::Confirm);
  EXPECT_EQ(login(), (Json{{"success", false},
                           {"device", "confirmation_required"},
                           {"error", "Machine non reconnue - un code de confirmation vous a été envoyé par email"}}));
  // The token is kept here and left out of the reply, which the full comparison above confirms.
  EXPECT_EQ(pending.token(), "backend-token");

  routes.set_hwid_answer(testsupport::SigninRoutes::Hwid::Ban, "triche");
  EXPECT_EQ(login(), (Json{{"success", false}, {"error", "Machine bannie"}, {"reason", "triche"}}));
  EXPECT_FALSE(pending.token());  // every login that finds its account empties the slot first
  routes.set_hwid_answer(testsupport::SigninRoutes::Hwid::Ban);
  // Without a reason the field stays in the reply as null; it is not dropped.
  EXPECT_EQ(login(), (Json{{"success", false}, {"error", "Machine bannie"}, {"reason", nullptr}}));
}

TEST_F(BackendLoginTest, ALoginRefusedWith429ElevenTimesWaitsTheBackOffThenGivesUp) {
  add_account(kPlayerUuid);
  fake.reply("POST", kLogin, ScriptedReply(429, R"({"error":"slow down"})"));
  testsupport::LogCapture logs;
  // Starts the inner login directly and keeps its future, so the test controls the clock;
  // login_reply turns the result into the page's reply afterwards.
  auto done = asio::co_spawn(core::shared_runtime().executor(),
                             backend_login_microsoft(*services, *store, std::string(kPlayerUuid)),
                             asio::use_future);
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // the jitter pause
  clock.advance(1500ms);
  // The wait doubles from 2000 ms and is capped at 15000, so the fourth is 15000 and not 16000.
  // Eleven attempts have ten waits between them, 119 seconds of fake time in all.
  const std::vector<std::chrono::milliseconds> waits = {2000ms,  4000ms,  8000ms,  15000ms, 15000ms,
                                                        15000ms, 15000ms, 15000ms, 15000ms, 15000ms};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    // Once the login sleeps, its latest request has been answered, so the count read next is
    // settled: one request before the first wait, two before the second.
    ASSERT_TRUE(clock.wait_for_sleepers(1)) << i;
    EXPECT_EQ(count(kLogin), i + 1);
    // Split into all but 1 ms and then the last one, so that a wait that is too short or too long
    // both fail.
    clock.advance(waits[i] - 1ms);
    EXPECT_EQ(clock.sleepers(), 1u) << "woke before " << waits[i].count() << " ms";
    clock.advance(1ms);
  }
  const Json reply = app::signin::login_reply(done.get());
  EXPECT_EQ(count(kLogin), 11u);
  // The backend's own "slow down" is replaced by the fixed text and code.
  EXPECT_EQ(reply, (Json{{"success", false},
                         {"error", "Trop de requêtes Microsoft. Veuillez patienter quelques minutes avant de réessayer."},
                         {"code", "TOO_MANY_REQUESTS"}}));
  EXPECT_THAT(logs.messages(), Contains("[Retry] Tentative 1/11 - Attente de 2000ms..."));
  EXPECT_THAT(logs.messages(), Contains("[Retry] Tentative 10/11 - Attente de 15000ms..."));
  EXPECT_THAT(logs.messages(), Contains("[Auth] [trace] echec microsoft-login: TOO_MANY_REQUESTS"));
  // Without a token there is nothing to register a fingerprint with.
  EXPECT_EQ(count(kHwid), 0u);
}

TEST_F(BackendLoginTest, FailedLoginsReplyWithTheBackendsWordsAndSayWhenTheyAreTransient) {
  add_account(kPlayerUuid);
  struct Case {
    ScriptedReply answer;
    Json reply;
  };
  // Only the 500 is marked transient; the 401 and 404 leave the field out altogether. A body that
  // is not JSON gives no text or code, so the message is built from the status line.
  const std::vector<Case> cases = {
      {ScriptedReply(500, R"({"error":"panne","code":"DB_DOWN"})"),
       {{"success", false}, {"error", "panne"}, {"code", "DB_DOWN"}, {"transient", true}}},
      {ScriptedReply(401, R"({"error":"jeton Microsoft invalide","code":"MS_INVALID"})"),
       {{"success", false}, {"error", "jeton Microsoft invalide"}, {"code", "MS_INVALID"}}},
      {ScriptedReply(404, "<html>not here</html>"), {{"success", false}, {"error", "Erreur API: 404 Not Found"}}},
  };
  for (const auto& c : cases) {
    fake.clear_replies("POST", kLogin);
    fake.reply("POST", kLogin, c.answer);
    // Earlier cases have already sent requests to this path, so only the increase tells whether
    // this one was repeated.
    const auto before = count(kLogin);
    EXPECT_EQ(login(), c.reply) << c.answer.status;
    EXPECT_EQ(count(kLogin), before + 1);  // not repeated
  }

  // No answer at all: one attempt, the transport's text, transient.
  fake.clear_replies("POST", kLogin);
  fake.reply("POST", kLogin, ScriptedReply::silence());
  const Json reply = login();
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["transient"], true);
  EXPECT_FALSE(reply.contains("code"));
  EXPECT_TRUE(reply["error"].is_string());
}

// The rate limit is read from the error's flag, and from its text only through the one rule: "429" anywhere makes a
// failure repeated but leaves its reply alone; "TOO_MANY_REQUESTS" does both.
TEST(BackendLoginRateLimit, TheFlagAndTheTextRuleDecideRetryAndReply) {
  using app::backend::BackendError;
  const Json too_many{{"success", false},
                      {"error", app::too_many_microsoft_requests().message},
                      {"code", "TOO_MANY_REQUESTS"}};
  // Retry and reply are expected separately because they can disagree: "quota 429 atteint" is
  // repeated, yet its reply keeps its own words.
  struct Case {
    BackendError error;
    bool repeated;
    Json reply;
  };
  // In the third row the text overrides both the code LIMIT and the status 403. In the fourth the
  // flag is set, so the reply is the fixed one although code and status are missing. The last row
  // has status 500 but no transient field, since backend_error_reply does not add one.
  const Case cases[] = {
      {app::backend::too_many_requests_error(), true, too_many},
      {{"quota 429 atteint", std::nullopt, 500, false}, true, {{"success", false}, {"error", "quota 429 atteint"}}},
      {{"TOO_MANY_REQUESTS ici", "LIMIT", 403, false}, true, too_many},
      {{"refused http://127.0.0.1:4290/", std::nullopt, std::nullopt, true}, true, too_many},
      {{"panne", "DB_DOWN", 500, false}, false, {{"success", false}, {"error", "panne"}, {"code", "DB_DOWN"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::signin::is_rate_limited(c.error), c.repeated) << c.error.message;
    EXPECT_EQ(app::signin::backend_error_reply(c.error), c.reply) << c.error.message;
  }
}

// The session restore takes a renewal only from a login reply with a text token and a user; a failed login hands on
// its text, code and transience, whatever its kind.
TEST(BackendLoginRenewal, TakesTheTokenAndUserOrTheFailuresParts) {
  using app::backend::BackendLoginFailure;
  using app::signin::LoginFailure;
  using Renewal = std::expected<app::backend::RenewedBackendSession, BackendLoginFailure>;
  using Login = std::expected<Json, LoginFailure>;
  // Carries an extra key and a null user, to show that the first is no obstacle and the second is
  // not taken for a missing one.
  const Renewal renewed = app::signin::renewal_of(Login(Json{{"token", "jwt"}, {"user", nullptr}, {"x", 1}}));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->token, "jwt");
  EXPECT_EQ(renewed->user, nullptr) << "a null user is still a user";

  struct Case {
    const char* what;
    Login login;
    BackendLoginFailure failure;
  };
  // The first four logins succeeded but cannot be used, and all give the default failure. Of the
  // failed ones only "out of reach" is transient: its error has neither a status nor the
  // rate-limit flag.
  const Case cases[] = {
      {"no token", Json{{"user", {{"id", 7}}}}, {}},
      {"a token that is no text", Json{{"token", 5}, {"user", {}}}, {}},
      {"no user", Json{{"token", "jwt"}}, {}},
      {"not an object", Json::array({"token"}), {}},
      {"rate limited",
       std::unexpected(app::signin::login_failure_of(app::backend::too_many_requests_error())),
       {app::too_many_microsoft_requests().message, "TOO_MANY_REQUESTS", false}},
      {"out of reach", std::unexpected(app::signin::login_failure_of({"refused", std::nullopt, std::nullopt, false})),
       {"refused", std::nullopt, true}},
      {"banned", std::unexpected(LoginFailure::of(LoginFailure::Kind::Banned, "Machine bannie")),
       {"Machine bannie", std::nullopt, false}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(app::signin::renewal_of(c.login), testsupport::FailsWith(c.failure)) << c.what;
  }
}

// A login reply that breaks off inside its token fails the login; the token reaches neither the reply nor the log.
TEST_F(BackendLoginTest, ATruncatedReplyKeepsItsTokenOutOfTheReplyAndTheLog) {
  add_account(kPlayerUuid);
  testsupport::LogCapture logs;
  fake.clear_replies("POST", kLogin);
  // A 200 makes the body be read as a success, and it breaks off inside the token. An error text
  // that quoted its input would carry the marker along.
  fake.reply("POST", kLogin, ScriptedReply(200, R"({"success":true,"token":"CANARY-7f3a)"));
  const Json reply = login();
  EXPECT_EQ(reply["success"], false);
  // The whole reply is searched, so the marker would be found in any field.
  EXPECT_THAT(reply.dump(), Not(HasSubstr("CANARY")));
  for (const auto& line : logs.messages()) EXPECT_THAT(line, Not(HasSubstr("CANARY")));
}

TEST_F(BackendLoginTest, WithoutItsLocalAccountNothingIsSentAndTheParkedLoginStays) {
  // This account exists but has an empty access token, which must count the same as having no
  // account.
  add_account("no-token", Json{{"access_token", ""}});
  // Parked beforehand to show that the slot is emptied only after the account is found.
  pending.park(Json{{"token", "parked"}});
  // A uuid that is no text, none at all, the account without a token, a uuid in upper case, and a
  // payload that is no object.
  const std::vector<Json> payloads = {Json{{"minecraftUuid", 42}}, Json{{"email", "x"}},
                                      Json{{"minecraftUuid", "no-token"}},
                                      Json{{"minecraftUuid", "0F1E2D3C4B5A69788796A5B4C3D2E1F0"}}, Json("text")};
  for (const auto& payload : payloads) {
    EXPECT_EQ(login(payload),
              (Json{{"success", false}, {"error", "Compte Microsoft local absent : reconnectez-vous avec Microsoft"}}))
        << payload.dump();
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(pending.token(), "parked");
  // A refused login must not use up the rate limit either.
  EXPECT_EQ(connection->rate_limiter().count_recent_requests("microsoft-auth"), 0u);
}

TEST_F(BackendLoginTest, AReplyWithoutTokenIsPassedOnAndAnUnreachableHwidDoesNotFailTheLogin) {
  add_account(kPlayerUuid, Json{{"xboxAccount", "not an object"}});
  // Answers one login only, so the second login below gets the fake's usual reply with a token and
  // goes on to the fingerprint.
  fake.reply_once("POST", kLogin, ScriptedReply(200, R"({"user":{"id":7}})"));
  EXPECT_EQ(login(), (Json{{"success", true}, {"data", {{"user", {{"id", 7}}}}}}));
  EXPECT_EQ(count(kHwid), 0u);
  // The account's xboxAccount is not an object, so the gamertag is sent as null and the login
  // still goes out.
  EXPECT_EQ(Json::parse(fake.requests("POST", kLogin).at(0).body)["microsoftData"]["gamertag"], nullptr);

  fake.reply("POST", kHwid, ScriptedReply::silence());
  testsupport::LogCapture logs;
  EXPECT_EQ(login()["success"], true);
  // Only the fixed start of the line is checked, as the transport's text follows it.
  EXPECT_TRUE(logs.contains("[HWID] enregistrement injoignable: "));
}

}  // namespace
