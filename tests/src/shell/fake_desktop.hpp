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

#include "src/shell/desktop.hpp"

namespace testsupport {

class FakeWindow final : public app::DesktopWindow {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  std::string label() const override { return label_; }
  bool is_webview_window() const override { return true; }
  std::expected<void, std::string> show() override { return act("show", [&] { visible = true; }); }
  std::expected<void, std::string> hide() override { return act("hide", [&] { visible = false; }); }
  std::expected<void, std::string> minimize() override { return act("minimize", [] {}); }
  std::expected<void, std::string> unminimize() override { return act("unminimize", [] {}); }
  std::expected<void, std::string> maximize() override { return act("maximize", [&] { maximized = true; }); }
  std::expected<void, std::string> unmaximize() override { return act("unmaximize", [&] { maximized = false; }); }
  std::expected<void, std::string> set_focus() override { return act("focus", [] {}); }
  std::expected<void, std::string> close() override { return act("close", [] {}); }
  std::expected<bool, std::string> is_maximized() const override {
    if (fail_queries) return std::unexpected(std::string("query failed"));
    return maximized;
  }
  std::expected<bool, std::string> is_visible() const override { return visible; }
  std::expected<void, std::string> navigate(std::string_view url) override {
    return act("navigate " + std::string(url), [] {});
  }
  std::expected<void, std::string> emit(std::string_view event, const core::json::OrderedJson& payload) override {
    return act("emit " + std::string(event) + " " + payload.dump(), [] {});
  }
  std::expected<void, std::string> set_icon(const app::RgbaImage& image) override {
    if (fail_icon) return std::unexpected(std::string("icon refused"));
    return act("icon " + std::to_string(image.width) + "x" + std::to_string(image.height), [] {});
  }
  std::expected<app::Theme, std::string> theme() const override {
    if (!theme_value) return std::unexpected(std::string("no theme"));
    return *theme_value;
  }
  std::string url() const override { return {}; }
  void clear_browsing_data(std::function<void(std::expected<void, std::string>)> done) override {
    record("clear");
    done(clear_outcome);
  }
  void set_cookie(platform::shell::Cookie, std::function<void(std::expected<void, std::string>)> done) override {
    done({});
  }
  void get_cookies(std::string,
                   std::function<void(std::expected<std::vector<platform::shell::Cookie>, std::string>)> done) override {
    done(std::vector<platform::shell::Cookie>{});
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
  std::expected<void, std::string> clear_outcome;

 private:
  template <class F>
  std::expected<void, std::string> act(std::string what, F&& change) {
    change();
    record(std::move(what));
    return {};
  }
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    actions_.push_back(std::move(what));
  }

  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> actions_;
};

class FakeDesktopApp final : public app::DesktopApp {
 public:
  std::shared_ptr<FakeWindow> add_window(const std::string& label) {
    auto w = std::make_shared<FakeWindow>(label);
    std::lock_guard lock(mutex_);
    windows_[label] = w;
    return w;
  }

  std::shared_ptr<app::WindowHandle> get_window(std::string_view label) override { return desktop_window(label); }
  std::shared_ptr<app::DesktopWindow> desktop_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  std::expected<void, std::string> emit(std::string_view event, const core::json::OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload.dump());
    return {};
  }
  void run_on_ui_thread(std::function<void()> job) override { job(); }
  void exit(int code) override { exit_code = code; }
  void restart() override {}
  std::string version() const override { return "1.0.17"; }
  app::ManagedStates& states() override { return states_; }
  std::string local_url(std::string_view path) const override { return "app://localhost" + std::string(path); }
  bool on_ui_thread() const override { return false; }

  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::optional<int> exit_code;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::vector<std::pair<std::string, std::string>> events_;
  app::ManagedStates states_;
};

}  // namespace testsupport
