#pragma once
// An application handle and windows for driving the dispatcher without a web view, and a helper that sends
// one call and collects its answers.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/dispatch/dispatcher.hpp"
#include "tests/support/event_recorder.hpp"
#include "tests/support/window_stub.hpp"

namespace testsupport {

class FakeWindow final : public WindowStub {
 public:
  explicit FakeWindow(std::string label, bool webview_window = true) : WindowStub(std::move(label), webview_window) {}

  Result<> show() override { visible = true; return {}; }
  Result<> hide() override { visible = false; return {}; }
  Result<> minimize() override { minimized = true; return {}; }
  Result<> unminimize() override { minimized = false; return {}; }
  Result<> maximize() override { maximized = true; return {}; }
  Result<> unmaximize() override { maximized = false; return {}; }
  Result<bool> is_maximized() const override { return maximized; }
  Result<bool> is_visible() const override { return visible; }

  bool visible = true;
  bool minimized = false;
  bool maximized = false;
};

class FakeApp final : public app::AppHandle {
 public:
  std::shared_ptr<app::Window> get_window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  app::WindowResult<> emit(std::string_view, const core::json::OrderedJson&) override { return {}; }
  bool run_on_ui_thread(std::function<void(app::AppHandle&)> job) override {
    job(*this);
    return true;
  }
  void exit(int) override {}
  void restart() override {}
  std::string version() const override { return version_text; }
  app::ManagedStates& states() override { return states_; }
  std::string local_url(std::string_view path) const override { return "app://localhost" + std::string(path); }
  bool on_ui_thread() const override { return true; }

  std::map<std::string, std::shared_ptr<app::Window>> windows;
  std::string version_text = "1.4.2";

 private:
  app::ManagedStates states_;
};

// A stand-in instance of a state type the test cannot build (only declared where the dispatcher needs it):
// an address the fake bodies compare, never an object they use.
template <class T>
std::shared_ptr<T> opaque_state() {
  auto storage = std::make_shared<std::max_align_t>();
  return std::shared_ptr<T>(storage, reinterpret_cast<T*>(storage.get()));
}

// The answers one call received, with the thread each came from.
struct Answers {
  struct Answer {
    app::CallReply reply;
    std::thread::id thread;
  };
  EventRecorder<Answer> received;

  app::ReplyCallback callback() {
    return [this](app::CallReply reply) { received.push({std::move(reply), std::this_thread::get_id()}); };
  }
};

inline app::Call make_call(std::string command, app::CallArguments arguments, std::shared_ptr<app::AppHandle> app,
                           app::ReplyCallback reply, std::string window_label = "main") {
  app::Call call;
  call.command = std::move(command);
  call.arguments = std::move(arguments);
  call.window_label = std::move(window_label);
  call.app = std::move(app);
  call.reply = std::move(reply);
  return call;
}

}  // namespace testsupport
