// The launcher built with test settings: the two front-end origins are the loopback origins that
// AMBERVALE_TEST_FRONTEND_ORIGINS names ("http://127.0.0.1:<port> [second]"; none: a loopback port nothing listens
// on), or AMBERVALE_TEST_FRONTEND_HOSTS names one or two hosts the way the build settings do (https); the access
// tables' capabilities can be read from the file AMBERVALE_TEST_CAPABILITIES names; the notification area is a
// fake (the virtual display has no host for it; AMBERVALE_TEST_TRAY_HOST=1 makes it show the icon), and the
// start-up watchdog and fallback delays, an extra window, the pages' console, the backend's addresses, a device
// signer, the front gate's waits, the game's services, the machine's memory and the Microsoft services' address can
// be set from the environment. AMBERVALE_TEST_UPDATE_FEED (a loopback http address) and AMBERVALE_TEST_UPDATE_PUBKEY
// replace the update feed and its key. With AMBERVALE_TEST_COUNTING set, `get_rate_limit_info` only counts its
// calls. With AMBERVALE_TEST_EXIT_REPORT set, it says on standard output, once run() has returned or right before a
// restart starts the program again, how many tasks are still running, which of the program's own threads are still
// there and how many calls were counted. This program is built for the tests only; the release program reads none
// of this.

#include <chrono>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <optional>
#include <utility>

#include "platform/tray/fake_tray.hpp"
#include "core/runtime/task_scope.hpp"
#include "src/program/run.hpp"
#include "tests/src/backend/test_signer.hpp"

namespace {

// The threads the program names, by the start of their names.
constexpr std::string_view kOwnThreads[] = {"corv-", "mcl-", "context-build"};

std::atomic<int> g_counted_calls{0};

// What is left once run() has returned (`when`: "exit") or before a restart ("restart"): the tasks of every
// scope, and the program's own threads by name; and the calls counted so far.
// A joined thread can still be listed for a moment: the kernel wakes its joiner before it takes the thread out of
// /proc, and a loaded machine may not run the rest of its exit at once. So a listed thread gets two seconds to go.
std::string own_threads_left() {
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
  return left;
}

void report_left(const char* when) {
  std::string left = own_threads_left();
  for (int i = 0; i < 200 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = own_threads_left();
  }
  std::printf("[%s] tasks still running: %zu\n[%s] own threads still there:%s\n[%s] counted calls: %d\n", when,
              core::TaskScope::running_in_process(), when, left.empty() ? " none" : left.c_str(), when,
              g_counted_calls.load());
  std::fflush(stdout);
}

std::chrono::milliseconds delay_from(const char* name, std::chrono::milliseconds fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::chrono::milliseconds(std::strtoll(value, nullptr, 10));
}

// Two words of a variable ("<first> <second>"), when it is set.
std::optional<std::pair<std::string, std::string>> two_words(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::istringstream words(value);
  std::string first, second;
  words >> first >> second;
  return std::pair{first, second.empty() ? first : second};
}

// The backend connection: the backend's two addresses (AMBERVALE_TEST_BACKEND_URLS, by default a loopback port
// where nothing listens), the front end's two (AMBERVALE_TEST_FRONTEND_URLS), a device signer for the front gate
// (AMBERVALE_TEST_FRONT_SIGNER=1 for a test key, =device for the program's own device key) and the gate's waits.
void backend_from_environment(app::RunOptions& options) {
  options.backend.primary_address = "http://127.0.0.1:9";
  options.backend.fallback_address = "http://127.0.0.1:9";
  options.backend.front_token_tag = "corv-front-v1";
  if (auto urls = two_words("AMBERVALE_TEST_BACKEND_URLS")) {
    options.backend.primary_address = urls->first;
    options.backend.fallback_address = urls->second;
  }
  if (auto urls = two_words("AMBERVALE_TEST_FRONTEND_URLS")) {
    options.frontend.primary_url = urls->first;
    options.frontend.fallback_url = urls->second;
  }
  if (const char* signer = std::getenv("AMBERVALE_TEST_FRONT_SIGNER"); signer != nullptr) {
    // "device": the program's own device key, as the release program signs; otherwise a test key.
    options.front_signer = std::string_view(signer) == "device"
                               ? app::device_key_front_signer(options.backend.front_token_tag + "\n")
                               : testsupport::test_front_signer(options.backend.front_token_tag + "\n");
  }
  auto& gate = options.backend.gate;
  gate.failure_step = delay_from("AMBERVALE_TEST_GATE_RETRY_MS", gate.failure_step);
  gate.failure_cap = gate.failure_step * 4;
  gate.healthy_interval = delay_from("AMBERVALE_TEST_GATE_CHECK_MS", gate.healthy_interval);
  gate.attempt_pause = delay_from("AMBERVALE_TEST_GATE_PAUSE_MS", gate.attempt_pause);
}

// The game's services and the machine's memory: the public services' four addresses
// (AMBERVALE_TEST_GAME_SERVICES: version manifest, asset objects, runtime manifest, package service, a loopback
// mirror), the Fabric metadata service (AMBERVALE_TEST_FABRIC_META_BASE) and the memory readings in GB
// (AMBERVALE_TEST_MEMORY_GB: "<total>:<available>" per reading, the last one repeated).
void game_from_environment(app::RunOptions& options) {
  if (const char* services = std::getenv("AMBERVALE_TEST_GAME_SERVICES"); services != nullptr && *services != '\0') {
    std::istringstream words(services);
    auto& s = options.game.launch.prepare.services;
    words >> s.version_manifest_url >> s.asset_object_base >> s.runtime_manifest_url >> s.package_service_url;
  }
  if (const char* fabric = std::getenv("AMBERVALE_TEST_FABRIC_META_BASE"); fabric != nullptr && *fabric != '\0') {
    options.game.launch.prepare.loaders.fabric_meta_base = fabric;
  }
  if (const char* memory = std::getenv("AMBERVALE_TEST_MEMORY_GB"); memory != nullptr && *memory != '\0') {
    struct Readings {
      std::mutex mutex;
      std::deque<app::game::MemoryFigures> left;
    };
    auto readings = std::make_shared<Readings>();
    std::istringstream words(memory);
    for (std::string word; words >> word;) {
      const auto colon = word.find(':');
      constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
      readings->left.push_back({static_cast<std::uint64_t>(std::strtod(word.c_str(), nullptr) * kGiB),
                                static_cast<std::uint64_t>(std::strtod(word.c_str() + colon + 1, nullptr) * kGiB)});
    }
    options.game.system.memory = [readings] {
      std::lock_guard lock(readings->mutex);
      const app::game::MemoryFigures now = readings->left.front();
      if (readings->left.size() > 1) readings->left.pop_front();
      return now;
    };
  }
}

// Discord: test applications, the link's callback on a port the system picks, and the presence's exchanges bounded
// by AMBERVALE_TEST_DISCORD_IO_MS. The Discord client is looked for where the environment says ($XDG_RUNTIME_DIR
// first), as in the release program.
void discord_for_tests(app::RunOptions& options) {
  options.discord.presence.presence_id = "1234567890123456789";
  options.discord.presence.invite_link = "https://discord.gg/test-invite";
  options.discord.presence.io_timeout = delay_from("AMBERVALE_TEST_DISCORD_IO_MS", app::discord::kIpcTimeout);
  options.discord.link.oauth_client_id = "9876543210987654321";
  options.discord.link.authorize_endpoint = "https://discord.test/oauth2/authorize";
  options.discord.link.callback_port = 0;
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
    const char* origins = std::getenv("AMBERVALE_TEST_FRONTEND_ORIGINS");
    std::istringstream words(origins != nullptr && *origins != '\0' ? origins : "http://127.0.0.1:9");
    std::string first, second;
    words >> first >> second;
    options.frontend.origin = first;
    options.frontend.second_origin = second.empty() ? first : second;
    options.frontend.primary_url = first + "/";
    options.frontend.fallback_url = options.frontend.second_origin + "/";
  }
  std::string capabilities;
  if (const char* file = std::getenv("AMBERVALE_TEST_CAPABILITIES"); file != nullptr && *file != '\0') {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    capabilities = text.str();
    options.capabilities_data = capabilities;
  }
  if (std::getenv("AMBERVALE_TEST_COUNTING") != nullptr) {
    options.adjust_bodies = [](app::CommandBodies& bodies) {
      bodies.signin.get_rate_limit_info = [] { return core::json::Json(++g_counted_calls); };
    };
  }
  backend_from_environment(options);
  game_from_environment(options);
  // The Microsoft services of the sign-in: one loopback fake for all four (AMBERVALE_TEST_MICROSOFT_BASE).
  if (const char* base = std::getenv("AMBERVALE_TEST_MICROSOFT_BASE"); base != nullptr && *base != '\0') {
    auto& auth = options.signin.flow.auth.settings;
    auth.microsoft_base = auth.xbox_user_auth_base = auth.xsts_base = auth.minecraft_base = base;
  }
  discord_for_tests(options);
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
  if (const char* feed = std::getenv("AMBERVALE_TEST_UPDATE_FEED"); feed != nullptr && *feed != '\0') {
    options.updater.endpoints = {feed};
    options.update.updater.allow_loopback_http = true;
  }
  if (const char* key = std::getenv("AMBERVALE_TEST_UPDATE_PUBKEY"); key != nullptr && *key != '\0') {
    options.updater.pubkey = key;
  }
  const bool report = std::getenv("AMBERVALE_TEST_EXIT_REPORT") != nullptr;
  if (report) options.before_restart = [] { report_left("restart"); };
  const int code = app::run(std::move(options), argc, argv);
  if (report) report_left("exit");
  return code;
}
