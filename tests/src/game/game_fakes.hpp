#pragma once
// What the game road's tests run against: an application handle that records the page events it is asked to send
// and the main window's operations in one sequence, and a perf tracer that records its calls.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "src/dispatch/handles.hpp"
#include "src/game/launch_perf.hpp"
#include "tests/support/event_recorder.hpp"
#include "tests/support/window_stub.hpp"

namespace game_testing {

using core::json::Json;
using core::json::OrderedJson;

// One page event (name and payload, the payload's keys in the order they were written), or one operation of the
// main window ("window:hide", "window:show", "window:focus", with a null payload).
struct Sent {
  std::string name;
  OrderedJson payload;
};

class RecordingApp;

class RecordingWindow final : public testsupport::WindowStub {
 public:
  RecordingWindow(testsupport::EventRecorder<Sent>& sent) : WindowStub("main"), sent_(sent) {}
  Result<> show() override {
    sent_.push({"window:show", nullptr});
    if (fail_show) return testsupport::window_refusal("fenetre indisponible");
    visible = true;
    return {};
  }
  Result<> hide() override {
    sent_.push({"window:hide", nullptr});
    visible = false;
    return {};
  }
  Result<> focus() override {
    sent_.push({"window:focus", nullptr});
    return {};
  }
  std::atomic<bool> visible{true};
  std::atomic<bool> fail_show{false};

 private:
  testsupport::EventRecorder<Sent>& sent_;
};

class RecordingApp final : public app::AppHandle {
 public:
  explicit RecordingApp(bool with_main_window = true) {
    if (with_main_window) main = std::make_shared<RecordingWindow>(sent);
  }
  std::shared_ptr<app::Window> get_window(std::string_view label) override {
    if (label == "main") return main;
    return nullptr;
  }
  app::WindowResult<> emit(std::string_view event, const OrderedJson& payload) override {
    sent.push({std::string(event), payload});
    return {};
  }
  bool run_on_ui_thread(std::function<void(app::AppHandle&)> job) override {
    std::lock_guard lock(ui_);
    job(*this);
    return true;
  }
  void exit(int) override {}
  void restart() override {}
  std::string version() const override { return "1.0.17"; }
  app::ManagedStates& states() override { return states_; }
  std::string local_url(std::string_view path) const override { return "app://localhost" + std::string(path); }
  bool on_ui_thread() const override { return false; }

  // The events of that name, in order.
  std::vector<OrderedJson> events(std::string_view name) const {
    std::vector<OrderedJson> out;
    for (const auto& s : sent.snapshot()) {
      if (s.name == name) out.push_back(s.payload);
    }
    return out;
  }
  // The names of everything sent, in order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& s : sent.snapshot()) out.push_back(s.name);
    return out;
  }

  testsupport::EventRecorder<Sent> sent;
  std::shared_ptr<RecordingWindow> main;

 private:
  std::mutex ui_;
  app::ManagedStates states_;
};

// Records the perf calls as lines: "session <type> <meta>", "span+ <id> <name> <phase> <meta|-> <parent|->",
// "span- <id> <status> <error|-> <meta|->", "mark <name> <meta|->", "end <session> <meta>".
class RecordingPerf final : public app::game::LaunchPerf {
 public:
  std::string start_session(std::string_view type, Json meta) override {
    push(fmt::format("session {} {}", type, meta.dump()));
    return "session-1";
  }
  std::optional<std::string> start_span(const std::string&, std::string_view name, std::string_view phase,
                                        std::optional<Json> meta, std::optional<std::string> parent) override {
    if (refuse_spans) return std::nullopt;
    std::lock_guard lock(mutex_);
    const std::string id = fmt::format("span-{}", ++spans_);
    calls_.push_back(fmt::format("span+ {} {} {} {} {}", id, name, phase, meta ? meta->dump() : "-",
                                 parent.value_or("-")));
    return id;
  }
  void end_span(const std::string&, const std::string& span, std::string_view status,
                std::optional<app::game::PerfError> error, std::optional<Json> meta) override {
    push(fmt::format("span- {} {} {} {}", span, status, error ? error->message : "-", meta ? meta->dump() : "-"));
  }
  void record_mark(const std::string&, std::string_view name, std::optional<Json> meta) override {
    push(fmt::format("mark {} {}", name, meta ? meta->dump() : "-"));
  }
  void end_session(const std::string& session, Json meta) override {
    push(fmt::format("end {} {}", session, meta.dump()));
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::atomic<bool> refuse_spans{false};

 private:
  void push(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  int spans_ = 0;
};

}  // namespace game_testing
