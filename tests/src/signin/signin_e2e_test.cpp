// Sign-in and devices end to end: the launcher program under a private virtual display; its front end, backend and
// the Microsoft services loopback fakes. The page signs in through the real "ms-login" window, logs in on the
// backend (the device key registered and every signed request verified), confirms the machine, lists and revokes
// devices; the front gate signs with the real device key; the session restore renews through the backend login.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"
#include "tests/src/backend/backend_page_fixture.hpp"
#include "tests/support/fake_microsoft_services.hpp"
#include "tests/support/fake_signin_backend.hpp"

namespace {

using nlohmann::json;
using testsupport::eventually;
using testsupport::FakeBackend;
using testsupport::FakeMicrosoftServices;
using testsupport::LauncherProcess;
using testsupport::ScriptedReply;
using testsupport::SigninRoutes;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kNever = "600000";

// The front end: runs the calls of its "calls" parameter (a JSON array of [command, args]) one after the other,
// reporting each answer as {command, ok, value | error}; reports first what it sees of the launcher.
constexpr const char* kFrontPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>front</title></head>
<body><pre id="cookie">{{cookie}}</pre>
<script>
(async function () {
  var ipc = window.__CORV_IPC__;
  var params = new URLSearchParams(location.search);
  function report(kind, data) {
    return fetch('/report', {method: 'POST', body: JSON.stringify({kind: kind, data: data === undefined ? null : data})});
  }
  await report('loaded', {requiresToken: window.__CORV_FRONT_REQUIRES_TOKEN__,
                          cookie: document.getElementById('cookie').textContent});
  if (params.get('ready') === '1') await ipc.invoke('frontend_ready', {});
  var calls = JSON.parse(params.get('calls') || '[]');
  for (var i = 0; i < calls.length; ++i) {
    var answer;
    try { answer = {command: calls[i][0], ok: true, value: await ipc.invoke(calls[i][0], calls[i][1])}; }
    catch (refusal) { answer = {command: calls[i][0], ok: false, error: String(refusal)}; }
    await report('call', answer);
  }
})();
</script></body></html>)HTML";

class SigninEndToEndTest : public testsupport::BackendPageTest {
 protected:
  SigninEndToEndTest() : BackendPageTest(kFrontPage) {}

  void SetUp() override {
    BackendPageTest::SetUp();
    ASSERT_TRUE(microsoft.start());
  }

  // The page's address for these calls.
  std::string page(const json& calls, bool ready = true) {
    std::string query = "?ready=" + std::string(ready ? "1" : "0") + "&calls=";
    for (const unsigned char c : calls.dump()) {
      if (std::isalnum(c) != 0) {
        query += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        query += hex;
      }
    }
    return backend.url("/" + query);
  }

  std::unique_ptr<LauncherProcess> start_on(const std::string& front_url, std::map<std::string, std::string> more = {}) {
    more.emplace("CORV_BACKEND_URL", backend.url(""));
    more.emplace("CORV_FRONTEND_URL", front_url);
    more.emplace("AMBERVALE_TEST_MICROSOFT_BASE", microsoft.base_url());
    more.emplace("AMBERVALE_TEST_WATCHDOG_MS", kNever);
    more.emplace("AMBERVALE_TEST_FALLBACK_MS", kNever);
    return start(std::move(more));
  }

  // The answers of the page's calls, once `count` have come.
  std::vector<json> answers(std::size_t count) {
    EXPECT_TRUE(wait_for_report("call", count));
    return reports("call");
  }

  SigninRoutes routes{backend};
  FakeMicrosoftServices microsoft;
};

json value_of(const json& answer) { return answer.value("value", json()); }

TEST_F(SigninEndToEndTest, SignInLoginConfirmationAndDevicesFromThePage) {
  routes.set_hwid_answer(SigninRoutes::Hwid::Confirm);
  const std::string uuid = microsoft.identity().profile_id;
  const json calls = json::array({
      json::array({"device_list", json::object()}),
      json::array({"auth_with_microsoft", json::object()}),
      json::array({"sync_microsoft_account",
                   {{"payload", {{"uuid", uuid}, {"username", microsoft.identity().profile_name}}}}}),
      json::array({"login_microsoft_account", {{"payload", {{"minecraftUuid", uuid}}}}}),
      json::array({"device_confirm", {{"payload", " 000000 "}}}),
      json::array({"device_confirm", {{"payload", "123456"}}}),
      // The page keeps the backend token of the resumed login, as it does after any login.
      json::array({"db_set_auth_data", {{"payload", {{"key", "corv_token"}, {"value", "backend-token"}}}}}),
      json::array({"device_list", json::object()}),
      json::array({"device_revoke", {{"payload", " device-1 "}}}),
      json::array({"get_user_microsoft_data", json::object()}),
      json::array({"link_microsoft_account", {{"payload", {{"minecraftUuid", uuid}}}}}),
      json::array({"link_existing_account",
                   {{"payload", {{"minecraftUuid", uuid}, {"username", "Steve"}, {"password", "hunter2-canary"}}}}}),
      json::array({"check_username", {{"payload", {{"username", "Steve"}}}}}),
      json::array({"check_microsoft_account", {{"payload", {{"email", "player@example.com"}, {"minecraftUuid", uuid}}}}}),
  });
  auto launcher = start_on(page(calls));
  const auto got = answers(calls.size());
  ASSERT_EQ(got.size(), calls.size()) << launcher->output();

  EXPECT_EQ(value_of(got[0])["code"], "SESSION_REQUIRED");  // no session yet
  // The sign-in: the real window on the fake authorize page, whose redirect brought the code and its state.
  EXPECT_EQ(value_of(got[1])["success"], true) << got[1].dump();
  EXPECT_EQ(value_of(got[1])["data"]["uuid"], uuid);
  EXPECT_EQ(microsoft.count(FakeMicrosoftServices::Route::Authorize), 1u);
  const auto stored = store_on_disk().userAccounts;
  ASSERT_EQ(stored.size(), 1u);
  for (const char* key : {"access_token", "refresh_token", "client_token"}) {
    EXPECT_THAT(stored[0].extra.at(key).get<std::string>(), StartsWith("enc:v2:"));
  }
  for (const char* key : {"accessToken", "refreshToken", "clientToken"}) {
    EXPECT_THAT(stored[0].extra.at("meta").at(key).get<std::string>(), StartsWith("enc:v2:"));
  }
  EXPECT_EQ(value_of(got[2]), json({{"success", true}}));

  // The login: hwid 401 -> key registered -> hwid asks for a confirmation; the login parked, then resumed.
  EXPECT_EQ(value_of(got[3]),
            json({{"success", false},
                  {"device", "confirmation_required"},
                  {"error", "Machine non reconnue - un code de confirmation vous a été envoyé par email"}}));
  EXPECT_EQ(routes.registered_key_ids().size(), 1u);
  EXPECT_EQ(value_of(got[4])["code"], "CODE_INVALIDE");
  EXPECT_EQ(value_of(got[5])["success"], true);
  EXPECT_EQ(value_of(got[5])["data"]["token"], "backend-token");
  EXPECT_EQ(routes.received_codes(), (std::vector<std::string>{"000000", "123456"}));

  EXPECT_EQ(value_of(got[7])["devices"][0]["id"], "device-1");
  EXPECT_EQ(value_of(got[8]), json({{"success", true}, {"deviceId", "device-1"}}));

  EXPECT_EQ(value_of(got[9]), json({{"success", true}, {"data", {{"microsoft", {{"email", "player@example.com"}}}}}}));
  EXPECT_EQ(value_of(got[10]), json({{"linked", true}}));
  for (std::size_t i = 11; i <= 13; ++i) EXPECT_EQ(value_of(got[i]), json({{"success", true}, {"data", {{"ok", true}}}}));

  EXPECT_EQ(routes.verified_signatures(), 5u);  // hwid, two confirmations, list, revoke
  EXPECT_EQ(routes.bad_signatures(), 0u);
  for (const auto& answer : got) EXPECT_THAT(answer.dump(), Not(HasSubstr("not available"))) << answer.dump();
  const std::string log = whole_log();
  for (const auto& secret : {microsoft.identity().microsoft_access_token, microsoft.identity().minecraft_access_token,
                             microsoft.identity().microsoft_refresh_token, std::string("backend-token"),
                             std::string("hunter2-canary")}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

TEST_F(SigninEndToEndTest, ABannedMachineThenFiveLoginsSpendTheRateLimit) {
  backend.reply_once("POST", "/api/launcher-client/hwid",
                     ScriptedReply(403, R"({"error":"Machine bannie","reason":"triche"})"));
  const std::string uuid = microsoft.identity().profile_id;
  json calls = json::array({json::array({"auth_with_microsoft", json::object()})});
  for (int i = 0; i < 5; ++i) calls.push_back(json::array({"login_microsoft_account", {{"payload", {{"minecraftUuid", uuid}}}}}));
  calls.push_back(json::array({"get_rate_limit_info", json::object()}));
  auto launcher = start_on(page(calls));
  const auto got = answers(calls.size());
  ASSERT_EQ(got.size(), calls.size()) << launcher->output();
  EXPECT_EQ(value_of(got[1]), json({{"success", false}, {"error", "Machine bannie"}, {"reason", "triche"}}));
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(value_of(got[i])["success"], true) << got[i].dump();
  EXPECT_EQ(value_of(got[6]),
            json({{"success", true},
                  {"data", {{"remainingRequests", 0}, {"maxRequests", 5}, {"timeWindow", 60000}, {"canMakeRequest", false}}}}));
}

TEST_F(SigninEndToEndTest, AClosedWindowOrAForgedStateCancelsAndStoresNothing) {
  // First a sign-in page the player never leaves (the window stays until the player closes it), then a page that
  // sends the window to the redirect address with a state of its own.
  microsoft.queue_reply(FakeMicrosoftServices::Route::Authorize,
                        {.status = 200, .body = "<html><body>Connexion</body></html>", .content_type = "text/html"});
  microsoft.queue_reply(FakeMicrosoftServices::Route::Authorize,
                        {.status = 302,
                         .body = "",
                         .content_type = "text/html",
                         .headers = {{"Location", "https://login.live.com/oauth20_desktop.srf?code=stolen&state=forged"}}});
  const json calls = json::array({json::array({"auth_with_microsoft", json::object()}),
                                  json::array({"auth_with_microsoft", json::object()})});
  auto launcher = start_on(page(calls, false));  // the main window stays hidden: the only window shown is ms-login
  std::optional<unsigned long> window;
  ASSERT_TRUE(eventually([&] { return microsoft.count(FakeMicrosoftServices::Route::Authorize) == 1; }))
      << launcher->output();  // the sign-in page is there
  ASSERT_TRUE(eventually([&] { return (window = probe->viewable_window(launcher->pid())).has_value(); }));
  ASSERT_TRUE(probe->request_close(*window));
  const auto got = answers(2);
  ASSERT_EQ(got.size(), 2u) << json(got).dump() << launcher->output();
  const json cancelled{{"success", false}, {"error", "Authentification annulee"}, {"cancelled", true}};
  EXPECT_EQ(value_of(got.at(0)), cancelled);
  EXPECT_EQ(value_of(got.at(1)), cancelled);
  EXPECT_EQ(microsoft.count(FakeMicrosoftServices::Route::Token), 0u);
  EXPECT_TRUE(store_on_disk().userAccounts.empty());
}

TEST_F(SigninEndToEndTest, TheSessionRestoreRenewsAnExpiringBackendTokenThroughTheBackendLogin) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const auto jwt = [](std::int64_t exp, const std::string& subject) {
    const std::string claims = R"({"exp":)" + std::to_string(exp) + R"(,"sub":")" + subject + "\"}";
    return "eyJhbGciOiJIUzI1NiJ9." +
           core::crypto::base64url_encode({reinterpret_cast<const std::uint8_t*>(claims.data()), claims.size()}) +
           ".c2ln";
  };
  const std::string renewed = jwt(now + 7 * 86400, "renewed");
  backend.set_login_token(renewed);
  seed_store({{"corv_token", jwt(now + 3600, "expiring")}, {"stay_connected", "true"}});
  seed_account(now * 1000 + 3'600'000);
  const json calls = json::array({json::array({"session_restore", json::object()})});
  auto launcher = start_on(page(calls));
  const auto got = answers(1);
  EXPECT_EQ(value_of(got.at(0))["status"], "valid") << got.at(0).dump();
  const auto logins = backend.requests("POST", "/api/auth/login-microsoft");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(json::parse(logins[0].body)["minecraftUuid"], testsupport::kSampleUuid);
  EXPECT_EQ(routes.registered_key_ids().size(), 1u);  // the renewal registered the machine too
  EXPECT_EQ(routes.bad_signatures(), 0u);
}

TEST_F(SigninEndToEndTest, TheFrontGateSignsWithTheRealDeviceKey) {
  auto launcher = start_on(backend.url("/"), {{"AMBERVALE_TEST_FRONT_SIGNER", "device"}});
  ASSERT_TRUE(eventually([&] { return !reports("loaded").empty(); })) << launcher->output();
  const json loaded = reports("loaded").front();
  EXPECT_EQ(loaded["requiresToken"], true);
  EXPECT_THAT(loaded["cookie"].get<std::string>(), HasSubstr("av_front=front-"));
  // The key it signed with is the one kept in the data folder.
  EXPECT_TRUE(std::filesystem::exists(LauncherProcess::app_data_dir(home.path()) / "device-key.v1"));
}

}  // namespace
