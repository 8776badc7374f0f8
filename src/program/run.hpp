#pragma once
// The program: its start, the assembly of its areas, the event loop, and its one shutdown order.
//
//     int main(int argc, char** argv) { return app::run(app::RunOptions{...}, argc, argv); }
//
// run() owns everything that runs: the runtimes (shared async runtime, blocking pool, I/O lanes), the platform
// shell, the dispatcher and the assembly of the areas' modules (assembly.hpp), which does the setup step. When the
// event loop ends, whichever way, the shutdown goes in this order:
//   0. the exit event: a running game is stopped;
//   1. cancel: the dispatcher takes no more calls, and every area's tasks and threads are told to end (reverse
//      setup order);
//   2. drain: the calls still running end (they are not cancelled: a store change the page asked for is made),
//      the application's own tasks end, and every area waits for its tasks and joins its threads (reverse setup
//      order), letting go of what belongs to the UI thread (the tray icon);
//   3. flush the store: no save is left in progress;
//   4. destroy the shell: the second-start listener, then the web views, windows and the GTK application;
//   then the runtimes stop and join their threads, and last
//   5. exit with the loop's code, or, for a restart, start the program again in place.

#include <chrono>
#include <functional>
#include <memory>

#include "core/runtime/clock.hpp"
#include "platform/tray/tray.hpp"
#include "src/backend/settings.hpp"
#include "src/context/app_context.hpp"
#include "src/dispatch/command_bodies.hpp"
#include "src/game/game_module.hpp"
#include "src/discord/settings.hpp"
#include "src/program/shell_app.hpp"
#include "src/resilience/resilience.hpp"
#include "src/shell/config.hpp"
#include "src/signin/signin_module.hpp"
#include "src/splash/splash.hpp"
#include "src/update/update_module.hpp"

namespace app {

struct RunOptions {
  shell::FrontendSettings frontend;
  context::UpdaterSettings updater;
  // The access tables' data; empty: the data embedded in the program (test programs hand in their own).
  std::string_view catalogue_data;
  std::string_view capabilities_data;
  backend::BackendSettings backend;
  // The device key's signature of a front-token request; empty: the front gate does not start and the main window
  // goes straight to the front end.
  backend::FrontTokenSigner front_signer;
  // The sign-in's settings (test programs point the Microsoft services at their fakes).
  SigninOptions signin;
  discord::DiscordSettings discord;
  std::chrono::milliseconds watchdog_delay = resilience::kWatchdogDelay;
  std::chrono::milliseconds fallback_delay = splash::kFallbackDelay;
  core::Clock* clock = nullptr;  // the real clock when null
  // The notification area; null: the desktop's indicator (test programs hand over a fake).
  std::shared_ptr<platform::tray::TrayFacility> tray_facility;
  // Runs once right after the setup step (test programs use it).
  std::function<void(ShellApp&)> after_setup;
  // Runs once right before a restart starts the program again, after everything else has ended (test programs
  // use it).
  std::function<void()> before_restart;
  // Changes the page's command bodies before the dispatcher takes them (test programs use it).
  std::function<void(CommandBodies&)> adjust_bodies;
  // Copies the pages' console messages to standard output.
  bool console_to_stdout = false;
  // Where launches fetch the game's files, the roaming folder and the machine's memory (test programs change them).
  GameSettings game;
  // How the self-updater works (besides `updater`, its settings) and the rank checks' settings: this build's
  // unless a test program sets others.
  UpdateOptions update;
};

// The program: assembles the application and runs its event loop. Returns the process's exit code: the one
// the quit paths give (0), 1 when another instance holds the lock without answering, 101 on a fatal start-up
// failure (the application context not built, before any window). A second start hands its arguments to the running instance and returns 0. A restart request does
// not return: the program starts again in place once the shutdown is done.
int run(RunOptions options, int argc, char** argv);

}  // namespace app
