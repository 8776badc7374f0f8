#pragma once
// A labelled top-level window hosting one web view.
//
// Every member must be called on the user-interface thread (see ui_queue.hpp); a Window handle may be kept and
// copied anywhere, and stays safe to use after the window is gone: operations on a closed window fail or do
// nothing, and is_open() turns false.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/types.hpp"

namespace platform::shell {

struct WindowOptions {
  std::string label;                      // unique among the open windows
  std::string url = "about:blank";        // first page
  std::string title;
  int width = 800;                        // inner size in logical pixels
  int height = 600;
  bool visible = true;
  bool decorations = true;
  bool centered = false;
  std::optional<Rgba> background;         // for the window and its web view
  std::vector<std::string> init_scripts;  // run at document start, in the top frame only, after the bridge
};

enum class WindowEventKind {
  Resized,
  Moved,
  CloseRequested,
  Focused,
  Unfocused,
  ThemeChanged,
  ScaleFactorChanged,
  Destroyed,
};

// A close request of the window (the user's close button, or Window::close()). A handler may prevent it; the
// window then stays open.
class CloseRequest {
 public:
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

struct WindowEvent {
  WindowEventKind kind;
  int width = 0;   // Resized: the new inner size
  int height = 0;
  Theme theme = Theme::Dark;             // ThemeChanged: the new theme
  CloseRequest* close_request = nullptr;  // CloseRequested only
};

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  std::optional<std::chrono::system_clock::time_point> expires;  // none: a session cookie
  bool secure = false;
  bool http_only = false;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual bool is_open() const = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;  // raises the window and gives it the keyboard focus
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_maximized() const = 0;
  // Raises the ordinary close request first (handlers may prevent it); closes the window when nobody does.
  virtual std::expected<void, std::string> close() = 0;

  // Loads `url` in the web view; an address that is not a valid absolute URL is refused.
  virtual std::expected<void, std::string> navigate(std::string_view url) = 0;
  // The web view's current address (empty before the first load).
  virtual std::string url() const = 0;

  virtual std::expected<void, std::string> set_icon(const RgbaImage& image) = 0;
  virtual Theme theme() const = 0;

  // Delivers a named event to the listeners of the window's top page. `payload_json` is JSON text.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) = 0;

  // Removes every kind of stored browsing data of the web view's profile (cache, cookies, local storage...).
  // `done` runs later on the user-interface thread with the outcome.
  virtual void clear_browsing_data(std::function<void(std::expected<void, std::string>)> done) = 0;

  // Cookies of the web view's profile. `done` runs later on the user-interface thread.
  virtual void set_cookie(const Cookie& cookie, std::function<void(std::expected<void, std::string>)> done) = 0;
  virtual void get_cookies(std::string_view uri,
                           std::function<void(std::expected<std::vector<Cookie>, std::string>)> done) = 0;
  virtual void delete_cookie(const Cookie& cookie, std::function<void(std::expected<void, std::string>)> done) = 0;

  // Adds a handler of the window's events; handlers run on the user-interface thread in the order added.
  virtual void on_event(std::function<void(const WindowEvent&)> handler) = 0;
};

}  // namespace platform::shell
