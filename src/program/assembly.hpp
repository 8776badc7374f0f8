#pragma once
// The launcher assembled: every area's module, made once in the setup order with references to the modules it
// depends on, their command bodies, the setup step, and the shutdown in the reverse order.
//
// The setup order (setup() runs the steps in this order, once, on the UI thread):
//   before    session      SessionState (made before the setup step)
//   before    backend      the backend connection (base address, shared client, rate limit)
//    1- 2     log          the log file, the start line
//    3        discord      DiscordState, the presence client
//    4        signin       the device-key folder
//    5        store        the store, loaded once
//    6        heartbeat    the heartbeat task
//    7- 8     update       UpdateState, the hourly update check
//    9        tray         TrayState
//    9        game         GameProcState
//   10-11     diagnostics  the tracer, the "boot" session
//   12-13     endpoints    the backend and front-end addresses
//   14        resilience   ResilienceState
//   15        gate         the start-up gate (SplashState)
//   16        update       the start-up update task
//   17        main window  the hidden main window and its scripts
//   18        front gate   the main window taken to the front end
//   19        resilience   the 15 s watchdog
//   20        main window  its events
//   21        gate         the 20 s fallback
//   22        tray         the icon
//   23        main window  the icons by theme
//   24        diagnostics  the "boot" session closed
//   25                     "fenetre principale prete"
// Areas without a step of their own are reached through the modules that use them: account authentication
// (mc-launcher/auth) and the loaders (mc-launcher/loaders) through the game's and the sign-in's modules, the
// instance upkeep (src/upkeep) through the game's, the access tables (src/context) through the application
// context that run() builds before the application.

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/runtime/clock.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/shell/notifications.hpp"
#include "platform/tray/tray.hpp"
#include "src/backend/backend_module.hpp"
#include "src/backend/heartbeat_module.hpp"
#include "src/backend/session_module.hpp"
#include "src/backend/settings.hpp"
#include "src/db/store_module.hpp"
#include "src/diagnostics/diagnostics_module.hpp"
#include "src/discord/discord_module.hpp"
#include "src/dispatch/command_bodies.hpp"
#include "src/endpoints/endpoint_module.hpp"
#include "src/front_gate/front_gate_module.hpp"
#include "src/game/game_module.hpp"
#include "src/module/module.hpp"
#include "src/program/log_module.hpp"
#include "src/program/main_window.hpp"
#include "src/program/shell_app.hpp"
#include "src/program/shutdown.hpp"
#include "src/resilience/resilience_module.hpp"
#include "src/shell/access.hpp"
#include "src/shell/config.hpp"
#include "src/signin/signin_module.hpp"
#include "src/splash/gate_module.hpp"
#include "src/tray/tray_module.hpp"
#include "src/update/update_module.hpp"

namespace app {

// What the program hands to the assembly: the build's settings, and what test programs replace.
struct AssemblyOptions {
  shell::FrontendSettings frontend;
  // Whether the access tables admit the main window's front end from an origin.
  shell::FrontendAdmission frontend_admitted;
  backend::BackendSettings backend;
  // The device key's signature of a front-token request; empty: the front gate does not start.
  backend::FrontTokenSigner front_signer;
  SigninOptions signin;
  discord::DiscordSettings discord;
  std::chrono::milliseconds watchdog_delay = resilience::kWatchdogDelay;
  std::chrono::milliseconds fallback_delay = splash::kFallbackDelay;
  // The notification area; null: the desktop's indicator.
  std::shared_ptr<platform::tray::TrayFacility> tray_facility;
  // Where launches fetch the game's files, the roaming folder and the machine's memory (test programs change them).
  GameSettings game;
  // The self-updater's and the rank checks' settings.
  UpdateOptions update;
};

class Assembly final : public Areas {
 public:
  // Makes every module, in the setup order. The session's state exists from here on.
  Assembly(ShellApp& app, AssemblyOptions options);

  // The page's command bodies of every area.
  void fill(CommandBodies& bodies);

  // The setup step. An error fails the start-up.
  std::expected<void, std::string> setup(Setup& setup);

  // A second start of the program handed over to this one (UI thread).
  void on_second_instance(const platform::shell::SecondLaunch& launch);

  // What the shutdown asks (shutdown.hpp): the exit event stops a running game; cancel() and stop() go over the
  // modules in the reverse setup order; the store's module flushes it.
  void on_exit() override;
  void cancel() override;
  void stop() override;
  void flush_store() override { store_.flush(); }

 private:
  ShellApp& app_;
  // What the Discord link commands reach: the session, the backend and the rank checks.
  discord::LinkDeps discord_link_deps();

  const AssemblyOptions options_;
  std::shared_ptr<platform::autostart::LoginStart> login_start_;
  std::shared_ptr<platform::shell::Notifier> notifier_;

  // The modules, each after those it depends on (the setup order, but for the diagnostics before the areas that
  // record into its tracer, the game before the tray that quits it and the gate before the resilience whose
  // watchdog opens it).
  SessionModule session_;
  BackendModule backend_;
  LogModule log_;
  DiscordModule discord_;
  SigninModule signin_;
  StoreModule store_;
  DiagnosticsModule diagnostics_;
  HeartbeatModule heartbeat_;
  UpdateModule update_;
  GameModule game_;
  TrayModule tray_;
  EndpointModule endpoints_;
  GateModule gate_;
  ResilienceModule resilience_;
  MainWindowModule main_window_;
  FrontGateModule front_gate_;

  // The modules in the setup order, written once: setup() starts them in it, and cancel() and stop() go over it
  // from the last to the first. Its size follows from the list, so no slot is left empty.
  auto setup_order();
};

}  // namespace app
