/*
 * Runs one Heartbeat as a task of the module: start spawns its loop, and a change of the game
 * flag, which the heartbeat holds by reference, spawns one extra send beside that loop.
 */
#include "src/backend/heartbeat_module.hpp"

#include <spdlog/spdlog.h>

namespace app {

HeartbeatModule::HeartbeatModule(BackendModule& backend, StoreModule& store, backend::HeartbeatTiming timing,
                                 std::function<double()> random)
    : Module("heartbeat"), backend_(backend), store_(store), timing_(timing), random_(std::move(random)) {}

std::expected<void, std::string> HeartbeatModule::start(Setup& setup) {
  heartbeat_ = std::make_unique<backend::Heartbeat>(backend_.connection(), store_.shared_state(),
                                                    setup.app->version(), game_running_, setup.clock.get(), random_,
                                                    timing_);
  tasks().spawn([beat = heartbeat_.get(), token = tasks().token()] { return beat->loop(token); });
  return {};
}

void HeartbeatModule::set_game_running(bool running) {
  // The exchange stores and compares in one atomic step, so two threads reporting the same state
  // cause one log line and one beat.
  if (game_running_.exchange(running) == running) return;
  spdlog::info("[heartbeat] jeu en cours: {}", running ? "true" : "false");
  if (heartbeat_) tasks().spawn([beat = heartbeat_.get(), token = tasks().token()] { return beat->send(token); });
}

}  // namespace app
