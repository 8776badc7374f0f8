#pragma once
// The local store's place in the program: the store loaded once at its step and owned for the whole run, and the
// bodies of the db_ commands. The one owner of the store: other areas get the store from here (their
// constructors take this module), the page's commands through their `store` argument.

#include <memory>

#include "src/dispatch/commands/store.hpp"
#include "src/module/module.hpp"

namespace app {

class StoreModule final : public Module {
 public:
  StoreModule();

  // Step 5: reads "ambervale.json" in the application data folder (the bare name, in the working folder, when the
  // folder does not resolve) and manages the store for the commands' `store` argument.
  std::expected<void, std::string> start(Setup& setup) override;

  // The store, from its step on (checked in builds with LAUNCHER_DCHECK).
  StoreState& state();
  const std::shared_ptr<StoreState>& shared_state();

  // The shutdown's "flush the store": returns once no save is in progress. Every change reaches the disk before
  // its operation returns (the atomic replace syncs the folder), so once the calls and the tasks have ended
  // nothing is left to write. Does nothing before the store's step.
  void flush();

  // The db_ commands: their store work runs on the blocking pool.
  void add_bodies(StoreBodies& bodies);

 private:
  std::shared_ptr<StoreState> state_;
};

}  // namespace app
