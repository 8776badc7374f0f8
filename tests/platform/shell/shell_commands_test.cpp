// The shell's own page commands and the gate on events: listening through "plugin:event|listen", what a refused
// listen leaves, and which windows an event reaches.

#include <gtest/gtest.h>

#include "platform/shell/application.hpp"
#include "platform/shell/bridge.hpp"
#include "tests/platform/shell/shell_fixture.hpp"

namespace {

using namespace platform::shell;
using nlohmann::json;
using testsupport::kReportScript;

std::string page(const std::string& body_script) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><script>" + std::string(kReportScript) + body_script +
         "</script></head><body>page</body></html>";
}

WindowOptions hidden_window(std::string label, std::string url) {
  WindowOptions o;
  o.label = std::move(label);
  o.url = std::move(url);
  o.visible = false;
  return o;
}

// Listens to "ping" (reporting each event as "got-<label>"), then says "ready".
constexpr const char* kListeningPage = R"JS(
  var label = new URLSearchParams(location.search).get('label');
  window.__CORV_IPC__.listen('ping', function (e) { report('got-' + label, e.payload); })
    .then(function () { return window.__CORV_IPC__.invoke('ready', {}); },
          function (e) { report('refused-' + label, e); });
)JS";

class ShellCommandsTest : public testsupport::ShellFixture {
 protected:
  std::size_t reports_of(const std::string& key) const {
    std::size_t n = 0;
    for (const auto& r : reports()) n += r.value("key", "") == key ? 1 : 0;
    return n;
  }
};

TEST_F(ShellCommandsTest, AnEventReachesOnlyTheWindowsWhosePageMayListen) {
  ASSERT_TRUE(make_app({{"/index.html", page(kListeningPage)}}));
  std::vector<CallContext> asked;
  event_access = [&](const CallContext& page) {
    asked.push_back(page);
    return page.window_label == "main";
  };
  int ready = 0;
  bool second_sent = false;
  on_call = [&](CommandCall& call) -> std::optional<bool> {
    call.reply.resolve("null");
    // Once both pages listen, one event to every window; after the main window has it, a second one whose
    // arrival tells that the first went everywhere it was going to.
    if (call.command == "ready" && ++ready == 2) {
      EXPECT_TRUE(app->emit("ping", "1"));
    }
    return true;
  };
  ASSERT_TRUE(run_until(
      [&] {
        ASSERT_TRUE(app->create_window(hidden_window("main", app->local_url("/index.html?label=main"))));
        ASSERT_TRUE(app->create_window(hidden_window("other", app->local_url("/index.html?label=other"))));
      },
      [&] {
        if (!second_sent && report("got-main")) {
          second_sent = true;
          EXPECT_TRUE(app->emit("ping", "2"));
        }
        return reports_of("got-main") == 2;
      }));
  EXPECT_FALSE(report("got-other").has_value());
  ASSERT_FALSE(asked.empty());
  // The gate is asked with the listening key, the window's label and the origin of the page it shows.
  EXPECT_EQ(asked.front().command, "plugin:event|listen");
  EXPECT_TRUE(asked.front().origin.local);
  EXPECT_EQ(asked.front().origin.origin, "app://localhost");
}

TEST_F(ShellCommandsTest, ARefusedListenRejectsWithTheRefusalText) {
  ASSERT_TRUE(make_app({{"/index.html", page(kListeningPage)}}));
  access = [](const CallContext& c) { return c.command != kEventListen; };
  ASSERT_TRUE(
      run_until([&] { ASSERT_TRUE(app->create_window(hidden_window("main", app->local_url("/index.html?label=main")))); },
                [&] { return report("refused-main").has_value(); }));
  EXPECT_EQ(report("refused-main"), json("Command plugin:event|listen not allowed by ACL"));
  EXPECT_TRUE(calls.empty()) << "the shell's own command never reaches the handler";
}

TEST_F(ShellCommandsTest, ListenAndUnlistenCheckTheirArguments) {
  ASSERT_TRUE(make_app({{"/index.html", page(R"JS(
    var ipc = window.__CORV_IPC__;
    Promise.allSettled([
      ipc.invoke('plugin:event|listen', {event: 'a-b/c:d_e'}),
      ipc.invoke('plugin:event|listen', {event: 'a-b/c:d_e'}),
      ipc.invoke('plugin:event|listen', {event: 'bad name'}),
      ipc.invoke('plugin:event|listen', {}),
      ipc.invoke('plugin:event|unlisten', {event: 'a', eventId: 1}),
      ipc.invoke('plugin:event|unlisten', {event: 'a', eventId: -1}),
      ipc.invoke('plugin:event|emit', {event: 'a'})
    ]).then(function (r) { report('outcomes', r.map(function (x) { return [x.status, x.value || x.reason]; })); });
  )JS")}}));
  ASSERT_TRUE(run_until([&] { ASSERT_TRUE(app->create_window(hidden_window("main", app->local_url("/index.html")))); },
                        [&] { return report("outcomes").has_value(); }));
  const auto outcomes = *report("outcomes");
  ASSERT_EQ(outcomes.size(), 7u);
  EXPECT_EQ(outcomes[0][0], "fulfilled");
  EXPECT_EQ(outcomes[1][0], "fulfilled");
  EXPECT_NE(outcomes[0][1], outcomes[1][1]) << "each listener has its own id";
  EXPECT_EQ(outcomes[2], json::parse(R"(["rejected", "invalid argument event of command plugin:event|listen: an event name of letters, digits and -/:_ is expected"])"));
  EXPECT_EQ(outcomes[3][0], "rejected");
  EXPECT_EQ(outcomes[4], json::parse(R"(["fulfilled", null])"));
  EXPECT_EQ(outcomes[5], json::parse(R"(["rejected", "invalid argument eventId of command plugin:event|unlisten: a listener id is expected"])"));
  // A shell command without a body goes on to the command handler, which does not know it.
  EXPECT_EQ(outcomes[6], json::parse(R"(["rejected", "Command plugin:event|emit not found"])"));
}

}  // namespace
