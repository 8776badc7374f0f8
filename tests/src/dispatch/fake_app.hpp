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

namespace testsupport {

class FakeWindow final : public app::WindowHandle {
 public:
  explicit FakeWindow(std::string label, bool webview_window = true)
      : label_(std::move(label)), webview_window_(webview_window) {}

  std::string label() const override { return label_; }
  bool is_webview_window() const override { return webview_window_; }
  std::expected<void, std::string> show() override { visible = true; return {}; }
  std::expected<void, std::string> hide() override { visible = false; return {}; }
  std::expected<void, std::string> minimize() override { minimized = true; return {}; }
  std::expected<void, std::string> unminimize() override { minimized = false; return {}; }
  std::expected<void, std::string> maximize() override { maximized = true; return {}; }
  std::expected<void, std::string> unmaximize() override { maximized = false; return {}; }
  std::expected<void, std::string> set_focus() override { return {}; }
  std::expected<void, std::string> close() override { return {}; }
  std::expected<bool, std::string> is_maximized() const override { return maximized; }
  std::expected<bool, std::string> is_visible() const override { return visible; }
  std::expected<void, std::string> navigate(std::string_view) override { return {}; }
  std::expected<void, std::string> emit(std::string_view, const core::json::OrderedJson&) override { return {}; }

  bool visible = true;
  bool minimized = false;
  bool maximized = false;

 private:
  std::string label_;
  bool webview_window_;
};

class FakeApp final : public app::AppHandle {
 public:
  std::shared_ptr<app::WindowHandle> get_window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  std::expected<void, std::string> emit(std::string_view, const core::json::OrderedJson&) override { return {}; }
  void run_on_ui_thread(std::function<void()> job) override { job(); }
  void exit(int) override {}
  void restart() override {}
  std::string version() const override { return version_text; }
  app::ManagedStates& states() override { return states_; }

  std::map<std::string, std::shared_ptr<app::WindowHandle>> windows;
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
