// The access tables in the running program: real windows under a private virtual display, the real bridge, a
// loopback front end. The test program counts the calls that reach `get_rate_limit_info`'s body.

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/src/shell/e2e_harness.hpp"
#include "tests/src/shell/x11_probe.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::json;
using testsupport::eventually;
using testsupport::FakeFrontEnd;
using testsupport::LauncherProcess;

const std::string kNever = "600000";  // a delay no test waits for

// A front-end page: it listens to the main window's maximised state, then calls a counted command, a shell
// command without a body, a misspelt command and a shell plugin command, and reports what each call gave. As
// "main" it also shows the window and opens the frame named by ?frame=.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>acl</title></head><body>acl
<script>
(function () {
  var params = new URLSearchParams(location.search);
  var role = params.get('role') || 'main';
  function report(kind, data) {
    return fetch('/report', {method: 'POST', body: JSON.stringify({kind: kind, data: data === undefined ? null : data})});
  }
  var ipc = window.__CORV_IPC__;
  function outcome(promise) {
    return promise.then(function (v) { return {ok: true, value: v === undefined ? null : v}; },
                        function (e) { return {ok: false, error: e}; });
  }
  function call(name) { return outcome(ipc.invoke(name, {})); }
  outcome(ipc.listen('window-maximized-changed', function (e) { report('event-' + role, e.payload); }))
    .then(function (listen) {
      return Promise.all([listen, call('get_rate_limit_info'), call('plugin:image|from_path'),
                          call('get_rate_limit_infos'), call('plugin:autostart|enable')]);
    })
    .then(function (r) {
      report('calls-' + role, {listen: r[0], counted: r[1], fromPath: r[2], misspelt: r[3], autostart: r[4]});
      if (role === 'main') call('frontend_ready');
    });
  if (params.get('frame')) {
    var frame = document.createElement('iframe');
    frame.src = params.get('frame');
    document.body.appendChild(frame);
  }
})();
</script></body></html>)HTML";

std::string not_allowed(const std::string& key) { return "Command " + key + " not allowed by ACL"; }

// `text` written as a query value.
std::string encoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

class AclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display.started()) << "Xvfb did not start";
    probe = std::make_unique<testsupport::X11Probe>(display.name());
    ASSERT_TRUE(probe->connected());
    front.serve("/acl", kPage);
    ASSERT_TRUE(front.start());
  }

  std::unique_ptr<LauncherProcess> start(std::map<std::string, std::string> env) {
    env.emplace("AMBERVALE_TEST_FRONTEND_ORIGINS", testsupport::origin_of(front.url("/")));
    env.emplace("AMBERVALE_TEST_WATCHDOG_MS", kNever);
    env.emplace("AMBERVALE_TEST_FALLBACK_MS", kNever);
    return std::make_unique<LauncherProcess>(LAUNCHER_TEST_PROGRAM, home.path(), display.name(), std::move(env));
  }

  // Ends the program and gives the number of calls its counted body took.
  std::string counted_calls(LauncherProcess& launcher) {
    launcher.terminate();
    EXPECT_EQ(launcher.wait(), 0) << launcher.output();
    const std::string out = launcher.output();
    const auto at = out.find("[exit] counted calls: ");
    return at == std::string::npos ? "(no report)" : out.substr(at + 22, out.find('\n', at) - at - 22);
  }

  testsupport::TempDir home;
  testsupport::VirtualDisplay display;
  std::unique_ptr<testsupport::X11Probe> probe;
  FakeFrontEnd front;
};

TEST_F(AclTest, OnlyTheFrontEndInMainRunsCommandsAndReceivesEvents) {
  // The harness's frame page, from the same server under another origin, calls the counted command.
  const std::string frame = front.url("/frame?command=get_rate_limit_info", "localhost");
  auto launcher = start({{"CORV_FRONTEND_URL", front.url("/acl?role=main&frame=" + encoded(frame))},
                         {"AMBERVALE_TEST_EXTRA_WINDOW_URL", front.url("/acl?role=probe")},
                         {"AMBERVALE_TEST_COUNTING", "1"},
                         {"AMBERVALE_TEST_EXIT_REPORT", "1"}});
  ASSERT_TRUE(front.wait_for_report("calls-main")) << launcher->output();
  ASSERT_TRUE(front.wait_for_report("calls-probe")) << launcher->output();
  ASSERT_TRUE(front.wait_for_report("frame")) << launcher->output();

  const auto main = front.reports("calls-main").front();
  EXPECT_EQ(main["listen"]["ok"], true);
  EXPECT_EQ(main["counted"], json({{"ok", true}, {"value", 1}}));
  EXPECT_EQ(main["fromPath"], json({{"ok", false}, {"error", "Command plugin:image|from_path not found"}}));
  EXPECT_EQ(main["misspelt"], json({{"ok", false}, {"error", not_allowed("get_rate_limit_infos")}}));
  EXPECT_EQ(main["autostart"], json({{"ok", false}, {"error", not_allowed("plugin:autostart|enable")}}));

  // The same page in another window: nothing is admitted, not even listening.
  const auto other_window = front.reports("calls-probe").front();
  EXPECT_EQ(other_window["listen"], json({{"ok", false}, {"error", not_allowed("plugin:event|listen")}}));
  EXPECT_EQ(other_window["counted"], json({{"ok", false}, {"error", not_allowed("get_rate_limit_info")}}));

  const auto from_frame = front.reports("frame").front();
  EXPECT_NE(from_frame["status"], 200);
  EXPECT_EQ(json::parse(from_frame["body"].get<std::string>()), not_allowed("get_rate_limit_info"));

  // A resize of the main window goes to every window as "window-maximized-changed": only the main window's page
  // gets it. A second resize, whose event reaches the page after anything the first one sent, closes the wait.
  std::optional<unsigned long> window;
  ASSERT_TRUE(eventually([&] { return (window = probe->viewable_window(launcher->pid())).has_value(); }));
  probe->resize(*window, 900, 600);
  ASSERT_TRUE(front.wait_for_report("event-main")) << launcher->output();
  probe->resize(*window, 800, 500);
  ASSERT_TRUE(front.wait_for_report("event-main", 2)) << launcher->output();
  EXPECT_TRUE(front.reports("event-probe").empty());
  EXPECT_TRUE(front.reports("frame-event").empty());

  EXPECT_EQ(counted_calls(*launcher), "1");
}

TEST_F(AclTest, APageOfAnotherOriginInMainIsRefusedEverything) {
  // The same server under another name: a valid address, an origin the tables do not name.
  auto launcher = start({{"CORV_FRONTEND_URL", front.url("/acl?role=other", "localhost")},
                         {"AMBERVALE_TEST_COUNTING", "1"},
                         {"AMBERVALE_TEST_EXIT_REPORT", "1"}});
  ASSERT_TRUE(front.wait_for_report("calls-other")) << launcher->output();
  const auto other = front.reports("calls-other").front();
  EXPECT_EQ(other["listen"], json({{"ok", false}, {"error", not_allowed("plugin:event|listen")}}));
  EXPECT_EQ(other["counted"], json({{"ok", false}, {"error", not_allowed("get_rate_limit_info")}}));
  EXPECT_EQ(other["fromPath"], json({{"ok", false}, {"error", not_allowed("plugin:image|from_path")}}));
  EXPECT_EQ(counted_calls(*launcher), "0");
}

TEST_F(AclTest, TheOfflinePagesTitleBarDragsTheWindow) {
  auto launcher = start({{"CORV_FRONTEND_URL", "zzz sans schema zzz"}, {"AMBERVALE_TEST_WATCHDOG_MS", "300"}});
  std::optional<unsigned long> window;
  ASSERT_TRUE(eventually([&] { return (window = probe->viewable_window(launcher->pid())).has_value(); }))
      << launcher->output();
  // The offline page is drawn (light texts on a dark page) before the title bar is pressed.
  ASSERT_TRUE(eventually([&] {
    auto shot = probe->capture(*window);
    return shot && shot->bright > 500 && shot->distinct_rows > 40;
  })) << launcher->output();
  const auto before = probe->position(*window);
  ASSERT_TRUE(before.has_value());

  // Pressed on the title bar away from its buttons, the window follows the pointer once the page has asked for
  // the drag; it moves no more once the button is released.
  ASSERT_TRUE(probe->press(*window, 200, 18));
  int step = 0;
  ASSERT_TRUE(eventually([&] {
    step = std::min(step + 4, 200);
    probe->move_from_press(step, step);
    return probe->position(*window) != before;
  })) << launcher->output();
  probe->move_from_press(240, 160);
  ASSERT_TRUE(eventually([&] {
    const auto now = probe->position(*window);
    return now && now->first >= before->first + 40 && now->second >= before->second + 40;
  }));
  ASSERT_TRUE(probe->release());
  launcher->terminate();
  EXPECT_EQ(launcher->wait(), 0) << launcher->output();
}

TEST_F(AclTest, DataWithABadPatternEndsTheProgramWith101BeforeAnyWindow) {
  testsupport::TempDir data;
  const auto file = data.path() / "capabilities.json";
  std::ofstream(file) << R"([{"identifier": "main-window", "windows": ["main"], "local": true,
                               "remote": ["https://*.front.example/*"], "permissions": ["__app-acl__:launcher-app"]}])";
  auto launcher = start({{"CORV_FRONTEND_URL", front.url("/acl?role=main")},
                         {"AMBERVALE_TEST_CAPABILITIES", file.string()}});
  EXPECT_EQ(launcher->wait(), 101);
  EXPECT_THAT(launcher->output(),
              testing::HasSubstr("le contexte genere de l'application a echoue pendant sa creation : capabilities: "
                                 "capability \"main-window\": URL pattern without a literal scheme, host and port: "
                                 "\"https://*.front.example/*\"\n"));
  EXPECT_FALSE(probe->viewable_window(launcher->pid()).has_value());
  // It ended before the setup: no data folder, no log, no page loaded.
  EXPECT_FALSE(std::filesystem::exists(LauncherProcess::app_data_dir(home.path())));
  EXPECT_TRUE(front.reports("calls-main").empty());
}

}  // namespace
