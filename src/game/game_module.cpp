#include "src/game/game_module.hpp"

namespace app {

GameModule::GameModule() : Module("game") {}

std::expected<void, std::string> GameModule::start(Setup&) { return {}; }

void GameModule::stop_active_launch(AppHandle&) {}

void GameModule::add_bodies(GameBodies&) {}

}  // namespace app
