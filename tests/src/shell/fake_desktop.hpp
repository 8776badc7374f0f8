/*
 * Stands in for the desktop behind the app and window interfaces, so that code under test is
 * judged by the calls it makes. A test adds windows by label, passes the app to the code, which
 * finds the same objects through get_window(), and then compares actions() with a list of expected
 * strings. Public fields choose the answers and must be set before the call they affect. Mutexes
 * guard the recorded lists and the window map, so a task on another thread can act on a window
 * while the test polls it.
 */
#pragma once
// An in-memory application handle and windows for tests of the start-up code: every window operation is
// recorded, UI-thread jobs run at once on the calling thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/dispatch/handles.hpp"
#include "tests/support/window_stub.hpp"

namespace testsupport {

class FakeWindow final : public WindowStub {
 public:
  explicit FakeWindow(std::string label) : WindowStub(std::move(label)) {}

  Result<> show() override { return act("show", [&] { visible = true; }); }
  Result<> hide() override { return act("hide", [&] { visible = false; }); }
  Result<> minimize() override { return act("minimize", [] {}); }
  Result<> unminimize() override { return act("unminimize", [] {}); }
  Result<> maximize() override { return act("maximize", [&] { maximized = true; }); }
  Result<> unmaximize() override { return act("unmaximize", [&] { maximized = false; }); }
  Result<> focus() override { return act("focus", [] {}); }
  Result<> close() override { return act("close", [] {}); }
  Result<bool> is_maximized() const override {
    if (fail_queries) return window_refusal("query failed");
    return maximized;
  }
  Result<bool> is_visible() const override { return visible; }
  Result<> navigate(std::string_view url) override { return act("navigate " + std::string(url), [] {}); }
  Result<> emit(std::string_view event, std::string_view payload) override {
    return act("emit " + std::string(event) + " " + std::string(payload), [] {});
  }
  // A refusal returns before act(), so a refused icon leaves no entry in actions(). An accepted
  // one is recorded by size alone, such as "icon 256x256".
  Result<> set_icon(const app::RgbaImage& image) override {
    if (fail_icon) return window_refusal("icon refused");
    return act("icon " + std::to_string(image.width) + "x" + std::to_string(image.height), [] {});
  }
  Result<app::Theme> theme() const override {
    if (!theme_value) return window_refusal("no theme");
    return *theme_value;
  }
  // Calls done before returning, after the entry is recorded; set clear_outcome first to make the
  // clearing fail.
  void clear_browsing_data(std::function<void(Result<>)> done) override {
    record("clear");
    done(clear_outcome);
  }

  std::vector<std::string> actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
  }

  bool visible = false;
  bool maximized = false;
  bool fail_queries = false;
  bool fail_icon = false;
  std::optional<app::Theme> theme_value = app::Theme::Light;
  Result<> clear_outcome;

 private:
  template <class F>
  Result<> act(std::string what, F&& change) {
    // The flag changes before the entry is added, so whoever sees "show" in actions() comes after
    // the change to visible.
    change();
    record(std::move(what));
    return {};
  }
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    actions_.push_back(std::move(what));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> actions_;
};

class FakeDesktopApp final : public app::AppHandle {
 public:
  // The map and the caller share one window, so the test can inspect what the code did to it. A
  // label used twice replaces the earlier window in the map.
  std::shared_ptr<FakeWindow> add_window(const std::string& label) {
    auto w = std::make_shared<FakeWindow>(label);
    std::lock_guard lock(mutex_);
    windows_[label] = w;
    return w;
  }

  std::shared_ptr<app::Window> get_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  app::WindowResult<> emit(std::string_view event, const core::json::OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload.dump());
    return {};
  }
  // The job runs without mutex_ held, because it may call get_window() or emit(), which lock it
  // themselves.
  bool run_on_ui_thread(std::function<void(app::AppHandle&)> job) override {
    job(*this);
    return true;
  }
  void exit(int code) override { exit_code = code; }
  void restart() override {}
  std::string version() const override { return "1.0.17"; }
  app::ManagedStates& states() override { return states_; }
  std::string local_url(std::string_view path) const override { return "app://localhost" + std::string(path); }
  // Stays false even inside a job run by run_on_ui_thread().
  bool on_ui_thread() const override { return false; }

  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Empty until exit() is called, which tells "not ended" from an exit with code 0.
  std::optional<int> exit_code;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::vector<std::pair<std::string, std::string>> events_;
  app::ManagedStates states_;
};

}  // namespace testsupport
