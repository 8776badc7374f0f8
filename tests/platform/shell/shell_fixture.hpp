#pragma once
// A shell application driven by a test: pages report back through a "report" command, and the main loop runs
// until the test has seen what it waits for, or a generous time-out passes.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/shell/application.hpp"

namespace testsupport {

struct SeenCall {
  std::string command;
  std::string args;  // JSON text, or "<raw:N>" for a byte body of N bytes
  std::vector<std::uint8_t> raw;
  std::string window;
  platform::shell::CallerOrigin origin;
};

class ShellFixture : public ::testing::Test {
 protected:
  void TearDown() override;

  // Builds the application. Pages at app://localhost/<path> are served from `pages` (text/html unless the path
  // ends in .json) with `headers`. False (with a test failure) when it cannot be built, for instance without a
  // display: the caller stops there, `ASSERT_TRUE(make_app(...))`, since `app` is then null.
  [[nodiscard]] bool make_app(std::map<std::string, std::string> pages = {},
                              std::vector<std::pair<std::string, std::string>> headers = {});

  // Runs the loop: `on_ready` first, then until `done()` holds after a report, or until the time-out. The loop
  // ends at once when `on_ready` failed fatally (a window it did not make leaves nothing to wait for).
  // True when `done()` was reached.
  bool run_until(std::function<void()> on_ready, std::function<bool()> done,
                 std::chrono::seconds timeout = std::chrono::seconds(60));

  // The `value` member of every "report" call, in arrival order.
  std::vector<nlohmann::json> reports() const;
  std::optional<nlohmann::json> report(const std::string& key) const;  // the report {key: ..., value: ...}

  // Calls other than "report", in arrival order.
  std::vector<SeenCall> calls;
  std::vector<SeenCall> report_calls;
  // Optional handling of commands other than "report"; returning nullopt means "unknown command".
  std::function<std::optional<bool>(platform::shell::CommandCall&)> on_call;
  // Access check; admits everything when empty.
  platform::shell::AccessCheck access;
  // Whether a window's page receives events; every page does when empty.
  platform::shell::AccessCheck event_access;

  std::unique_ptr<platform::shell::Application> app;
  std::map<std::string, std::string> pages_;
  std::vector<std::pair<std::string, std::string>> headers_;

 private:
  std::function<bool()> done_;
};

// The page-side helper every test page includes: report(key, value) sends {key, value} to "report".
inline constexpr const char* kReportScript = R"JS(
function report(key, value) {
  return window.__CORV_IPC__.invoke('report', {key: key, value: value === undefined ? null : value});
}
)JS";

}  // namespace testsupport
