#pragma once
// The application handle of a running launcher, over the desktop shell of the platform layer.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell/application.hpp"
#include "src/shell/desktop.hpp"

namespace app {

// A platform window seen as the dispatcher's WindowHandle and the start-up code's DesktopWindow.
class ShellWindow final : public DesktopWindow {
 public:
  explicit ShellWindow(std::shared_ptr<platform::shell::Window> window) : window_(std::move(window)) {}

  std::string label() const override { return window_->label(); }
  bool is_webview_window() const override { return true; }  // every window holds exactly one web view
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> minimize() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> maximize() override;
  std::expected<void, std::string> unmaximize() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> close() override;
  std::expected<bool, std::string> is_maximized() const override;
  std::expected<bool, std::string> is_visible() const override;
  std::expected<void, std::string> navigate(std::string_view url) override;
  std::expected<void, std::string> emit(std::string_view event, const core::json::OrderedJson& payload) override;

  std::expected<void, std::string> set_icon(const RgbaImage& image) override;
  std::expected<Theme, std::string> theme() const override;
  std::string url() const override { return window_->url(); }
  void clear_browsing_data(std::function<void(std::expected<void, std::string>)> done) override;
  void set_cookie(platform::shell::Cookie cookie, std::function<void(std::expected<void, std::string>)> done) override;
  void get_cookies(std::string uri,
                   std::function<void(std::expected<std::vector<platform::shell::Cookie>, std::string>)> done)
      override;

  platform::shell::Window& platform_window() { return *window_; }

 private:
  std::shared_ptr<platform::shell::Window> window_;
};

class ShellApp final : public DesktopApp, public std::enable_shared_from_this<ShellApp> {
 public:
  explicit ShellApp(platform::shell::Application& platform) : platform_(platform) {}

  std::shared_ptr<WindowHandle> get_window(std::string_view label) override { return desktop_window(label); }
  // Any thread: off the UI thread the event is queued to it.
  std::expected<void, std::string> emit(std::string_view event, const core::json::OrderedJson& payload) override;
  void run_on_ui_thread(std::function<void()> job) override;
  void exit(int code) override;
  // Ends the event loop; the program then starts itself again with the same arguments.
  void restart() override;
  std::string version() const override;
  ManagedStates& states() override { return states_; }

  std::shared_ptr<DesktopWindow> desktop_window(std::string_view label) override;
  std::string local_url(std::string_view path) const override { return platform_.local_url(path); }
  bool on_ui_thread() const override;

  platform::shell::Application& platform() { return platform_; }
  bool restart_requested() const { return restart_requested_.load(); }

 private:
  platform::shell::Application& platform_;
  ManagedStates states_;
  std::atomic<bool> restart_requested_{false};
};

}  // namespace app
