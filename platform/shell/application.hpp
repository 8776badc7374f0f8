#pragma once
// The desktop shell's application: the GTK main loop, the web-view profile, the application's local scheme,
// the page command bridge and the windows.
//
//     platform::shell::ApplicationOptions options;
//     options.data_dir = ...; options.local_resources = ...; options.access_check = ...;
//     options.command_handler = ...;
//     auto app = platform::shell::Application::create(std::move(options));   // needs a display
//     int code = (*app)->run([&] { (*app)->create_window({.label = "main", ...}); });
//
// One Application may exist at a time in a process. Unless said otherwise, members must be called on the
// user-interface thread (the thread that called create() and run()).

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/bridge.hpp"
#include "platform/shell/types.hpp"
#include "platform/shell/window.hpp"

namespace platform::shell {

// One response of the local scheme.
struct LocalResource {
  std::span<const std::uint8_t> bytes;  // must outlive the application (embedded data in practice)
  std::string mime_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Finds the local resource at `path` ("/offline.html"); nullopt answers 404.
using LocalResolver = std::function<std::optional<LocalResource>(std::string_view path)>;

struct ApplicationOptions {
  // The web views' stored data (cookies, local storage) and their cache live below these folders.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  // The application's own scheme; local pages are served at <scheme>://localhost/<path>.
  std::string local_scheme = "app";
  LocalResolver local_resources;
  // No access check refuses every call.
  AccessCheck access_check;
  // Whether a window's top page may receive events: asked, before every delivery, with the key
  // "plugin:event|listen", the window's label and the origin of the page the web view shows. None: no page
  // receives events.
  AccessCheck event_access;
  CommandHandler command_handler;
  // The icon of windows that set none of their own.
  std::optional<RgbaImage> default_window_icon;
  // The main loop ends (exit code 0) when the last window has been closed.
  bool exit_when_last_window_closed = true;
  // Copies the pages' console messages to standard output (diagnostics of tests).
  bool console_to_stdout = false;
  // The name the desktop knows the program by (its windows' class, and their application id on Wayland), which
  // matches the program's desktop entry "<desktop_id>.desktop"; empty: the executable's file name.
  std::string desktop_id;
  // SIGTERM, SIGINT and SIGHUP end the main loop with code 0 (instead of killing the process), so that
  // whatever follows run() still happens when the session ends.
  bool exit_on_termination_signals = true;
};

class Application {
 public:
  // Initialises GTK on the calling thread, which becomes the user-interface thread. Fails when there is no
  // display, or when another Application exists.
  static std::expected<std::unique_ptr<Application>, std::string> create(ApplicationOptions options);
  ~Application();  // closes the remaining windows

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the main loop until exit(); `on_ready` runs once, on its first turn. Returns the exit code.
  int run(std::function<void()> on_ready = {});
  // Ends the main loop with `code`. Safe from any thread.
  void exit(int code);
  // Whether exit() was called: the loop ends, or has ended. Safe from any thread.
  bool exiting() const;

  // Fails with DuplicateLabel when an open window has the label.
  WindowResult<std::shared_ptr<Window>> create_window(WindowOptions options);
  // The open window with this label; null when there is none.
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;

  // Delivers an event to the top page of every open window.
  WindowResult<> emit(std::string_view event, std::string_view payload_json);

  // The desktop's current theme (dark when it cannot be told).
  Theme system_theme() const;

  // "<scheme>://localhost" and "<scheme>://localhost" + path.
  std::string local_origin() const;
  std::string local_url(std::string_view path) const;

  struct Impl;

 private:
  explicit Application(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the jobs it queues, which find it gone rather than dangling
};

}  // namespace platform::shell
