// The backend connection end to end: the launcher program under a private virtual display, its backend and front
// end a loopback fake. The address choice with a failing primary site, the heartbeat with the stored token, the
// front gate's cookie and its way back from the offline page, the session commands from the page, and no token in
// the log.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"
#include "tests/src/backend/backend_page_fixture.hpp"

namespace {

using nlohmann::json;
using testing::ElementsAre;
using testsupport::eventually;
using testsupport::FakeBackend;
using testsupport::LauncherProcess;
using testsupport::ScriptedReply;
using namespace std::chrono_literals;

const std::string kNever = "600000";  // a delay no test waits for
const std::string kCanary = "canary-corv-token-5f0c2e";
constexpr std::string_view kTokenPath = "/api/launcher-client/front-token";
constexpr std::string_view kHeartbeatPath = "/api/launcher/heartbeat";

// The front end: shows the Cookie header it was served with, says what it sees, and runs the commands of its mode.
constexpr const char* kFrontPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>front</title></head>
<body><pre id="cookie">{{cookie}}</pre>
<script>
(async function () {
  var ipc = window.__CORV_IPC__;
  var mode = new URLSearchParams(location.search).get('mode') || 'look';
  function report(kind, data) {
    return fetch('/report', {method: 'POST', body: JSON.stringify({kind: kind, data: data === undefined ? null : data})});
  }
  async function call(command, args) {
    try { return {ok: true, value: await ipc.invoke(command, args)}; }
    catch (refusal) { return {ok: false, error: String(refusal)}; }
  }
  var external = await call('get_external_url', {});
  await report('loaded', {requiresToken: window.__CORV_FRONT_REQUIRES_TOKEN__, frontendUrl: window.__VEXIL_FRONTEND_URL__,
                          external: external, cookie: document.getElementById('cookie').textContent});
  if (mode === 'watch') {
    var last = external.value;
    setInterval(async function () {
      var now = await call('get_external_url', {});
      if (now.value !== last) { last = now.value; await report('external', now); }
    }, 200);
  } else if (mode === 'session') {
    await report('cleanup-signed-out', await call('cleanup_data', {}));
    await report('restore', await call('session_restore', {}));
    await report('cleanup-signed-in', await call('cleanup_data', {}));
    await report('end', await call('session_end', {payload: {reason: 'logout'}}));
  }
})();
</script></body></html>)HTML";

class BackendEndToEndTest : public testsupport::BackendPageTest {
 protected:
  BackendEndToEndTest() : BackendPageTest(kFrontPage) {}
};

// Nothing set in the environment and the primary site failing: both addresses fall back, the setup says so in
// order, and the heartbeat carries the stored backend token (which never reaches the log).
TEST_F(BackendEndToEndTest, AFailingPrimarySiteFallsBackAndTheHeartbeatCarriesTheStoredToken) {
  backend.reply("GET", "/api/health", ScriptedReply(503));
  backend.reply("GET", "/primary-front/", ScriptedReply(503));
  seed_store({{"corv_token", kCanary}});
  const std::string primary_backend = backend.url("", "localhost");
  const std::string primary_front = backend.url("/primary-front/", "localhost");
  auto launcher = start({{"AMBERVALE_TEST_BACKEND_URLS", primary_backend + " " + backend.url("")},
                         {"AMBERVALE_TEST_FRONTEND_URLS", primary_front + " " + backend.url("/")},
                         {"AMBERVALE_TEST_WATCHDOG_MS", kNever},
                         {"AMBERVALE_TEST_FALLBACK_MS", kNever}});

  ASSERT_TRUE(wait_for_report("loaded")) << launcher->output();
  const json loaded = reports("loaded").front();
  EXPECT_EQ(loaded["frontendUrl"], backend.url("/"));
  EXPECT_EQ(loaded["requiresToken"], false);  // no device signer: no gate
  EXPECT_EQ(loaded["external"], json({{"ok", true}, {"value", ""}}));

  ASSERT_TRUE(eventually([&] { return logged("[INFO] fenetre principale prete"); }));
  std::vector<std::string> setup;
  for (const auto& line : log()) {
    if (line.find("[EndpointResolver]") != std::string::npos || line.find("fenetre principale prete") != std::string::npos) {
      setup.push_back(line);
    }
  }
  EXPECT_THAT(setup, ElementsAre("[WARN] [EndpointResolver] backend primaire injoignable (" + primary_backend +
                                     "), bascule sur " + backend.url(""),
                                 "[WARN] [EndpointResolver] frontend primaire injoignable (" + primary_front +
                                     "), bascule sur " + backend.url("/"),
                                 "[INFO] fenetre principale prete"));
  EXPECT_TRUE(logged("[INFO] [heartbeat] battements launcher demarres"));
  // A first start of this version: the web view's data was cleared before the front end was loaded.
  EXPECT_TRUE(logged("[INFO] cache webview purge (nouvelle version 1.0.17)"));

  const auto health = backend.requests("GET", "/api/health");
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].header("host"), "localhost:" + std::to_string(backend.port()));

  ASSERT_TRUE(backend.wait_for_requests("POST", kHeartbeatPath));
  const auto beat = backend.requests("POST", kHeartbeatPath).front();
  EXPECT_EQ(beat.header("authorization"), "Bearer " + kCanary);
  EXPECT_EQ(beat.header("host"), "127.0.0.1:" + std::to_string(backend.port()));
  EXPECT_EQ(json::parse(beat.body), json({{"game_running", false}, {"instance_id", nullptr}, {"launcher_version", "1.0.17"}}));

  launcher->terminate();
  launcher->wait();
  EXPECT_EQ(whole_log().find(kCanary), std::string::npos);
}

// With a device signer: the token endpoint refuses at first, the watchdog shows the offline page and the front end
// is not reached; once a token comes, the main window carries the access cookie back to the front end, which
// learns its address from get_external_url until the token expires.
TEST_F(BackendEndToEndTest, TheFrontGateTakesTheWindowBackToTheFrontEndWithItsAccessCookie) {
  backend.reply("POST", std::string(kTokenPath), ScriptedReply(503));
  backend.set_front_token_lifetime(8s);
  const std::string front = backend.url("/?mode=watch");
  auto launcher = start({{"CORV_BACKEND_URL", backend.url("")},
                         {"CORV_FRONTEND_URL", front},
                         {"AMBERVALE_TEST_FRONT_SIGNER", "1"},
                         {"AMBERVALE_TEST_GATE_RETRY_MS", "300"},
                         {"AMBERVALE_TEST_GATE_CHECK_MS", kNever},
                         {"AMBERVALE_TEST_WATCHDOG_MS", "1000"},
                         {"AMBERVALE_TEST_FALLBACK_MS", kNever}});

  ASSERT_TRUE(eventually([&] { return logged("[WARN] frontend non charge apres 1000ms -> page hors-ligne"); }))
      << launcher->output();
  ASSERT_TRUE(eventually([&] { return probe->viewable_window(launcher->pid()).has_value(); }));
  // The gate runs beside the watchdog: on a busy machine its lines may come after the offline page is shown.
  EXPECT_TRUE(
      eventually([&] { return logged("[WARN] [front] aucun jeton d'acces obtenu : attente sur la page locale"); }));
  EXPECT_TRUE(logged("[INFO] cache webview purge (nouvelle version 1.0.17)"));  // the gate's first step
  // The gate keeps trying; meanwhile nothing took the window to the front end.
  const std::size_t refused = backend.requests("POST", kTokenPath).size();
  ASSERT_TRUE(backend.wait_for_requests("POST", kTokenPath, refused + 2));
  EXPECT_TRUE(backend.requests("GET", "/").empty());

  backend.clear_replies("POST", std::string(kTokenPath));
  ASSERT_TRUE(wait_for_report("loaded")) << launcher->output();
  const json loaded = reports("loaded").front();
  EXPECT_EQ(loaded["requiresToken"], true);
  EXPECT_EQ(loaded["frontendUrl"], front);
  EXPECT_EQ(loaded["external"], json({{"ok", true}, {"value", front}}));
  EXPECT_EQ(loaded["cookie"], "av_front=front-1");  // HttpOnly: only the server sees it
  EXPECT_EQ(backend.requests("GET", "/").front().header("cookie"), "av_front=front-1");

  // The token's expiry passes without a refresh: no more front access.
  ASSERT_TRUE(wait_for_report("external"));
  EXPECT_EQ(reports("external").front(), json({{"ok", true}, {"value", ""}}));

  launcher->terminate();
  launcher->wait();
  const std::string text = whole_log();
  for (const auto& token : backend.issued_front_tokens()) EXPECT_EQ(text.find(token), std::string::npos) << token;
}

// The session commands from the page: without a session the data cleanup is refused; the restore finds the stored
// player valid, after which the cleanup deletes; a logout signs the player out and empties the auth data on disk.
TEST_F(BackendEndToEndTest, TheSessionCommandsAnswerThePage) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // A backend token valid for a week, the canary inside it.
  const std::string claims = R"({"exp":)" + std::to_string(now + 7 * 86400) + R"(,"sub":")" + kCanary + "\"}";
  const std::string backend_token =
      "eyJhbGciOiJIUzI1NiJ9." +
      core::crypto::base64url_encode({reinterpret_cast<const std::uint8_t*>(claims.data()), claims.size()}) + ".c2ln";
  seed_store({{"corv_token", backend_token}, {"stay_connected", "true"}});
  seed_account(now * 1000 + 3'600'000);  // a Minecraft token good for an hour
  const auto game_data = home.path() / ".local/share/.AmbervaleMC Launcher";
  std::filesystem::create_directories(game_data / "instances");

  auto launcher = start({{"CORV_BACKEND_URL", backend.url("")},
                         {"CORV_FRONTEND_URL", backend.url("/?mode=session")},
                         {"AMBERVALE_TEST_WATCHDOG_MS", kNever},
                         {"AMBERVALE_TEST_FALLBACK_MS", kNever}});
  ASSERT_TRUE(wait_for_report("end")) << launcher->output();

  const json refused = reports("cleanup-signed-out").front();
  EXPECT_EQ(refused["value"]["code"], "SESSION_REQUIRED");
  EXPECT_EQ(refused["value"]["success"], false);
  EXPECT_EQ(reports("restore").front(),
            json({{"ok", true},
                  {"value",
                   {{"success", true},
                    {"status", "valid"},
                    {"account", {{"uuid", testsupport::kSampleUuid}, {"username", "Steve"}}}}}}));
  const json cleaned = reports("cleanup-signed-in").front();
  EXPECT_EQ(cleaned["value"]["success"], true);
  EXPECT_THAT(cleaned["value"]["deletedPaths"], testing::Contains(game_data.string()));
  EXPECT_FALSE(std::filesystem::exists(game_data));
  EXPECT_EQ(reports("end").front(), json({{"ok", true}, {"value", {{"success", true}}}}));
  EXPECT_TRUE(store_on_disk().authData.empty());
  EXPECT_TRUE(backend.requests("POST", "/api/auth/login-microsoft").empty());  // the token had days left

  launcher->terminate();
  launcher->wait();
  const std::string text = whole_log();
  EXPECT_EQ(text.find(kCanary), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);  // the stored account's tokens
}

}  // namespace
