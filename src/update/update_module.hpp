#pragma once
// Self-update and server ranks: their place in the program.
//
// This module
//  - at its step (7 and 8, after the heartbeat): makes `UpdateState` (no pending update, no downloaded bytes),
//    manages it for the update_ commands' `state` argument, and starts the hourly update check as a task of its
//    scope (a sleep of one hour raced against the scope's token, then the check);
//  - start_startup_update() (16, right after the start-up gate is decided): starts the start-up update task in
//    its scope (the check with its 8 s limit, then download and install when an update is there) which, unless
//    the install starts the program again, marks the gate's update step done;
//  - fills the slots of src/dispatch/commands/updates.hpp. The long waits of the commands race the scope's token.

#include <chrono>
#include <memory>

#include "src/backend/backend_module.hpp"
#include "src/dispatch/commands/updates.hpp"
#include "src/module/module.hpp"
#include "src/splash/gate_module.hpp"
#include "src/update/ranks.hpp"
#include "src/update/update_tasks.hpp"
#include "src/update/updates.hpp"

namespace app {

// What the program hands to the module: this build's settings, or what a test program sets instead.
struct UpdateOptions {
  // The updater's settings are the application context's: the program puts them here once the context is built.
  update::UpdaterConfig updater;
  ranks::RankSettings ranks = ranks::build_rank_settings();
  std::chrono::milliseconds startup_deadline = update::kStartupCheckDeadline;
  std::chrono::milliseconds hourly_pause = update::kHourlyPause;
};

class UpdateModule final : public Module {
 public:
  // The rank lookup asks the backend through `backend`'s connection.
  UpdateModule(BackendModule& backend, UpdateOptions options = {});

  // Steps 7 and 8.
  std::expected<void, std::string> start(Setup& setup) override;
  // Step 16.
  void start_startup_update(Setup& setup, GateModule& gate);

  void add_bodies(UpdateBodies& bodies);

  // The state, from the step on.
  const std::shared_ptr<UpdateState>& state() const { return state_; }
  // The rank checks, with their short client (the Discord roles' step uses them too).
  ranks::RankChecker& rank_checker() { return rank_checker_; }

 private:
  BackendModule& backend_;
  const UpdateOptions options_;
  const std::shared_ptr<const update::UpdaterConfig> updater_;
  std::shared_ptr<UpdateState> state_;
  ranks::RankChecker rank_checker_;
};

}  // namespace app
