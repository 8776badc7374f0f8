#pragma once
// A labelled top-level window hosting one web view.
//
// Members say which thread they may be called on (most: the user-interface thread, see ui_queue.hpp; checked in
// builds with LAUNCHER_DCHECK). A Window handle may be kept and copied anywhere, and stays safe to use after the
// window is gone: operations on a closed window fail with WindowErrorKind::Closed, and is_open() turns false.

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
  // The page command bridge (window.__CORV_IPC__), the initialisation scripts above and page events. A window
  // that shows outside pages (a sign-in service's) is built without: its pages can call no command, get no
  // script of ours and no event.
  bool page_bridge = true;
  // Decides each navigation of the web view before it starts: the first page, links, scripts, form posts and
  // every server redirect, and each request of a page for a new window. Called on the user-interface thread with
  // the address asked for; false cancels that navigation (or new window). None: everything proceeds.
  std::function<bool(std::string_view url)> navigation_filter;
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

// Which cross-site requests carry a cookie (a cookie without a policy gets the web engine's default).
enum class SameSite { None, Lax, Strict };

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  std::optional<std::chrono::system_clock::time_point> expires;  // none: a session cookie
  bool secure = false;
  bool http_only = false;
  std::optional<SameSite> same_site;
};

// Why a window operation failed. Callers branch on the kind; the message is for people (and is what the page
// sees when a window command is refused).
enum class WindowErrorKind {
  Closed,          // the window is gone
  DuplicateLabel,  // create: another open window has this label
  InvalidUrl,      // navigate: not a valid absolute URL
  InvalidEvent,    // emit: an event name outside the allowed characters, or a payload that is not JSON
  InvalidImage,    // set_icon: pixels that do not make an image
  Refused,         // the toolkit or the web engine refused (its own words in the message)
};

struct WindowError {
  WindowErrorKind kind;
  std::string message;
};

template <class T = void>
using WindowResult = std::expected<T, WindowError>;

// "the window is closed".
WindowError window_closed();

// The one window interface of the launcher: the shell implements it over its toolkit, tests implement fakes.
// Every operation returns a WindowResult; a closed window fails with WindowErrorKind::Closed.
class Window {
 public:
  virtual ~Window() = default;

  // Any thread.
  virtual const std::string& label() const = 0;
  virtual bool is_open() const = 0;
  // Whether the window holds exactly one web view (a "web-view window"); every window of this shell does.
  virtual bool is_webview_window() const { return true; }

  // User-interface thread only.
  virtual WindowResult<> show() = 0;
  virtual WindowResult<> hide() = 0;
  virtual WindowResult<> focus() = 0;  // raises the window and gives it the keyboard focus
  virtual WindowResult<> minimize() = 0;
  virtual WindowResult<> unminimize() = 0;
  virtual WindowResult<> maximize() = 0;
  virtual WindowResult<> unmaximize() = 0;
  virtual WindowResult<bool> is_visible() const = 0;
  virtual WindowResult<bool> is_minimized() const = 0;
  virtual WindowResult<bool> is_maximized() const = 0;
  // Raises the ordinary close request first (handlers may prevent it); closes the window when nobody does.
  virtual WindowResult<> close() = 0;

  // Loads `url` in the web view; an address that is not a valid absolute URL is refused.
  virtual WindowResult<> navigate(std::string_view url) = 0;
  // The web view's current address (empty before the first load and once closed).
  virtual std::string url() const = 0;

  virtual WindowResult<> set_icon(const RgbaImage& image) = 0;
  virtual WindowResult<Theme> theme() const = 0;

  // Delivers a named event to the listeners of the window's top page. `payload_json` is JSON text. A window
  // built without the page bridge refuses (WindowErrorKind::Refused).
  virtual WindowResult<> emit(std::string_view event, std::string_view payload_json) = 0;

  // Adds a handler of the window's events; handlers run on the user-interface thread in the order added.
  virtual void on_event(std::function<void(const WindowEvent&)> handler) = 0;

  // Any thread; `done` runs later on the user-interface thread with the outcome.
  // Removes every kind of stored browsing data of the web view's profile (cache, cookies, local storage...).
  virtual void clear_browsing_data(std::function<void(WindowResult<>)> done) = 0;
  // Cookies of the web view's profile.
  virtual void set_cookie(Cookie cookie, std::function<void(WindowResult<>)> done) = 0;
  virtual void get_cookies(std::string uri, std::function<void(WindowResult<std::vector<Cookie>>)> done) = 0;
  virtual void delete_cookie(Cookie cookie, std::function<void(WindowResult<>)> done) = 0;
};

}  // namespace platform::shell
