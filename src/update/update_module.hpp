#pragma once
// The place in the program of self-update and server ranks. Not built yet: its two steps do nothing and its
// commands answer "not available".
//
// When it is built, this module
//  - at its step (7 and 8, after the heartbeat): makes `UpdateState` (no pending update, no downloaded bytes),
//    manages it for the update_ commands' `state` argument, and starts the hourly update check as a task of its
//    scope (a sleep of one hour raced against the scope's token, then the check);
//  - start_startup_update() (16, right after the start-up gate is decided): starts the start-up update task in
//    its scope (the check with its 8 s limit, then download and install when an update is there) which, however it
//    ends, marks the gate's update step done (splash::mark_splash_update_done with the gate's state);
//  - fills the slots of src/dispatch/commands/updates.hpp, taking the store and the session module in its
//    constructor.

#include "src/dispatch/commands/updates.hpp"
#include "src/module/module.hpp"
#include "src/splash/gate_module.hpp"

namespace app {

class UpdateModule final : public Module {
 public:
  UpdateModule();

  std::expected<void, std::string> start(Setup& setup) override;
  // Step 16.
  void start_startup_update(Setup& setup, GateModule& gate);

  void add_bodies(UpdateBodies& bodies);
};

}  // namespace app
