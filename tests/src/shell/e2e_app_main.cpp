// The launcher built with test settings: the two front-end origins are loopback (any port, http) unless
// AMBERVALE_TEST_FRONTEND_HOSTS names one or two hosts the way the build settings do (https), the notification
// area is a fake (the virtual display has no host for it; AMBERVALE_TEST_TRAY_HOST=1 makes it show the icon),
// and the start-up watchdog and fallback delays, an extra window and the pages' console can be set from the
// environment. With AMBERVALE_TEST_EXIT_REPORT set, it says on standard output, once run() has returned or right
// before a restart starts the program again, how many tasks are still running and which of the program's own
// threads are still there. This program is built for the tests only; the release program reads none of this.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/tray/fake_tray.hpp"
#include "core/runtime/task_scope.hpp"
#include "src/program/run.hpp"

namespace {

// The threads the program names, by the start of their names.
constexpr std::string_view kOwnThreads[] = {"corv-", "mcl-", "context-build"};

// What is left once run() has returned (`when`: "exit") or before a restart ("restart"): the tasks of every
// scope, and the program's own threads by name.
void report_left(const char* when) {
  std::string left;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    for (auto prefix : kOwnThreads) {
      if (name.starts_with(prefix)) left += " " + name;
    }
  }
  std::printf("[%s] tasks still running: %zu\n[%s] own threads still there:%s\n", when,
              core::TaskScope::running_in_process(), when, left.empty() ? " none" : left.c_str());
  std::fflush(stdout);
}

std::chrono::milliseconds delay_from(const char* name, std::chrono::milliseconds fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::chrono::milliseconds(std::strtoll(value, nullptr, 10));
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// In a sanitizer build: no leak report (the desktop libraries keep allocations for the life of the process); any
// other finding ends the program with its report.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }
#endif

int main(int argc, char** argv) {
  app::RunOptions options;
  if (const char* hosts = std::getenv("AMBERVALE_TEST_FRONTEND_HOSTS"); hosts != nullptr && *hosts != '\0') {
    std::istringstream words(hosts);
    std::string first, second;
    words >> first >> second;
    options.frontend = app::shell::frontend_settings_for_hosts(first, second.empty() ? first : second);
  } else {
    options.frontend.origin = "http://127.0.0.1:*";
    options.frontend.second_origin = "http://127.0.0.1:*";
    options.frontend.primary_url = "http://127.0.0.1:9/";
    options.frontend.fallback_url = "http://127.0.0.1:9/";
  }
  options.watchdog_delay = delay_from("AMBERVALE_TEST_WATCHDOG_MS", app::resilience::kWatchdogDelay);
  options.fallback_delay = delay_from("AMBERVALE_TEST_FALLBACK_MS", app::splash::kFallbackDelay);
  auto tray = std::make_shared<platform::tray::FakeTrayFacility>();
  tray->hosted = std::getenv("AMBERVALE_TEST_TRAY_HOST") != nullptr;
  options.tray_facility = std::move(tray);
  options.console_to_stdout = std::getenv("AMBERVALE_TEST_CONSOLE") != nullptr;
  if (const char* extra = std::getenv("AMBERVALE_TEST_EXTRA_WINDOW_URL"); extra != nullptr && *extra != '\0') {
    options.after_setup = [url = std::string(extra)](app::ShellApp& app) {
      platform::shell::WindowOptions window;
      window.label = "probe";
      window.url = url;
      window.visible = false;
      (void)app.platform().create_window(std::move(window));
    };
  }
  const bool report = std::getenv("AMBERVALE_TEST_EXIT_REPORT") != nullptr;
  if (report) options.before_restart = [] { report_left("restart"); };
  const int code = app::run(std::move(options), argc, argv);
  if (report) report_left("exit");
  return code;
}
