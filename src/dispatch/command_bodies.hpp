#pragma once
// The protocol table: the page's 104 commands, gathered from the parts of its areas (src/dispatch/commands/), and
// the bodies of a whole build, one struct of slots per area. The dispatcher and the program's assembly include
// this file; an area includes only its own part, so a body added in one area rebuilds that area, the dispatcher
// and the assembly, and nothing of the others.
//
// A slot left empty makes its command answer with the "not available" rejection (after its arguments have been
// taken, so argument failures look the same either way).
//
//     app::CommandBodies bodies;
//     app::add_window_bodies(bodies.window);   // each area fills its own struct
//     app::Dispatcher dispatcher(bodies);

#include "src/dispatch/commands/app.hpp"
#include "src/dispatch/commands/cleanup.hpp"
#include "src/dispatch/commands/diagnostics.hpp"
#include "src/dispatch/commands/game.hpp"
#include "src/dispatch/commands/gate.hpp"
#include "src/dispatch/commands/presence.hpp"
#include "src/dispatch/commands/session.hpp"
#include "src/dispatch/commands/signin.hpp"
#include "src/dispatch/commands/startup.hpp"
#include "src/dispatch/commands/store.hpp"
#include "src/dispatch/commands/tray.hpp"
#include "src/dispatch/commands/updates.hpp"
#include "src/dispatch/commands/window.hpp"

// Every row of the table: X(area, name, mode, reply kind, arguments...). `minimize_to_tray` is not listed: it is
// dispatched to the `hide_to_tray` wrapper and body.
#define APP_COMMAND_LIST(X) \
  APP_APP_COMMANDS(X)       \
  APP_CLEANUP_COMMANDS(X)   \
  APP_GATE_COMMANDS(X)      \
  APP_STARTUP_COMMANDS(X)   \
  APP_TRAY_COMMANDS(X)      \
  APP_WINDOW_COMMANDS(X)    \
  APP_STORE_COMMANDS(X)     \
  APP_GAME_COMMANDS(X)      \
  APP_SESSION_COMMANDS(X)   \
  APP_SIGNIN_COMMANDS(X)    \
  APP_PRESENCE_COMMANDS(X)  \
  APP_UPDATE_COMMANDS(X)    \
  APP_DIAGNOSTICS_COMMANDS(X)

namespace app {

// The bodies of a build, by area.
struct CommandBodies {
  // the application shell
  AppBodies app;
  CleanupBodies cleanup;
  GateBodies gate;
  StartupBodies startup;
  TrayBodies tray;
  WindowBodies window;
  // the other areas
  StoreBodies store;
  GameBodies game;
  SessionBodies session;
  SigninBodies signin;
  PresenceBodies presence;
  UpdateBodies updates;
  DiagnosticsBodies diagnostics;
};

}  // namespace app
