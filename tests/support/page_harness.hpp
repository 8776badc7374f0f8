#pragma once
// A page driving the launcher's commands end to end in this test process: a real application and window (GTK and
// WebKitGTK on the virtual display) show a local page whose script calls commands through the shell's bridge and a
// real dispatcher, and reports back to the test.
//
//     testsupport::PageHarness page;
//     page.start(R"JS(await report('theme', await call('db_get_theme'));)JS", bodies);
//     page.on_report["theme"] = [&](const Json& value) { ... };      // on the UI thread, as the report arrives
//     EXPECT_EQ(page.run([&] { page.open_window("main"); }), 0);       // until something ends the loop
//     EXPECT_EQ(page.reports["theme"], Json({{"ok", {{"success", true}, {"data", "dark"}}}}));
//
// The script runs inside an async function and gets report(key, value) (a promise that resolves once the test has
// the value), call(command, payload) (resolves with {ok: reply} or {err: rejection}; never throws) and
// next(event) (resolves with the payload of the next such event). PageTest is the fixture of such tests.
// Header-only: a test program links the shell, the dispatcher and the program's application handle.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/json/json.hpp"
#include "platform/shell/application.hpp"
#include "src/dispatch/command_bodies.hpp"
#include "src/dispatch/dispatcher.hpp"
#include "src/program/shell_app.hpp"
#include "tests/support/shell_loop.hpp"

namespace testsupport {

class PageHarness {
 public:
  using Json = core::json::Json;

  // Whether a display is there to show windows on (tests skip themselves without one).
  static bool has_display() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
  }

  // Destroys the windows first: their last events still reach the handlers.
  ~PageHarness() {
    application.reset();
    handle.reset();
  }

  // Builds the application serving the page of `scenario` and a dispatcher over `bodies`. `folder` names the web
  // view's private folders under the test's XDG data and cache folders. False (with a test failure) when the
  // application cannot be built, for instance without a display: the caller stops there.
  [[nodiscard]] bool start(const std::string& scenario, const app::CommandBodies& bodies,
                           const std::string& folder = "page") {
    html = page_text(scenario);
    namespace shell = platform::shell;
    shell::ApplicationOptions options;
    options.data_dir = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / folder;
    options.cache_dir = std::filesystem::path(std::getenv("XDG_CACHE_HOME")) / folder;
    options.local_resources = [this](std::string_view path) -> std::optional<shell::LocalResource> {
      if (path != "/index.html") return std::nullopt;
      return shell::LocalResource{
          std::span(reinterpret_cast<const std::uint8_t*>(html.data()), html.size()), "text/html", {}};
    };
    options.access_check = [](const shell::CallContext&) { return true; };
    options.event_access = [](const shell::CallContext&) { return true; };
    options.command_handler = [this](shell::CommandCall&& call) { return handle_call(std::move(call)); };
    auto made = shell::Application::create(std::move(options));
    if (!made) {
      ADD_FAILURE() << "cannot build the shell application: " << made.error();
      return false;
    }
    application = std::move(*made);
    handle = std::make_shared<app::ShellApp>(*application);
    dispatcher = std::make_unique<app::Dispatcher>(bodies);
    return true;
  }

  // Opens a window on the page (from run()'s `ready`).
  std::shared_ptr<platform::shell::Window> open_window(platform::shell::WindowOptions options) {
    options.url = application->local_url("/index.html");
    auto made = application->create_window(options);
    EXPECT_TRUE(made.has_value()) << made.error().message;
    return made ? *made : nullptr;
  }

  // Runs the event loop, `ready` first, until something asks it to end (or a generous time-out gives 124); the
  // dispatcher's asynchronous calls have ended when it returns.
  int run(std::function<void()> ready) {
    if (!application) {
      ADD_FAILURE() << "run without an application";
      return -1;
    }
    const int code = run_with_watchdog(*application, std::move(ready), std::chrono::seconds(90));
    dispatcher->close();
    dispatcher->wait();
    return code;
  }

  std::string html;
  std::unique_ptr<platform::shell::Application> application;
  std::shared_ptr<app::ShellApp> handle;
  std::unique_ptr<app::Dispatcher> dispatcher;
  // The reports by key (the last value of each), and what to do as one arrives.
  std::map<std::string, Json> reports;
  std::map<std::string, std::function<void(const Json&)>> on_report;

 private:
  static std::string page_text(const std::string& scenario) {
    return R"HTML(<!doctype html><html><body><script>
const ipc = window.__CORV_IPC__;
function report(key, value) { return ipc.invoke('report', {key: key, value: value === undefined ? null : value}); }
async function call(command, payload) {
  try { return {ok: await ipc.invoke(command, payload === undefined ? {} : {payload: payload})}; }
  catch (e) { return {err: e}; }
}
function next(event) { return new Promise(resolve => ipc.listen(event, e => resolve(e.payload))); }
(async () => {
)HTML" + scenario +
           R"HTML(
})();
</script></body></html>)HTML";
  }

  bool handle_call(platform::shell::CommandCall&& call) {
    if (call.command == "report") {
      const auto args = Json::parse(std::get<std::string>(call.args));
      call.reply.resolve("null");
      const std::string key = args.value("key", "");
      const Json value = args.contains("value") ? args.at("value") : Json();
      reports[key] = value;
      if (auto it = on_report.find(key); it != on_report.end()) it->second(value);
      return true;
    }
    app::Call out;
    out.command = call.command;
    if (const auto* text = std::get_if<std::string>(&call.args)) {
      out.arguments = app::CallArguments::json_text(*text);
    } else {
      out.arguments = app::CallArguments::bytes(std::get<platform::shell::RawBody>(call.args));
    }
    out.window_label = call.window_label;
    out.app = handle;
    out.reply = [reply = call.reply](app::CallReply r) {
      if (r.resolved()) {
        reply.resolve(std::move(r.json));
      } else {
        reply.reject(std::move(r.json));
      }
    };
    return dispatcher->invoke_handler(std::move(out));
  }
};

// The fixture of a test driven by such a page: skipped without a display; the windows go first at its end.
class PageTest : public ::testing::Test, public PageHarness {
 protected:
  void SetUp() override {
    if (!has_display()) GTEST_SKIP() << "needs a display (run through scripts/test)";
  }
  void TearDown() override {
    application.reset();
    handle.reset();
  }
};

}  // namespace testsupport
