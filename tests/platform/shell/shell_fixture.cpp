/*
 * Builds the application that a test drives, answers its page requests from a map in memory and
 * records the commands the pages send. make_app comes first, since run_until fails without `app`.
 * run_until stores the test's condition in `done_`; the command handler evaluates it after a
 * "report" call has been recorded and, once it holds, ends the loop with code 0, which run_until
 * turns into true. The callbacks capture the fixture and read its members when they run, so a test
 * may set `on_call`, `access` or `event_access` after make_app.
 */
#include "tests/platform/shell/shell_fixture.hpp"

#include <cstdlib>

#include "tests/support/shell_loop.hpp"

namespace testsupport {

using namespace platform::shell;

// `pages_`, `headers_` and `done_` are declared after `app` and would be destroyed before it,
// while its callbacks still refer to them; the application therefore goes first, here.
void ShellFixture::TearDown() { app.reset(); }

bool ShellFixture::make_app(std::map<std::string, std::string> pages,
                            std::vector<std::pair<std::string, std::string>> headers) {
  pages_ = std::move(pages);
  headers_ = std::move(headers);
  ApplicationOptions options;
  options.data_dir = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "shell-test";
  options.cache_dir = std::filesystem::path(std::getenv("XDG_CACHE_HOME")) / "shell-test";
  options.local_resources = [this](std::string_view path) -> std::optional<LocalResource> {
    auto it = pages_.find(std::string(path));
    if (it == pages_.end()) return std::nullopt;
    LocalResource r;
    // The span points into the string held by `pages_`, so that map has to stay unchanged while a
    // response is in use.
    r.bytes = std::span(reinterpret_cast<const std::uint8_t*>(it->second.data()), it->second.size());
    r.mime_type = path.ends_with(".json") ? "application/json" : "text/html";
    r.headers = headers_;
    return r;
  };
  // "report" passes whatever `access` says, so a test that denies commands can still hear from its
  // pages.
  options.access_check = [this](const CallContext& c) { return c.command == "report" || !access || access(c); };
  options.event_access = [this](const CallContext& page) { return !event_access || event_access(page); };
  options.command_handler = [this](CommandCall&& call) -> bool {
    SeenCall seen;
    seen.command = call.command;
    if (const auto* text = std::get_if<std::string>(&call.args)) {
      seen.args = *text;
    } else {
      seen.raw = std::get<RawBody>(call.args);
      seen.args = "<raw:" + std::to_string(seen.raw.size()) + ">";
    }
    seen.window = call.window_label;
    seen.origin = call.origin;
    if (call.command == "report") {
      report_calls.push_back(seen);
      call.reply.resolve("null");
      if (done_ && done_()) app->exit(0);
      return true;
    }
    calls.push_back(seen);
    if (on_call) {
      auto handled = on_call(call);
      if (!handled) return false;
      return *handled;
    }
    return false;
  };
  options.exit_when_last_window_closed = false;
  auto made = Application::create(std::move(options));
  if (!made) {
    ADD_FAILURE() << "cannot build the shell application: " << made.error();
    return false;
  }
  app = std::move(*made);
  return true;
}

bool ShellFixture::run_until(std::function<void()> on_ready, std::function<bool()> done,
                             std::chrono::seconds timeout) {
  if (!app) {
    ADD_FAILURE() << "run_until without an application";
    return false;
  }
  done_ = std::move(done);
  const auto ready = [this, on_ready = std::move(on_ready)] {
    if (on_ready) on_ready();
    // A fatal assertion only returns from `on_ready`, not from the loop, so the loop is ended here
    // with a code that makes run_until false.
    if (HasFatalFailure()) app->exit(1);
  };
  return run_with_watchdog(*app, ready, timeout) == 0;
}

std::vector<nlohmann::json> ShellFixture::reports() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : report_calls) out.push_back(nlohmann::json::parse(r.args));
  return out;
}

std::optional<nlohmann::json> ShellFixture::report(const std::string& key) const {
  // The first report with the key wins; later ones with the same key are not looked at.
  for (const auto& r : reports()) {
    if (r.value("key", "") == key) return r["value"];
  }
  return std::nullopt;
}

}  // namespace testsupport
