// Diagnostics end to end: the launcher under a private virtual display, a loopback front-end page calling the perf
// and system commands through the bridge and listening to the perf events.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/src/shell/e2e_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::json;
using testsupport::eventually;
using testsupport::FakeFrontEnd;
using testsupport::LauncherProcess;

const std::string kNever = "600000";  // a delay no test waits for

// The page: its calls in order, each answer reported; the perf events reported as they come.
constexpr const char* kDiagnosticsPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>diagnostics</title></head><body>diagnostics
<script>
(async function () {
  var home = new URLSearchParams(location.search).get('home');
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

class DiagnosticsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display.started()) << "Xvfb did not start"; }

  std::unique_ptr<LauncherProcess> start(FakeFrontEnd& front) {
    const std::string url = front.url("/diag?home=" + home.path().string());
    return std::make_unique<LauncherProcess>(LAUNCHER_TEST_PROGRAM, home.path(), display.name(),
                                             testsupport::admitting_loaded_front_end({
                                                 {"CORV_FRONTEND_URL", url},
                                                 {"AMBERVALE_TEST_WATCHDOG_MS", kNever},
                                                 {"AMBERVALE_TEST_FALLBACK_MS", kNever}}));
  }

  // The stored value of an appConfig entry, read from the store file as the next start would.
  std::optional<std::string> stored(const std::string& key) {
    std::ifstream in(LauncherProcess::app_data_dir(home.path()) / "ambervale.json");
    const json document = json::parse(in, nullptr, false);
    const json::json_pointer pointer("/appConfig/" + key + "/value");
    if (document.is_discarded() || !document.contains(pointer) || !document[pointer].is_string()) return std::nullopt;
    return document[pointer].get<std::string>();
  }

  json value_of(FakeFrontEnd& front, const std::string& kind) {
    const auto reports = front.reports(kind);
    if (reports.empty()) return nullptr;
    const json& answer = reports.front();
    EXPECT_EQ(answer["ok"], true) << kind << ": " << answer.dump();
    return answer["value"];
  }

  testsupport::TempDir home;
  testsupport::VirtualDisplay display;
};

TEST_F(DiagnosticsE2eTest, ThePageReadsTheBootSessionRecordsItsErrorsAndAsksAboutTheMachine) {
  FakeFrontEnd front;
  front.serve("/diag", kDiagnosticsPage);
  ASSERT_TRUE(front.start());
  auto launcher = start(front);

  // The start-up's session, ended once the window was ready.
  ASSERT_TRUE(front.wait_for_report("boot")) << launcher->output();
  const json boot = value_of(front, "boot");
  ASSERT_EQ(boot["success"], true);
  ASSERT_EQ(boot["data"].size(), 1u);
  EXPECT_EQ(boot["data"][0]["type"], "boot");
  EXPECT_EQ(boot["data"][0]["status"], "ok");
  EXPECT_TRUE(boot["data"][0].contains("totalDurationMs"));
  EXPECT_EQ(boot["data"][0]["meta"], (json{{"appVersion", "1.0.17"}, {"windowReady", true}}));

  // Deep mode: stored for the next start; a text "true" turns it off.
  ASSERT_TRUE(front.wait_for_report("deep"));
  EXPECT_EQ(value_of(front, "deep"), (json{{"success", true}, {"data", {{"deep", true}}}}));
  EXPECT_EQ(stored("perf_deep_mode"), "true");
  front.open_gate();
  ASSERT_TRUE(front.wait_for_report("deep-text"));
  EXPECT_EQ(value_of(front, "deep-text"), (json{{"success", true}, {"data", {{"deep", false}}}}));
  EXPECT_EQ(stored("perf_deep_mode"), "false");

  // Two page errors: one client session with two marks, each change sent to the page.
  ASSERT_TRUE(front.wait_for_report("sessions"));
  const json sessions = front.reports("sessions").front();
  ASSERT_EQ(sessions.size(), 2u);
  const json& client = sessions[0];
  EXPECT_EQ(client["type"], "client");
  ASSERT_EQ(client["spans"].size(), 2u);
  EXPECT_EQ(client["spans"][0]["name"], "clientError");
  EXPECT_EQ(client["spans"][1]["name"], "clientError");
  ASSERT_TRUE(front.wait_for_report("event", 3));
  std::size_t client_opened = 0, marks = 0;
  for (const auto& event : front.reports("event")) {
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
  const json report = value_of(front, "report");
  ASSERT_EQ(report["success"], true);
  ASSERT_EQ(report["data"]["sessions"].size(), 1u);
  const json& reported = report["data"]["sessions"][0];
  EXPECT_EQ(reported["id"], client["id"]);
  EXPECT_EQ(reported["spans"][0]["name"], "clientError");
  EXPECT_EQ(reported["spans"][0]["meta"], (json{{"message", "echec dans ~/x"}, {"auth", "Bearer [REDACTED]"}}));
  EXPECT_FALSE(report["data"].contains("logFile"));
  EXPECT_EQ(report["data"]["meta"]["os"], "linux");
  EXPECT_EQ(report["data"]["meta"]["appVersion"], "1.0.17");
  EXPECT_EQ(value_of(front, "unknown"), (json{{"success", false}, {"error", "session-not-found"}}));

  // The machine.
  ASSERT_TRUE(front.wait_for_report("theme"));
  const json info = value_of(front, "info");
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["arch"], "x64");
  EXPECT_GT(info["freeMemory"].get<std::uint64_t>(), 0u);
  EXPECT_LE(info["freeMemory"].get<std::uint64_t>(), info["totalMemory"].get<std::uint64_t>());
  EXPECT_EQ(info["cpus"].get<long>(), ::sysconf(_SC_NPROCESSORS_ONLN));
  const double cpu = value_of(front, "cpu").get<double>();
  EXPECT_GE(cpu, 0.0);
  EXPECT_LE(cpu, 100.0);
  EXPECT_THAT(value_of(front, "theme").get<std::string>(), testing::AnyOf("dark", "light"));

  launcher->terminate();
  EXPECT_EQ(launcher->wait(), 0) << launcher->output();
}

}  // namespace
