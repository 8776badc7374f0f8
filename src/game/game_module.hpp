#pragma once
// The game launch road's place in the program. Not built yet: there is never a launch to stop and the game
// commands answer "not available".
//
// When it is built, this module
//  - at its step (9, right after the tray's state): makes `GameProcState` (no launch, the single-launch flag
//    clear);
//  - runs each launch's supervision (the LauncherEvent channel turned into page events) as a task of its scope,
//    and keeps the launch's handle;
//  - stop_active_launch(): kills the running launch without waiting (quitting, the data cleanup before it
//    deletes, and the program's exit event call it);
//  - stop(): kills the launch, waits for its supervision and joins the launcher thread (mcl::join_launch);
//  - fills the slots of src/dispatch/commands/game.hpp, taking the store, the session, the diagnostics, the
//    account authentication and the upkeep it needs in its constructor.

#include "src/dispatch/commands/game.hpp"
#include "src/module/module.hpp"

namespace app {

class GameModule final : public Module {
 public:
  GameModule();

  std::expected<void, std::string> start(Setup& setup) override;
  // Stops the running launch, if any, without waiting for it. Any thread.
  void stop_active_launch(AppHandle& app);

  void add_bodies(GameBodies& bodies);
};

}  // namespace app
