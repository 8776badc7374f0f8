#pragma once
// Running the preparation in tests: a single-threaded runtime of its own (like the launch's), the events it
// sent, and launch options / settings pointed at the loopback mirror.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/prepare/prepare.hpp"
#include "tests/support/mc_mirror.hpp"
#include "tests/support/run_on.hpp"

namespace mcl::testing {

struct Recorded {
  std::vector<LauncherEvent> events;

  std::vector<ProgressStep> steps() const {
    std::vector<ProgressStep> out;
    for (const auto& e : events) {
      if (const auto* s = e.get_if<ProgressStep>()) out.push_back(*s);
    }
    return out;
  }
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (const auto* l = e.get_if<LauncherEvent::Log>()) out.push_back(l->line);
    }
    return out;
  }
  // "<label>" for a start record and "<label>:<status>" for an end record (labels found through the ids).
  std::vector<std::string> step_trace() const {
    std::vector<std::string> out;
    std::map<std::string, std::string> labels;
    for (const auto& s : steps()) {
      if (s.phase == "start") {
        labels[s.id] = s.label;
        out.push_back(s.label);
      } else {
        out.push_back(labels[s.id] + ":" + s.status.value_or("?"));
      }
    }
    return out;
  }
  // The end record of the step labelled `label` (the first one).
  std::optional<ProgressStep> end_of(const std::string& label) const {
    std::string id;
    for (const auto& s : steps()) {
      if (s.phase == "start" && s.label == label && id.empty()) id = s.id;
      if (s.phase == "end" && !id.empty() && s.id == id) return s;
    }
    return std::nullopt;
  }
  std::optional<ProgressStep> start_of(const std::string& label) const {
    for (const auto& s : steps()) {
      if (s.phase == "start" && s.label == label) return s;
    }
    return std::nullopt;
  }
  bool has_step(const std::string& label) const { return start_of(label).has_value(); }

  // The step trace with the three preparation tasks (which run together, in any order) folded into one mark.
  std::vector<std::string> folded_trace() const {
    std::vector<std::string> out;
    for (const auto& item : step_trace()) {
      const bool network_task = item.starts_with("Assets custom (backend)") ||
                                item.starts_with("Asset index Mojang") || item.starts_with("Runtime Java");
      if (!network_task) {
        out.push_back(item);
      } else if (out.empty() || out.back() != "<tasks>") {
        out.push_back("<tasks>");
      }
    }
    return out;
  }
};

// Called on the runtime's thread for every event, with the launch's token.
using EventHook = std::function<void(const LauncherEvent&, const core::CancellationToken&)>;

class PrepareEnv {
 public:
  PrepareEnv() : runtime_("prepare-test") {}

  asio::any_io_executor executor() { return runtime_.executor(); }

  // Runs `make(events, cancel)` on the runtime while collecting what is sent on the channel.
  template <class T, class Make>
  T run_collecting(Make make, Recorded& recorded, EventHook hook = {}, core::CancellationToken cancel = {}) {
    auto [sender, receiver] = core::make_channel<LauncherEvent>();
    auto collected = std::make_shared<std::vector<LauncherEvent>>();
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    asio::co_spawn(runtime_.executor(), collect(std::move(receiver), collected, std::move(hook), cancel),
                   [finished](std::exception_ptr) { finished->set_value(); });
    T result = testsupport::run_on(runtime_.executor(), make(std::move(sender), cancel));
    // Every sender goes with the finished task, which closes the channel for the collector.
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the event channel was never closed";
    }
    recorded.events = *collected;
    return result;
  }

  std::expected<PreparedInstance, LauncherError> prepare(const LaunchOptions& options, const PrepareSettings& settings,
                                                         Recorded& recorded, EventHook hook = {},
                                                         core::CancellationToken cancel = {}) {
    auto make = [&options, &settings](EventSender events, core::CancellationToken token) {
      return prepare_instance(options, std::move(events), std::move(token), settings);
    };
    return run_collecting<std::expected<PreparedInstance, LauncherError>>(make, recorded, std::move(hook),
                                                                          std::move(cancel));
  }

 private:
  static core::Task<void> collect(EventReceiver receiver, std::shared_ptr<std::vector<LauncherEvent>> out,
                                  EventHook hook, core::CancellationToken cancel) {
    while (auto event = co_await receiver.recv()) {
      if (hook) hook(*event, cancel);
      out->push_back(std::move(*event));
    }
  }

  core::PrivateRuntime runtime_;
};

inline PrepareSettings mirror_settings(const testsupport::McMirror& mirror) {
  PrepareSettings settings;
  settings.services.version_manifest_url = mirror.version_manifest_url();
  settings.services.asset_object_base = mirror.asset_object_base();
  settings.services.runtime_manifest_url = mirror.runtime_manifest_url();
  settings.services.package_service_url = mirror.package_service_url();
  return settings;
}

// Options of an instance "Survie" of the mirror's release, with its custom assets.
inline LaunchOptions mirror_options(const testsupport::McMirror& mirror, const std::filesystem::path& root) {
  LaunchOptions options;
  options.root_dir = root.string();
  options.minecraft_version = std::string(testsupport::McMirror::kRelease);
  options.instance_name = "Survie";
  options.custom_assets_url = mirror.custom_assets_url();
  options.download_concurrency = 8;
  return options;
}

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_all(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace mcl::testing
