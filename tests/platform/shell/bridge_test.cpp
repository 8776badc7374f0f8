// The page command bridge: calls from pages of the local scheme, of loopback sites and of sub-frames, the
// shell's own rejections, replies from other threads, raw bodies, events to the page and the local scheme's
// responses.

#include <thread>

#include <gtest/gtest.h>

#include "platform/shell/application.hpp"
#include "platform/shell/bridge.hpp"
#include "tests/platform/shell/shell_fixture.hpp"
#include "tests/support/fake_http_server.hpp"

namespace {

using namespace platform::shell;
using nlohmann::json;
using testsupport::kReportScript;

// Loads small pages in hidden windows of the shell and checks what passes between page script and
// C++. A page's script sends a command, the fixture records it in calls and hands it to the test's
// on_call, and the page passes what it saw to report(), which fills report_calls and so ends
// run_until. Handlers are set before run_until creates a window, because the page's script runs as
// soon as it loads. The final checks compare reports and recorded calls once the loop has ended.
std::string page(const std::string& body_script, const std::string& head = "") {
  return "<!doctype html><html><head><meta charset=\"utf-8\">" + head + "<script>" + kReportScript + body_script +
         "</script></head><body>page</body></html>";
}

// The label is what the shell later gives as the calling window, so tests that expect "main" in a
// recorded call rely on this value.
WindowOptions main_window(std::string url) {
  WindowOptions o;
  o.label = "main";
  o.url = std::move(url);
  o.visible = false;
  return o;
}

class BridgeTest : public testsupport::ShellFixture {};

TEST_F(BridgeTest, ALocalPageRoundTripsACommandAndTheShellNamesItsWindowAndOrigin) {
  ASSERT_TRUE(make_app({{"/index.html", page(R"JS(
    window.__CORV_IPC__.invoke('echo', {payload: {a: 1}, extra: true})
      .then(function (v) { report('echo', v); }, function (e) { report('echo-error', e); });
  )JS")}}));
  // Returning true means the handler took the command. Returning nullopt, as the next test does,
  // leaves the shell to answer that the command was not found.
  on_call = [](CommandCall& call) -> std::optional<bool> {
    // The arguments of an ordinary call arrive as JSON text. The handler sends back only the
    // payload member, so {payload: {a: 1}, extra: true} comes back to the page as {a: 1}.
    const auto args = json::parse(std::get<std::string>(call.args));
    call.reply.resolve(args["payload"].dump());
    return true;
  };
  ASSERT_TRUE(run_until([&] { ASSERT_TRUE(app->create_window(main_window(app->local_url("/index.html")))); },
                        [&] { return !report_calls.empty(); }));
  EXPECT_EQ(report("echo"), json({{"a", 1}}));
  // The page's own report call is not counted here: the fixture keeps those apart in report_calls.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command, "echo");
  EXPECT_EQ(calls[0].window, "main");
  EXPECT_TRUE(calls[0].origin.local);
  EXPECT_EQ(calls[0].origin.origin, "app://localhost");
}

TEST_F(BridgeTest, RefusedAndUnknownCommandsGetTheShellsRejectionTexts) {
  ASSERT_TRUE(make_app({{"/index.html", page(R"JS(
    var ipc = window.__CORV_IPC__;
    Promise.allSettled([ipc.invoke('secret', {}), ipc.invoke('nope', {}), ipc.invoke('Notify', {})])
      .then(function (r) { report('outcomes', r.map(function (x) { return [x.status, x.reason]; })); });
  )JS")}}));
  // The gate lets "nope" through, so that command fails for lack of a handler, while the other two
  // fail at the gate.
  access = [](const CallContext& c) { return c.command != "secret" && c.command != "Notify"; };
  on_call = [](CommandCall&) -> std::optional<bool> { return std::nullopt; };
  ASSERT_TRUE(run_until([&] { ASSERT_TRUE(app->create_window(main_window(app->local_url("/index.html")))); },
                        [&] { return !report_calls.empty(); }));
  // Promise.allSettled keeps the order of the calls, so the rows match the commands whatever order
  // the answers came in.
  EXPECT_EQ(report("outcomes"), json::parse(R"([["rejected", "Command secret not allowed by ACL"],
                                                ["rejected", "Command nope not found"],
                                                ["rejected", "Command Notify not allowed by ACL"]])"));
  // A refused call never reaches the handler.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command, "nope");
}

TEST_F(BridgeTest, RepliesFromOtherThreadsArriveAndAReplyNeverGivenIsRejected) {
  ASSERT_TRUE(make_app({{"/index.html", page(R"JS(
    var ipc = window.__CORV_IPC__;
    Promise.allSettled([ipc.invoke('later', {}), ipc.invoke('drop', {}), ipc.invoke('twice', {})])
      .then(function (r) { report('outcomes', r.map(function (x) { return [x.status, x.value || x.reason]; })); });
  )JS")}}));
  // The threads live outside the handler so that they can be joined after the loop; destroying a
  // std::thread that is still joinable ends the process.
  std::vector<std::thread> threads;
  on_call = [&](CommandCall& call) -> std::optional<bool> {
    if (call.command == "later") {
      // The thread captures its own copy of the reply, because the call reference belongs to the
      // handler's run and the answer comes later.
      threads.emplace_back([reply = call.reply] {
        // The delay makes it likely that the handler has already returned when the answer is
        // given.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A reply is JSON text, so "42" reaches the page as the number 42; a string needs its own
        // quotes inside the text, as in "twice" below.
        reply.resolve("42");
      });
    } else if (call.command == "twice") {
      // The first answer wins: the reject that follows has no effect, and the page sees the call
      // fulfilled with "first".
      call.reply.resolve("\"first\"");
      call.reply.reject("\"second\"");
      EXPECT_TRUE(call.reply.answered());
    }
    return true;  // "drop" is taken and never answered
  };
  ASSERT_TRUE(run_until([&] { ASSERT_TRUE(app->create_window(main_window(app->local_url("/index.html")))); },
                        [&] { return !report_calls.empty(); }));
  for (auto& t : threads) t.join();
  EXPECT_EQ(report("outcomes"), json::parse(R"([["fulfilled", 42],
                                                ["rejected", "Command drop did not reply"],
                                                ["fulfilled", "first"]])"));
}

TEST_F(BridgeTest, BinaryArgumentsArriveAsARawBody) {
  ASSERT_TRUE(make_app({{"/index.html", page(R"JS(
    window.__CORV_IPC__.invoke('raw', new Uint8Array([1, 2, 250]))
      .then(function (v) { report('raw', v); }, function (e) { report('raw-error', e); });
  )JS")}}));
  on_call = [](CommandCall& call) -> std::optional<bool> {
    // The variant's type tells a binary body from JSON text, and the page gets that finding as a
    // JSON boolean.
    call.reply.resolve(std::holds_alternative<RawBody>(call.args) ? "true" : "false");
    return true;
  };
  ASSERT_TRUE(run_until([&] { ASSERT_TRUE(app->create_window(main_window(app->local_url("/index.html")))); },
                        [&] { return !report_calls.empty(); }));
  EXPECT_EQ(report("raw"), json(true));
  ASSERT_EQ(calls.size(), 1u);
  // The byte 250 can't occur in valid UTF-8, so this also shows that the body was not passed
  // through a text conversion.
  EXPECT_EQ(calls[0].raw, (std::vector<std::uint8_t>{1, 2, 250}));
}

// The origin of a call is the one the engine gives the frame that made it: a cross-origin sub-frame cannot
// borrow its parent's origin, nor claim another one. The bridge script and the window's start-up scripts are
// installed in the top frame only.
TEST_F(BridgeTest, CallsCarryTheEngineOriginOfTheCallingFrame) {
  testsupport::FakeHttpServer frame_site;
  frame_site.server().Get("/frame", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"HTML(<!doctype html><html><head><script>
      function raw(command, body) {
        return fetch('ipc://localhost/' + command, {method: 'POST', body: JSON.stringify(body),
                     headers: {'Content-Type': 'text/plain', 'Origin': 'app://localhost'}});
      }
      raw('whoami', {frame: 'sub'}).then(function (r) { return r.text(); }).then(function (t) {
        raw('report', {key: 'sub', value: {reply: JSON.parse(t), bridge: typeof window.__CORV_IPC__,
                                           first: typeof window.__first}});
      });
    </script></head><body>frame</body></html>)HTML",
                    "text/html");
  });
  ASSERT_TRUE(frame_site.start());
  // The top page embeds this address, so the frame's server is started first.
  const std::string frame_url = frame_site.base_url() + "/frame";

  // An origin is made of scheme, host and port, so a second server gives the top page an origin
  // different from the frame's.
  testsupport::FakeHttpServer site;
  site.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(page(R"JS(
      window.__CORV_IPC__.invoke('whoami', {frame: 'top'}).then(function (v) {
        report('top', {reply: v, second: window.__second});
      });
    )JS") + "<iframe src=\"" + frame_url + "\"></iframe>",
                    "text/html");
  });
  ASSERT_TRUE(site.start());

  ASSERT_TRUE(make_app());
  on_call = [](CommandCall& call) -> std::optional<bool> {
    // The handler answers with the origin the shell recorded, so each frame reports how its own
    // call was seen. Going through json adds the quotes a JSON string needs.
    call.reply.resolve(json(call.origin.origin).dump());
    return true;
  };
  auto options = main_window(site.base_url() + "/");
  // The second script depends on the first: in order they give 1 + 1 = 2, while a missing or later
  // first script would give 0 + 1 = 1.
  options.init_scripts = {"window.__first = 1;", "window.__second = (window.__first || 0) + 1;"};
  // The top page and the frame each report once, in no fixed order, so the loop waits for both.
  ASSERT_TRUE(run_until([&] { ASSERT_TRUE(app->create_window(options)); },
                        [&] { return report_calls.size() >= 2; }));

  EXPECT_EQ(report("top"), json({{"reply", site.base_url()}, {"second", 2}}));
  const std::string frame_origin = frame_site.base_url();
  EXPECT_EQ(report("sub"), json({{"reply", frame_origin}, {"bridge", "undefined"}, {"first", "undefined"}}));
  for (const auto& c : calls) EXPECT_FALSE(c.origin.local);
  app.reset();  // closes the engine's connections before the sites stop
}

TEST_F(BridgeTest, EachCallNamesTheWindowThatMadeIt) {
  // Both windows load the same page and send the same command, so only the label added by the
  // shell can tell their calls apart.
  ASSERT_TRUE(make_app(
      {{"/index.html", page("window.__CORV_IPC__.invoke('where', {}).then(function(){ report('done'); });")}}));
  on_call = [](CommandCall& call) -> std::optional<bool> {
    call.reply.resolve("null");
    return true;
  };
  ASSERT_TRUE(run_until(
      [&] {
        ASSERT_TRUE(app->create_window(main_window(app->local_url("/index.html"))));
        auto other = main_window(app->local_url("/index.html"));
        other.label = "other";
        ASSERT_TRUE(app->create_window(other));
      },
      [&] { return report_calls.size() >= 2; }));
  std::vector<std::string> windows;
  for (const auto& c : calls) windows.push_back(c.window);
  // The two pages load independently, so the order of their calls is not fixed.
  std::sort(windows.begin(), windows.end());
  EXPECT_EQ(windows, (std::vector<std::string>{"main", "other"}));
}

TEST_F(BridgeTest, EventsReachTheListenersOfTheTopPage) {
  ASSERT_TRUE(make_app({{"/index.html", page(R"JS(
    var seen = [];
    var stop = null;
    window.__CORV_IPC__.listen('native-ping', function (e) {
      seen.push([e.event, e.payload]);
      if (seen.length === 2) { stop(); report('events', seen); }
    }).then(function (s) { stop = s; window.__CORV_IPC__.invoke('ready', {}); });
  )JS")}}));
  std::vector<std::string> refusals;
  // The page sends "ready" only after listen has resolved and stop is set, so the events emitted
  // here find a listener that can also be removed.
  on_call = [&](CommandCall& call) -> std::optional<bool> {
    auto window = app->window(call.window_label);
    // The cases are a name with a space, broken JSON, and a payload that would close a call and
    // start another if it were pasted into script text.
    for (const auto& [name, payload] : std::vector<std::pair<std::string, std::string>>{
             {"bad name", "1"}, {"native-ping", "{oops"}, {"native-ping", "1); alert(2"}}) {
      auto sent = window->emit(name, payload);
      refusals.push_back(sent ? "sent" : "refused");
    }
    // The first event goes to this window and the second to the whole application; the listener
    // must get both, in this order.
    EXPECT_TRUE(window->emit("native-ping", R"({"n":1})"));
    EXPECT_TRUE(app->emit("native-ping", R"("two")"));
    call.reply.resolve("null");
    return true;
  };
  ASSERT_TRUE(run_until([&] { ASSERT_TRUE(app->create_window(main_window(app->local_url("/index.html")))); },
                        [&] { return !report_calls.empty(); }));
  // The page reports its first two events, so a refused one that got through would show up in this
  // list.
  EXPECT_EQ(report("events"), json::parse(R"([["native-ping", {"n": 1}], ["native-ping", "two"]])"));
  EXPECT_EQ(refusals, (std::vector<std::string>{"refused", "refused", "refused"}));
}

TEST(EventNames, OnlyLettersDigitsAndFourMarksAreAllowed) {
  // Together the accepted names use all four marks, - : / and _, as well as an upper-case letter
  // and a digit.
  for (const char* ok : {"theme-changed", "perf:session", "a/b_c", "X9"}) EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  for (const char* bad : {"", "a b", "a\"b", "é", "a.b", "a;b"}) EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

TEST_F(BridgeTest, TheLocalSchemeServesItsHostWithTheConfiguredHeadersWhichTheEngineApplies) {
  // page() would put this script in a tag without a nonce, which the policy blocks. Only the text
  // from "Promise.all" on is reused, behind a tag that has the nonce, and that tail brings the
  // closing tags with it.
  const std::string guarded = page(R"JS(
    Promise.all([
      fetch('/data.json').then(function (r) {
        return [r.status, r.headers.get('cross-origin-opener-policy'), r.headers.get('x-extra')];
      }),
      fetch('/missing').then(function (r) { return r.status; }),
      fetch('app://elsewhere/data.json').then(function (r) { return r.status; }, function () { return 'failed'; })
    ]).then(function (r) { report('fetches', {data: r[0], missing: r[1], other_host: r[2], inline: !!window.__bad}); });
  )JS");
  // The first inline script has no nonce: the policy must stop it.
  const std::string html = "<!doctype html><html><head><script>window.__bad = true;</script><script nonce=\"n0nce\">" +
                           std::string(kReportScript) + guarded.substr(guarded.find("Promise.all"));
  // The nonce in script-src must match the one in the page's second script tag. In connect-src,
  // 'self' allows the fetch of /data.json and ipc: allows the scheme that commands travel on.
  ASSERT_TRUE(make_app(
      {{"/index.html", html}, {"/data.json", "{}"}},
      {{"Content-Security-Policy", "default-src 'self'; script-src 'self' 'nonce-n0nce'; connect-src 'self' ipc:"},
       {"Cross-Origin-Opener-Policy", "same-origin"},
       {"X-Extra", "1"}}));
  ASSERT_TRUE(run_until([&] { ASSERT_TRUE(app->create_window(main_window(app->local_url("/index.html")))); },
                        [&] { return !report_calls.empty(); }));
  const auto fetches = report("fetches");
  ASSERT_TRUE(fetches.has_value());
  EXPECT_EQ((*fetches)["data"], json::parse(R"([200, "same-origin", "1"])"));
  EXPECT_EQ((*fetches)["missing"], json(404));
  // Both a failed fetch and a status other than 200 pass: what matters is that another host name
  // does not get the data.
  EXPECT_NE((*fetches)["other_host"], json(200));
  // False means that the script without a nonce never ran, so the engine enforced the header and
  // did not merely receive it.
  EXPECT_EQ((*fetches)["inline"], json(false));
}

}  // namespace
