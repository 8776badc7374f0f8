#pragma once
// The heartbeat's place in the program: at its step (6, right after the store) it starts the heartbeat loop as a
// task of its scope, for as long as the program runs; set_game_running() is how the game's supervision reports
// every start and end of the game.

#include <atomic>
#include <functional>
#include <memory>

#include "src/backend/backend_module.hpp"
#include "src/backend/heartbeat.hpp"
#include "src/db/store_module.hpp"
#include "src/module/module.hpp"

namespace app {

class HeartbeatModule final : public Module {
 public:
  // `random`: the interval's uniform numbers in [0, 1); empty: a generator seeded by the platform.
  HeartbeatModule(BackendModule& backend, StoreModule& store, backend::HeartbeatTiming timing = {},
                  std::function<double()> random = {});

  std::expected<void, std::string> start(Setup& setup) override;

  // Sets the game-running flag; at a change, logs "[heartbeat] jeu en cours: <true|false>" and sends one heartbeat
  // at once (not awaited). Any thread, from the setup step on; returns at once.
  void set_game_running(bool running);
  bool game_running() const { return game_running_.load(); }

 private:
  BackendModule& backend_;
  StoreModule& store_;
  const backend::HeartbeatTiming timing_;
  std::function<double()> random_;
  std::atomic<bool> game_running_{false};
  std::unique_ptr<backend::Heartbeat> heartbeat_;
};

}  // namespace app
