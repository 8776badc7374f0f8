#pragma once
// Launch tests: a prepared instance laid out by hand around the fake game jar, an event log that records a
// launch's channel from a thread of its own, and helpers to read what the fake game reported.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/launcher/launch_context.hpp"
#include "mc-launcher/launcher/pipeline.hpp"
#include "tests/support/event_recorder.hpp"
#include "tests/support/temp_dir.hpp"

namespace mcl::launch_testing {

inline constexpr std::string_view kAccessToken = "at-SECRET-4242";
inline constexpr std::string_view kClientToken = "ct-3131";
inline constexpr std::string_view kUuid = "0a1b2c3d4e5f";
inline constexpr std::string_view kXuid = "2535400000000";
inline constexpr std::string_view kLaunchToken = "LT-SECRET-9999";
inline constexpr std::string_view kFakeGameJar = FAKE_GAME_JAR;
inline constexpr std::string_view kJava = TEST_JAVA_EXECUTABLE;

inline LaunchAccount test_account() {
  LaunchAccount account;
  account.access_token = std::string(kAccessToken);
  account.client_token = std::string(kClientToken);
  account.uuid = std::string(kUuid);
  account.name = "Joueur";
  account.meta.type = "Xbox";
  account.xboxAccount.xuid = std::string(kXuid);
  return account;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Records every event of a receiver, on a runtime of its own, until the channel closes. `on_event`, when
// given, sees each event first, on that runtime's thread.
class EventLog {
 public:
  using Hook = std::function<void(const LauncherEvent&)>;

  explicit EventLog(EventReceiver receiver, Hook on_event = {}) : runtime_("launch-events") {
    auto closed = closed_;
    closed_future_ = closed_->get_future();
    asio::co_spawn(runtime_.executor(), collect(std::move(receiver), recorder_, std::move(on_event)),
                   [closed](std::exception_ptr) { closed->set_value(); });
  }

  std::vector<LauncherEvent> events() const { return recorder_->snapshot(); }

  // True once an event satisfying `pred` was recorded.
  template <class Pred>
  bool wait_for_event(Pred pred, std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    return recorder_->wait_until(
        [&pred](const std::vector<LauncherEvent>& events) {
          for (const auto& e : events) {
            if (pred(e)) return true;
          }
          return false;
        },
        timeout);
  }

  bool wait_for_finished(std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    return wait_for_event([](const LauncherEvent& e) { return e.is<LauncherEvent::Finished>(); }, timeout);
  }
  bool wait_for_end(std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    return wait_for_event(
        [](const LauncherEvent& e) { return e.is<LauncherEvent::Finished>() || e.ends_launch_with_error(); },
        timeout);
  }
  bool wait_for_output(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    return recorder_->wait_until(
        [text](const std::vector<LauncherEvent>& events) {
          std::string all;
          for (const auto& e : events) {
            if (const auto* log = e.get_if<LauncherEvent::Log>()) all += log->line;
          }
          return all.find(text) != std::string::npos;
        },
        timeout);
  }
  // True once every sender is gone (the channel closed).
  bool wait_closed(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return closed_future_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  using Recorder = testsupport::EventRecorder<LauncherEvent>;
  static core::Task<void> collect(EventReceiver receiver, std::shared_ptr<Recorder> recorder, Hook hook) {
    while (auto event = co_await receiver.recv()) {
      if (hook) hook(*event);
      recorder->push(std::move(*event));
    }
  }

  core::PrivateRuntime runtime_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<std::promise<void>> closed_ = std::make_shared<std::promise<void>>();
  std::future<void> closed_future_;
};

// The events in a compact form, for sequence checks: "Step+<label>" / "Step-<status>" for the two records of
// a step, "Log:<line>" for log lines (the command line shortened to "Log:Launching with arguments", the
// game's output left out: everything after GameStarted that is not a launcher line), "GameStarted", "Finished:<code|none>:<aborted>", "Error:<display>", and the kind name of
// the others.
inline std::vector<std::string> trace(const std::vector<LauncherEvent>& events) {
  std::vector<std::string> out;
  bool game_running = false;
  for (const auto& e : events) {
    if (const auto* step = e.get_if<ProgressStep>()) {
      out.push_back(step->phase == "start" ? "Step+" + step->label : "Step-" + step->status.value_or("?"));
    } else if (const auto* log = e.get_if<LauncherEvent::Log>()) {
      const bool launcher_line = log->line == "Minecraft kill" || log->line == "Launch aborted";
      if (log->line.starts_with("Launching with arguments ")) {
        out.push_back("Log:Launching with arguments");
      } else if (!game_running || launcher_line) {
        out.push_back("Log:" + log->line);
      }
    } else if (e.is<LauncherEvent::GameStarted>()) {
      game_running = true;
      out.push_back("GameStarted");
    } else if (const auto* finished = e.get_if<LauncherEvent::Finished>()) {
      out.push_back("Finished:" + (finished->exit_code ? std::to_string(*finished->exit_code) : std::string("none")) +
                    ":" + (finished->aborted ? "aborted" : "ended"));
    } else if (const auto* error = e.get_if<LauncherEvent::Error>()) {
      out.push_back("Error:" + error->error.display());
    } else {
      out.push_back("other:" + std::to_string(e.value.index()));
    }
  }
  return out;
}

// Everything the game wrote (the Log events after GameStarted, launcher lines left out), in arrival order.
inline std::string game_output(const std::vector<LauncherEvent>& events) {
  std::string out;
  bool game_running = false;
  for (const auto& e : events) {
    if (e.is<LauncherEvent::GameStarted>()) game_running = true;
    if (const auto* log = e.get_if<LauncherEvent::Log>(); log && game_running) {
      if (log->line == "Minecraft kill" || log->line == "Launch aborted" || log->line == "FAKE-GAME STDERR\n") continue;
      out += log->line;
    }
  }
  return out;
}

// The lines of the fake game's report that start with `prefix` (prefix removed), in order.
inline std::vector<std::string> report_lines(const std::string& output, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

inline const LauncherEvent::Finished* find_finished(const std::vector<LauncherEvent>& events) {
  for (const auto& e : events) {
    if (const auto* f = e.get_if<LauncherEvent::Finished>()) return f;
  }
  return nullptr;
}

inline std::optional<std::string> launch_line(const std::vector<LauncherEvent>& events) {
  for (const auto& e : events) {
    if (const auto* log = e.get_if<LauncherEvent::Log>(); log && log->line.starts_with("Launching with arguments ")) {
      return log->line;
    }
  }
  return std::nullopt;
}

// An instance whose preparation is already done: the fake game jar as the version's client jar, a version
// document that starts it, and options pointing at them.
struct FakeInstance {
  static constexpr std::string_view kVersion = "fake-1";

  testsupport::TempDir dir{"launch-instance-"};
  std::string root = (dir.path() / "Game Data").string();  // a space, so quoting matters
  Json version_json;
  PreparedInstance prepared;
  LaunchOptions options;

  FakeInstance() {
    const std::string id(kVersion);
    const std::filesystem::path jar = std::filesystem::path(root) / "versions" / id / (id + ".jar");
    std::filesystem::create_directories(jar.parent_path());
    std::filesystem::copy_file(std::string(kFakeGameJar), jar);
    const std::string bytes = read_file(jar);

    version_json = Json{
        {"id", id},
        {"type", "release"},
        {"mainClass", "FakeGame"},
        {"javaVersion", {{"component", "java-runtime-gamma"}, {"majorVersion", 17}}},
        {"arguments",
         {{"game",
           {"--username", "${auth_player_name}", "--accessToken", "${auth_access_token}", "--uuid", "${auth_uuid}",
            "--gameDir", "${game_directory}", "--versionType", "${version_type}"}},
          {"jvm", Json::array()}}},
    };

    BundleFile client;
    client.path = jar.string();
    client.label = "Libraries";
    client.size = bytes.size();
    client.sha1 = core::crypto::to_hex(core::crypto::sha1(bytes));
    prepared.version_id = id;
    prepared.java_path = std::string(kJava);
    prepared.files = {client};
    prepared.version_json = version_json;

    options.account = test_account();
    options.root_dir = root;
    options.minecraft_version = id;
    options.instance_name = "Survie";
    options.min_memory = "32M";
    options.max_memory = "128M";
    options.jvm_args = {"-Dlauncher.token=" + std::string(kLaunchToken), "-Dlauncher.instance=INST_00"};
    options.width = 854;
    options.height = 480;
  }

  std::string game_dir() const { return root + "/instances/Survie"; }
  std::string client_jar() const { return root + "/versions/fake-1/fake-1.jar"; }
};

// Runs launch_prepared for a hand-made context on a single-threaded runtime, as the launcher thread would.
class DirectLaunch {
 public:
  DirectLaunch(LaunchOptions options, std::optional<PreparedHook> hook = std::nullopt, LaunchSettings settings = {})
      : runtime_("launch-test") {
    auto [sender, receiver] = core::make_channel<LauncherEvent>();
    log_ = std::make_unique<EventLog>(std::move(receiver));
    context_ = std::make_shared<LaunchContext>(std::move(options), std::move(sender), abort, kill, std::move(hook),
                                               std::move(settings));
  }

  // Starts the launch; the context then lives only as long as the launch needs it.
  void start(PreparedInstance prepared) {
    result_ = asio::co_spawn(runtime_.executor(), launch_prepared(std::move(context_), std::move(prepared)),
                             asio::use_future);
  }

  // The launch's result (waits for it, and for every event it sent to be recorded: once the launch is done
  // its context and every sender are gone, which closes the channel).
  std::expected<void, LauncherError> result(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    if (result_.wait_for(timeout) != std::future_status::ready || !log_->wait_closed(timeout)) {
      ADD_FAILURE() << "the launch did not complete";
      return std::unexpected(LauncherError::process("test timeout"));
    }
    return result_.get();
  }
  bool completed() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  EventLog& log() { return *log_; }

  core::CancellationToken abort;
  core::CancellationToken kill;

 private:
  core::PrivateRuntime runtime_;
  std::unique_ptr<EventLog> log_;
  std::shared_ptr<LaunchContext> context_;
  std::future<std::expected<void, LauncherError>> result_;
};

}  // namespace mcl::launch_testing
