#include "src/program/shell_app.hpp"

#include "platform/shell/ui_queue.hpp"
#include "src/shell/config.hpp"

namespace app {

namespace {

std::expected<void, std::string> open_or_error(const platform::shell::Window& w) {
  if (!w.is_open()) return std::unexpected(std::string("the window is closed"));
  return {};
}

std::string payload_text(const core::json::OrderedJson& payload) {
  return payload.dump(-1, ' ', false, core::json::OrderedJson::error_handler_t::replace);
}

}  // namespace

std::expected<void, std::string> ShellWindow::show() {
  if (auto ok = open_or_error(*window_); !ok) return ok;
  window_->show();
  return {};
}

std::expected<void, std::string> ShellWindow::hide() {
  if (auto ok = open_or_error(*window_); !ok) return ok;
  window_->hide();
  return {};
}

std::expected<void, std::string> ShellWindow::minimize() {
  if (auto ok = open_or_error(*window_); !ok) return ok;
  window_->minimize();
  return {};
}

std::expected<void, std::string> ShellWindow::unminimize() {
  if (auto ok = open_or_error(*window_); !ok) return ok;
  window_->unminimize();
  return {};
}

std::expected<void, std::string> ShellWindow::maximize() {
  if (auto ok = open_or_error(*window_); !ok) return ok;
  window_->maximize();
  return {};
}

std::expected<void, std::string> ShellWindow::unmaximize() {
  if (auto ok = open_or_error(*window_); !ok) return ok;
  window_->unmaximize();
  return {};
}

std::expected<void, std::string> ShellWindow::set_focus() {
  if (auto ok = open_or_error(*window_); !ok) return ok;
  window_->focus();
  return {};
}

std::expected<void, std::string> ShellWindow::close() { return window_->close(); }

std::expected<bool, std::string> ShellWindow::is_maximized() const {
  if (auto ok = open_or_error(*window_); !ok) return std::unexpected(ok.error());
  return window_->is_maximized();
}

std::expected<bool, std::string> ShellWindow::is_visible() const {
  if (auto ok = open_or_error(*window_); !ok) return std::unexpected(ok.error());
  return window_->is_visible();
}

std::expected<void, std::string> ShellWindow::navigate(std::string_view url) { return window_->navigate(url); }

std::expected<void, std::string> ShellWindow::emit(std::string_view event, const core::json::OrderedJson& payload) {
  return window_->emit(event, payload_text(payload));
}

std::expected<void, std::string> ShellWindow::set_icon(const RgbaImage& image) { return window_->set_icon(image); }

std::expected<Theme, std::string> ShellWindow::theme() const {
  if (auto ok = open_or_error(*window_); !ok) return std::unexpected(ok.error());
  return window_->theme();
}

void ShellWindow::clear_browsing_data(std::function<void(std::expected<void, std::string>)> done) {
  platform::shell::post_to_ui(
      [window = window_, done = std::move(done)]() mutable { window->clear_browsing_data(std::move(done)); });
}

void ShellWindow::set_cookie(platform::shell::Cookie cookie,
                             std::function<void(std::expected<void, std::string>)> done) {
  platform::shell::post_to_ui([window = window_, cookie = std::move(cookie), done = std::move(done)]() mutable {
    window->set_cookie(cookie, std::move(done));
  });
}

void ShellWindow::get_cookies(
    std::string uri, std::function<void(std::expected<std::vector<platform::shell::Cookie>, std::string>)> done) {
  platform::shell::post_to_ui([window = window_, uri = std::move(uri), done = std::move(done)]() mutable {
    window->get_cookies(uri, std::move(done));
  });
}

std::expected<void, std::string> ShellApp::emit(std::string_view event, const core::json::OrderedJson& payload) {
  if (!platform::shell::is_valid_event_name(event)) return std::unexpected("invalid event name: " + std::string(event));
  if (on_ui_thread()) return platform_.emit(event, payload_text(payload));
  platform::shell::post_to_ui(
      [this, name = std::string(event), text = payload_text(payload)] { (void)platform_.emit(name, text); });
  return {};
}

void ShellApp::run_on_ui_thread(std::function<void()> job) { platform::shell::post_to_ui(std::move(job)); }

void ShellApp::exit(int code) { platform_.exit(code); }

void ShellApp::restart() {
  restart_requested_ = true;
  platform_.exit(0);
}

std::string ShellApp::version() const { return std::string(shell::kVersion); }

std::shared_ptr<DesktopWindow> ShellApp::desktop_window(std::string_view label) {
  auto window = platform_.window(label);
  if (!window) return nullptr;
  return std::make_shared<ShellWindow>(std::move(window));
}

bool ShellApp::on_ui_thread() const { return platform::shell::on_ui_thread(); }

}  // namespace app
