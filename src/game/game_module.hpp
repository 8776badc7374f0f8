#pragma once
// The game launch road's place in the program:
//  - `GameProcState` (no launch, the slot free) is made with the module; its step (9, right after the tray's state)
//    takes the running application for the launches;
//  - each launch's supervision (the game task) runs as a task of its scope;
//  - stop_active_launch(): kills the running game without waiting (quitting and the program's exit event call
//    it); stop_launches_and_wait(): stops the running launch, preparation included, and waits, for a bounded
//    time, until no launcher thread runs (the data cleanup calls it before it deletes anything);
//  - it keeps a small join-only copy of each launch's handle and joins the launcher thread as soon as the
//    launch has ended; cancel() stops every launch still running (abort and kill), stop() waits for their
//    supervision and joins the threads left;
//  - fills the slots of src/dispatch/commands/game.hpp: game_launch and game_check_installed.

#include <chrono>
#include <memory>
#include <vector>

#include "core/lock/lock.hpp"
#include "core/runtime/clock.hpp"
#include "mc-launcher/auth/client.hpp"
#include "mc-launcher/launcher/launch_context.hpp"
#include "src/backend/backend_module.hpp"
#include "src/backend/heartbeat_module.hpp"
#include "src/backend/session_module.hpp"
#include "src/diagnostics/diagnostics_module.hpp"
#include "src/dispatch/commands/game.hpp"
#include "src/game/game_launch.hpp"
#include "src/game/launch_options.hpp"
#include "src/game/launch_slot.hpp"
#include "src/module/module.hpp"

namespace app {

// What the program may change of a launch (test programs point the preparation at a loopback mirror).
struct GameSettings {
  mcl::LaunchSettings launch;  // the public services' addresses and the target platform by default
  game::LaunchSystem system;   // the roaming folder and the machine's memory
  mcl::AuthOptions auth;       // the account services that renew a Minecraft token
  // How long stop_launches_and_wait waits for the launcher threads, on `clock`.
  std::chrono::milliseconds stop_wait{15000};
  core::Clock* clock = &core::real_clock();
};

class GameModule final : public Module {
 public:
  GameModule(SessionModule& session, BackendModule& backend, HeartbeatModule& heartbeat, DiagnosticsModule& diagnostics,
             GameSettings settings = {});

  // Step 9.
  std::expected<void, std::string> start(Setup& setup) override;
  // Stops the running launch, if any, without waiting for it. Any thread.
  void stop_active_launch(AppHandle& app);
  // Kills the running game and aborts its preparation, then waits until every launcher thread has ended, for at
  // most the settings' `stop_wait`: false when one still runs then.
  core::Task<bool> stop_launches_and_wait();
  // Shutdown: every launch started is stopped (preparation aborted, game killed).
  void cancel() override;
  // Waits for the supervision, then joins the launcher threads.
  void stop() override;

  GameProcState& state() { return *slot_; }

  void add_bodies(GameBodies& bodies);

 private:
  game::GameLaunchDeps launch_deps();
  // Keeps a join-only copy of a started launch, and joins its thread once it has ended.
  void keep_launch(const mcl::LaunchHandle& handle);
  core::Task<void> join_when_ended(std::shared_ptr<mcl::LaunchThread> thread, core::CancellationToken ended);

  SessionModule& session_;
  BackendModule& backend_;
  HeartbeatModule& heartbeat_;
  const GameSettings settings_;
  std::shared_ptr<GameProcState> slot_ = std::make_shared<GameProcState>();
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<game::LaunchPerf> perf_;
  std::unique_ptr<game::GameLaunchDeps> deps_;
  // Join-only copies of the handles of the launches started (tokens and thread, no event sender).
  core::Guarded<std::vector<mcl::LaunchHandle>> launches_;
};

}  // namespace app
