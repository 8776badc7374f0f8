#pragma once
// Program start and the one-time setup step of the launcher, the main window's events and what a second
// start of the program does in the running one.
//
//     int main(int argc, char** argv) { return app::run(app::RunOptions{...}, argc, argv); }
//
// Steps that belong to subsystems built elsewhere (presence, heartbeat, updates, tracer, endpoint resolver,
// front gate, tray, game supervision) are seams in StartupSeams: each runs at its place in the setup order
// when it is set, and is skipped when it is not.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/clock.hpp"
#include "platform/shell/single_instance.hpp"
#include "platform/shell/window.hpp"
#include "src/dispatch/command_bodies.hpp"
#include "src/icons/icons.hpp"
#include "src/program/shell_app.hpp"
#include "src/resilience/resilience.hpp"
#include "src/shell/config.hpp"
#include "src/splash/splash.hpp"

namespace app {

// The two address variables of the environment, each when usable.
struct EndpointVariables {
  std::optional<std::string> backend;   // "CORV_BACKEND_URL"
  std::optional<std::string> frontend;  // "CORV_FRONTEND_URL"
};

struct StartupSeams {
  // Before the application is built.
  std::function<void(ManagedStates&)> manage_session_state;
  std::function<void(CommandBodies&)> fill_command_bodies;
  // The setup step's calls out, in its order.
  std::function<void(AppHandle&)> manage_presence;  // manage DiscordState, then connect it
  std::function<void(const std::filesystem::path&)> set_device_key_folder;
  std::function<void(std::shared_ptr<AppHandle>)> start_heartbeat;
  std::function<void(AppHandle&)> manage_update_state;
  std::function<void(std::shared_ptr<AppHandle>)> start_hourly_update_check;
  std::function<void(AppHandle&)> manage_tray_state;
  std::function<void(AppHandle&)> manage_game_state;
  // Creates the tracer with the deep mode read from the store, opens the "boot" session and manages the
  // tracer; returns what closes the "boot" session at the end of the step.
  std::function<std::function<void()>(AppHandle&, bool deep_mode)> open_boot_session;
  // Probes, logs and sets the process-wide backend address; returns the front-end address. Without it the
  // front-end address is the variable's value, or the primary front-end address.
  std::function<std::string(const EndpointVariables&)> choose_endpoints;
  std::function<void(std::shared_ptr<AppHandle>)> start_startup_update;
  // Takes the main window to the front end. Without it the main window loads the front-end address directly
  // and the page is told that no front access token is needed.
  std::function<void(std::shared_ptr<AppHandle>, std::shared_ptr<Window> main, std::string frontend_url)>
      start_front_gate;
  std::function<std::expected<void, std::string>(AppHandle&)> build_tray;
  // Sets the tray icon's image: nullopt when there is no icon yet, else the outcome.
  std::function<std::optional<std::expected<void, std::string>>(AppHandle&, const RgbaImage&)> set_tray_icon;
  // The main window's close request; without it the window simply closes (and the program ends).
  std::function<void(AppHandle&, Window& main, platform::shell::CloseRequest& request)>
      on_main_close_requested;
  // Run when the event loop has ended, whatever the way out.
  std::function<void(AppHandle&)> quit_active_launch;
  // Starts the program again in place after a restart request; without it the file at the executable's path
  // is started again with the same arguments.
  std::function<void(const std::vector<std::string>& args)> start_again;
};

struct RunOptions {
  shell::FrontendSettings frontend;
  std::chrono::milliseconds watchdog_delay = resilience::kWatchdogDelay;
  std::chrono::milliseconds fallback_delay = splash::kFallbackDelay;
  core::Clock* clock = nullptr;  // the real clock when null
  StartupSeams seams;
  // Runs once right after the setup step (test programs use it).
  std::function<void(ShellApp&)> after_setup;
  // Copies the pages' console messages to standard output.
  bool console_to_stdout = false;
};

// The program: assembles the application and runs its event loop. Returns the process's exit code: the one
// the quit paths give (0), 1 when another instance holds the lock without answering, 101 on a fatal start-up
// failure. A second start hands its arguments to the running instance and returns 0.
int run(RunOptions options, int argc, char** argv);

// The setup step, run once on the UI thread when the event loop is ready. An error fails the start-up.
std::expected<void, std::string> setup_hook(const std::shared_ptr<ShellApp>& app, const RunOptions& options,
                                            const std::vector<std::string>& args);

// A variable's value when it is set, valid UTF-8 and not blank after trimming white space; the value is
// returned unchanged (not trimmed).
std::optional<std::string> usable_variable(const char* name);
std::optional<std::string> usable_value(const char* raw);

// Whether any argument (the program's path included) is exactly "--hidden".
bool started_hidden(const std::vector<std::string>& args);

// ---- main window events and second starts ----

// Resized: "window-maximized-changed"; close requested: the close behaviour; theme changed:
// "theme-changed" and the icons again.
void on_window_event(AppHandle& app, Window& main, const platform::shell::WindowEvent& event,
                     const StartupSeams& seams);
// The window and tray icons for `theme` (the tray through the seam set_tray_icon, when set).
void apply_icons(AppHandle& app, Theme theme, const StartupSeams& seams);
// Emits "window-maximized-changed" with whether `window` is maximised (nothing when that cannot be read).
void emit_maximized_changed(AppHandle& app, Window& window);
// Logs "[boot] instance deja ouverte : remontee de la fenetre existante" and brings the window forward
// (un-minimise, show and focus "main", each failure ignored; a window "splash" instead while the start-up
// gate is still closed). The arguments of the second start are not read.
void on_second_instance(AppHandle& app, const platform::shell::SecondLaunch& launch);

}  // namespace app
