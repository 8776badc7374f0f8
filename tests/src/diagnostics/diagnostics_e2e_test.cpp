// Diagnostics end to end: the launcher under a private virtual display, a loopback front-end page calling the perf
// and system commands through the bridge and listening to the perf events.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"
#include "platform/protect/protect.hpp"
#include "src/store/store.hpp"
#include "tests/src/shell/e2e_harness.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/gunzip.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::json;
using testsupport::FakeFrontEnd;
using testsupport::LauncherProcess;

// Kept as text because it is handed over in environment variables; their _MS endings make it ten
// minutes.
const std::string kNever = "600000";  // a delay no test waits for

// The page: its calls in order, each answer reported; the perf events reported as they come.
constexpr const char* kDiagnosticsPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>diagnostics</title></head><body>diagnostics
<script>
(async function () {
  var params = new URLSearchParams(location.search);
  var home = params.get('home');
  var ipc = window.__CORV_IPC__;
  function report(kind, data) {
    return fetch('/report', {method: 'POST', body: JSON.stringify({kind: kind, data: data === undefined ? null : data})});
  }
  ['perf:session', 'perf:span'].forEach(function (name) {
    ipc.listen(name, function (e) { report('event', {name: e.event, payload: e.payload}); });
  });
  async function call(name, args) {
    try { return {ok: true, value: await ipc.invoke(name, args)}; } catch (e) { return {ok: false, error: e}; }
  }
  await call('frontend_ready', {});
  if (params.get('mode') === 'submit') {
    await report('submitted', await call('perf_submit_report', {}));
    await fetch('/gate');
    await report('limited', await call('perf_submit_report', {}));
    return;
  }
  await report('boot', await call('perf_get_sessions', {}));
  await report('deep', await call('perf_set_deep', {payload: {enabled: true}}));
  await fetch('/gate');
  await report('deep-text', await call('perf_set_deep', {payload: {enabled: 'true'}}));
  await call('perf_client_error', {payload: {message: 'echec dans ' + home + '/x', auth: 'Bearer abcdef'}});
  await call('perf_client_error', {payload: {message: 'encore'}});
  var sessions = (await call('perf_get_sessions', {})).value.data;
  await report('sessions', sessions);
  await report('report', await call('perf_build_report', {payload: {sessionId: sessions[0].id}}));
  await report('unknown', await call('perf_build_report', {payload: {sessionId: 'nope'}}));
  await report('info', await call('system_get_info', {}));
  await report('cpu', await call('system_get_cpu_usage', {}));
  await report('theme', await call('system_get_theme', {}));
})();
</script></body></html>)HTML";

// Gives each test its own home folder, virtual display, fake backend and front end. The launcher
// is not a member: a test holds it as a local, so it is destroyed before the display and the
// servers it talks to.
class DiagnosticsE2eTest : public ::testing::Test {
 protected:
  // The page is registered before the front end starts, so its first request already finds it. A
  // fatal failure here makes googletest skip the test body, so no launcher is started without its
  // display or servers.
  void SetUp() override {
    ASSERT_TRUE(display.started()) << "Xvfb did not start";
    ASSERT_TRUE(backend.start());
    front.serve("/diag", kDiagnosticsPage);
    ASSERT_TRUE(front.start());
  }

  // The launcher on the page of `mode`, its backend the fake.
  std::unique_ptr<LauncherProcess> start(const std::string& mode) {
    // The page reads both values back through URLSearchParams. The home path is inserted without
    // escaping, so it must not hold characters that mean something in a query, such as "&", "+" or
    // "#".
    const std::string url = front.url("/diag?mode=" + mode + "&home=" + home.path().string());
    // Both test delays are set to kNever, so neither can run out while a test holds the page at
    // its gate.
    return std::make_unique<LauncherProcess>(LAUNCHER_TEST_PROGRAM, home.path(), display.name(),
                                             testsupport::admitting_loaded_front_end({
                                                 {"CORV_FRONTEND_URL", url},
                                                 {"CORV_BACKEND_URL", backend.url("")},
                                                 {"AMBERVALE_TEST_WATCHDOG_MS", kNever},
                                                 {"AMBERVALE_TEST_FALLBACK_MS", kNever}}));
  }

  // The stored value of an appConfig entry, read from the store file as the next start would.
  std::optional<std::string> stored(const std::string& key) {
    // With exceptions turned off, a file that is absent or not valid JSON parses to a discarded
    // value, and the caller gets nullopt like for an absent entry.
    std::ifstream in(LauncherProcess::app_data_dir(home.path()) / "ambervale.json");
    const json document = json::parse(in, nullptr, false);
    // The key is pasted into a JSON pointer, so "perf_deep_mode" looks up
    // /appConfig/perf_deep_mode/value; a key with "/" or "~" would need escaping. The value counts
    // only as a string: a JSON true there would give nullopt, not "true".
    const json::json_pointer pointer("/appConfig/" + key + "/value");
    if (document.is_discarded() || !document.contains(pointer) || !document[pointer].is_string()) return std::nullopt;
    return document[pointer].get<std::string>();
  }

  // Unwraps the {ok, value} object made by the page's call(). There, ok tells whether the bridge
  // call resolved at all; a command that answers success: false still has ok true. It reads the
  // first report of its kind and gives null when there is none, so wait for the report before
  // calling it.
  json value_of(const std::string& kind) {
    const auto reports = front.reports(kind);
    if (reports.empty()) return nullptr;
    const json& answer = reports.front();
    EXPECT_EQ(answer["ok"], true) << kind << ": " << answer.dump();
    return answer["value"];
  }

  // Members are destroyed in reverse order, so the home folder, declared first, goes last, after
  // the display and both servers.
  testsupport::TempDir home;
  testsupport::VirtualDisplay display;
  testsupport::FakeBackend backend;
  FakeFrontEnd front;
};

TEST_F(DiagnosticsE2eTest, ThePageReadsTheBootSessionRecordsItsErrorsAndAsksAboutTheMachine) {
  auto launcher = start("look");

  // The start-up's session, ended once the window was ready.
  ASSERT_TRUE(front.wait_for_report("boot")) << launcher->output();
  const json boot = value_of("boot");
  ASSERT_EQ(boot["success"], true);
  // One session, since the page has not reported an error yet. The check is fatal because the
  // lines below index element 0.
  ASSERT_EQ(boot["data"].size(), 1u);
  EXPECT_EQ(boot["data"][0]["type"], "boot");
  EXPECT_EQ(boot["data"][0]["status"], "ok");
  EXPECT_TRUE(boot["data"][0].contains("totalDurationMs"));
  EXPECT_EQ(boot["data"][0]["meta"], (json{{"appVersion", "1.0.17"}, {"windowReady", true}}));

  // Deep mode: stored for the next start; a text "true" turns it off.
  ASSERT_TRUE(front.wait_for_report("deep"));
  EXPECT_EQ(value_of("deep"), (json{{"success", true}, {"data", {{"deep", true}}}}));
  // The page is now waiting on /gate, so the file still holds the result of the first call.
  // Without the gate, the second perf_set_deep could overwrite the entry before this read. It also
  // requires the value to be on disk by the time the command has answered.
  EXPECT_EQ(stored("perf_deep_mode"), "true");
  front.open_gate();
  ASSERT_TRUE(front.wait_for_report("deep-text"));
  EXPECT_EQ(value_of("deep-text"), (json{{"success", true}, {"data", {{"deep", false}}}}));
  EXPECT_EQ(stored("perf_deep_mode"), "false");

  // Two page errors: one client session with two marks, each change sent to the page.
  ASSERT_TRUE(front.wait_for_report("sessions"));
  // The page posts this array bare, without the {ok, value} wrapping, so value_of cannot be used
  // here.
  const json sessions = front.reports("sessions").front();
  // The newest session comes first: the client session at 0, the boot session at 1.
  ASSERT_EQ(sessions.size(), 2u);
  const json& client = sessions[0];
  EXPECT_EQ(client["type"], "client");
  ASSERT_EQ(client["spans"].size(), 2u);
  EXPECT_EQ(client["spans"][0]["name"], "clientError");
  EXPECT_EQ(client["spans"][1]["name"], "clientError");
  // The listeners post their events without the page awaiting them, so events may arrive after the
  // sessions report. Three are expected for the client session: its opening and two marks.
  ASSERT_TRUE(front.wait_for_report("event", 3));
  std::size_t client_opened = 0, marks = 0;
  for (const auto& event : front.reports("event")) {
    // Events of other sessions are passed over by id. A session event carries that id as "id", a
    // span event as "sessionId". The payload shows the session as it was when opened, running and
    // without spans, although the list read above already has two.
    if (event["name"] == "perf:session" && event["payload"]["id"] == client["id"]) {
      ++client_opened;
      EXPECT_EQ(event["payload"]["status"], "running");
      EXPECT_EQ(event["payload"]["spans"], json::array());
    }
    if (event["name"] == "perf:span" && event["payload"]["sessionId"] == client["id"]) ++marks;
  }
  EXPECT_EQ(client_opened, 1u);
  EXPECT_EQ(marks, 2u);

  // Its report: that session alone, redacted; an unknown id is not found.
  ASSERT_TRUE(front.wait_for_report("unknown"));
  // Waiting for "unknown" is enough for "report" too, because the page awaits each post before it
  // makes the next call.
  const json report = value_of("report");
  ASSERT_EQ(report["success"], true);
  ASSERT_EQ(report["data"]["sessions"].size(), 1u);
  const json& reported = report["data"]["sessions"][0];
  EXPECT_EQ(reported["id"], client["id"]);
  EXPECT_EQ(reported["spans"][0]["name"], "clientError");
  // The page sent the real home path followed by "/x" and the credential "Bearer abcdef"; the path
  // comes back as "~" and the credential keeps just its scheme word.
  EXPECT_EQ(reported["spans"][0]["meta"], (json{{"message", "echec dans ~/x"}, {"auth", "Bearer [REDACTED]"}}));
  EXPECT_FALSE(report["data"].contains("logFile"));
  EXPECT_EQ(report["data"]["meta"]["os"], "linux");
  EXPECT_EQ(report["data"]["meta"]["appVersion"], "1.0.17");
  // An unknown id is an ordinary answer with success false, not a rejected call; value_of would
  // fail on a rejection.
  EXPECT_EQ(value_of("unknown"), (json{{"success", false}, {"error", "session-not-found"}}));

  // The machine.
  ASSERT_TRUE(front.wait_for_report("theme"));
  // The theme is the page's last report, so info and cpu have arrived as well. These three answers
  // are plain values, without the success and data members of the perf commands.
  const json info = value_of("info");
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["arch"], "x64");
  EXPECT_GT(info["freeMemory"].get<std::uint64_t>(), 0u);
  EXPECT_LE(info["freeMemory"].get<std::uint64_t>(), info["totalMemory"].get<std::uint64_t>());
  // Compared with the count this test process reads, which holds because the launcher runs on the
  // same machine.
  EXPECT_EQ(info["cpus"].get<long>(), ::sysconf(_SC_NPROCESSORS_ONLN));
  const double cpu = value_of("cpu").get<double>();
  EXPECT_GE(cpu, 0.0);
  EXPECT_LE(cpu, 100.0);
  // The theme depends on the desktop the test runs under, so either word is accepted.
  EXPECT_THAT(value_of("theme").get<std::string>(), testing::AnyOf("dark", "light"));

  launcher->terminate();
  EXPECT_EQ(launcher->wait(), 0) << launcher->output();
}

// The full report goes to the backend with the stored token; its log tail is the redacted end of main.log.
TEST_F(DiagnosticsE2eTest, TheUploadSendsTheRedactedFullReportWithTheStoredTokenAndPassesOnARateLimit) {
  const auto data = LauncherProcess::app_data_dir(home.path());
  const std::string token = "corv-token-e2e-7c1d";
  {
    // The inner block ends the store's life before the launcher opens the same file. The protector
    // is made over the launcher's own data folder, so that the launcher can read the token back.
    std::filesystem::create_directories(data);
    auto store = app::store::store_load(data / "ambervale.json", platform::make_key_file_data_protector(data));
    app::store::set_auth_value(store, "corv_token", token, "token", std::nullopt);
  }
  // An earlier run's lines: a path in the home folder and a credential.
  std::filesystem::create_directories(data / "logs");
  // The stream is a temporary, closed at the end of this statement, so both lines are on disk
  // before the launcher starts.
  std::ofstream(data / "logs" / "main.log")
      << "[2026-01-31 14:05:09.123] [INFO] cache : " << home.path().string() << "/.cache/x\n"
      << "[2026-01-31 14:05:09.124] [INFO] requete : Bearer sekret-value-0042\n";

  auto launcher = start("submit");
  ASSERT_TRUE(front.wait_for_report("submitted")) << launcher->output();
  EXPECT_EQ(value_of("submitted"), (json{{"success", true}, {"data", {{"id", "r1"}}}}));
  const auto uploads = backend.requests("POST", "/api/launcher-client/perf-report");
  // The page is held at its gate after the first call, so exactly one upload can be there.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("authorization"), "Bearer " + token);
  const json body = json::parse(uploads[0].body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << uploads[0].body;
  // This json type iterates an object in sorted key order, so the list can be compared whatever
  // order the body was written in. It also fails on an additional top-level key.
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"generatedAt", "logFile", "meta", "sessions"}));
  EXPECT_EQ(body["sessions"][0]["type"], "boot");
  EXPECT_EQ(body["meta"]["os"], "linux");

  // The log travels as Base64 over gzip, so it is unpacked in two steps. Both checks are fatal
  // because the next step dereferences the result.
  const auto member = core::crypto::base64_decode(body["logFile"]["gzipBase64"].get<std::string>());
  ASSERT_TRUE(member.has_value());
  const auto tail = testsupport::gunzip_member(*member);
  ASSERT_TRUE(tail.has_value());
  EXPECT_THAT(*tail, testing::HasSubstr("[INFO] cache : ~/.cache/x\n"));
  EXPECT_THAT(*tail, testing::HasSubstr("[INFO] requete : Bearer [REDACTED]\n"));
  EXPECT_THAT(*tail, testing::HasSubstr("fenetre principale prete"));  // this run's lines too
  // The size counts the redacted text before compression, not the gzip bytes.
  EXPECT_EQ(body["logFile"]["sizeBytes"], tail->size());
  EXPECT_EQ(body["logFile"]["truncated"], false);
  // Both places have to be searched: a secret left in the log would not show in the raw body,
  // where the log is compressed and encoded.
  for (const std::string& secret : {home.path().string(), std::string("sekret-value-0042"), token}) {
    EXPECT_EQ(uploads[0].body.find(secret), std::string::npos) << secret;
    EXPECT_EQ(tail->find(secret), std::string::npos) << secret;
  }

  // A rate-limited upload answers with the error's message.
  backend.reply_once("POST", "/api/launcher-client/perf-report", testsupport::ScriptedReply(429));
  // The scripted 429 has to be in place before the gate opens, because the page sends its second
  // upload as soon as /gate answers.
  front.open_gate();
  ASSERT_TRUE(front.wait_for_report("limited"));
  EXPECT_EQ(value_of("limited"), (json{{"success", false}, {"error", "TOO_MANY_REQUESTS"}}));

  launcher->terminate();
  EXPECT_EQ(launcher->wait(), 0) << launcher->output();
}

}  // namespace
