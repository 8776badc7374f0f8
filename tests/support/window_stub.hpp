#pragma once
// A window that does nothing and succeeds at everything: the base of the tests' fake windows, which override the
// operations they record or make fail. Callbacks of the asynchronous operations run at once, on the caller's
// thread.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/window.hpp"

namespace testsupport {

class WindowStub : public platform::shell::Window {
 public:
  template <class T = void>
  using Result = platform::shell::WindowResult<T>;

  explicit WindowStub(std::string label, bool webview_window = true)
      : label_(std::move(label)), webview_window_(webview_window) {}

  const std::string& label() const override { return label_; }
  bool is_open() const override { return true; }
  bool is_webview_window() const override { return webview_window_; }
  Result<> show() override { return {}; }
  Result<> hide() override { return {}; }
  Result<> focus() override { return {}; }
  Result<> minimize() override { return {}; }
  Result<> unminimize() override { return {}; }
  Result<> maximize() override { return {}; }
  Result<> unmaximize() override { return {}; }
  Result<bool> is_visible() const override { return true; }
  Result<bool> is_minimized() const override { return false; }
  Result<bool> is_maximized() const override { return false; }
  Result<> close() override { return {}; }
  Result<> navigate(std::string_view) override { return {}; }
  std::string url() const override { return {}; }
  Result<> set_icon(const platform::shell::RgbaImage&) override { return {}; }
  Result<platform::shell::Theme> theme() const override { return platform::shell::Theme::Dark; }
  Result<> emit(std::string_view, std::string_view) override { return {}; }
  void on_event(std::function<void(const platform::shell::WindowEvent&)>) override {}
  void clear_browsing_data(std::function<void(Result<>)> done) override { done({}); }
  void set_cookie(platform::shell::Cookie, std::function<void(Result<>)> done) override { done({}); }
  void get_cookies(std::string, std::function<void(Result<std::vector<platform::shell::Cookie>>)> done) override {
    done(std::vector<platform::shell::Cookie>{});
  }
  void delete_cookie(platform::shell::Cookie, std::function<void(Result<>)> done) override { done({}); }

 private:
  std::string label_;
  bool webview_window_;
};

// A refusal of the window facility with `message` as its words.
inline std::unexpected<platform::shell::WindowError> window_refusal(std::string message) {
  return std::unexpected(platform::shell::WindowError{platform::shell::WindowErrorKind::Refused, std::move(message)});
}

}  // namespace testsupport
