#pragma once
// The application handle and windows of the desktop shell, as the start-up code sees them: the command
// dispatcher's AppHandle / WindowHandle plus what only the shell's own start-up needs (window icons, the
// theme, the web view's stored data and cookies, the local pages' addresses).

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/types.hpp"
#include "platform/shell/window.hpp"
#include "src/dispatch/handles.hpp"

namespace app {

using Theme = platform::shell::Theme;
using RgbaImage = platform::shell::RgbaImage;

class DesktopWindow : public WindowHandle {
 public:
  // UI thread only, like every WindowHandle member.
  virtual std::expected<void, std::string> set_icon(const RgbaImage& image) = 0;
  virtual std::expected<Theme, std::string> theme() const = 0;
  virtual std::string url() const = 0;

  // Callable from any thread; `done` runs later on the UI thread.
  virtual void clear_browsing_data(std::function<void(std::expected<void, std::string>)> done) = 0;
  virtual void set_cookie(platform::shell::Cookie cookie,
                          std::function<void(std::expected<void, std::string>)> done) = 0;
  virtual void get_cookies(std::string uri,
                           std::function<void(std::expected<std::vector<platform::shell::Cookie>, std::string>)>
                               done) = 0;
};

class DesktopApp : public AppHandle {
 public:
  // The window with this label, or null. UI thread only.
  virtual std::shared_ptr<DesktopWindow> desktop_window(std::string_view label) = 0;
  // The address of one of the application's local pages ("/offline.html" -> "app://localhost/offline.html").
  virtual std::string local_url(std::string_view path) const = 0;
  virtual bool on_ui_thread() const = 0;
};

}  // namespace app
