#include "src/discord/discord_module.hpp"

namespace app {

DiscordModule::DiscordModule() : Module("discord") {}

std::expected<void, std::string> DiscordModule::start(Setup&) { return {}; }

void DiscordModule::release(AppHandle&) {}

void DiscordModule::add_bodies(PresenceBodies&) {}

}  // namespace app
