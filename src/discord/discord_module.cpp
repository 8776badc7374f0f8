#include "src/discord/discord_module.hpp"

#include <utility>

#include "src/discord/presence.hpp"

namespace app {

DiscordModule::DiscordModule(discord::DiscordSettings settings) : Module("discord"), settings_(std::move(settings)) {}

std::expected<void, std::string> DiscordModule::start(Setup& setup) {
  clock_ = setup.clock != nullptr ? setup.clock : &core::real_clock();
  state_ = std::make_shared<DiscordState>(settings_.presence, *clock_);
  setup.app->states().manage(state_);
  // Off the UI thread: a Discord client that does not answer holds the connection for up to its time-out.
  tasks().spawn([state = state_]() -> core::Task<void> {
    auto connect = [state] { (void)discord::connect_discord_ipc(*state); };
    co_await core::run_blocking(std::move(connect));
  });
  return {};
}

void DiscordModule::stop() {
  Module::stop();
  if (state_) discord::release_presence(*state_);
}

void DiscordModule::release(AppHandle&) {
  if (state_) discord::release_presence(*state_);
}

void DiscordModule::add_bodies(PresenceBodies& bodies) {
  bodies.discord_is_connected = [](DiscordState& state) { return discord::discord_is_connected(state); };
  bodies.discord_set_activity = [](DiscordState& state, std::optional<core::json::Json> payload) {
    return discord::discord_set_activity(state, payload);
  };
  bodies.discord_update_state = [](DiscordState& state, std::optional<core::json::Json> payload) {
    return discord::discord_update_state(state, payload);
  };
  bodies.discord_update_details = [](DiscordState& state, std::optional<core::json::Json> payload) {
    return discord::discord_update_details(state, payload);
  };
  bodies.discord_set_login_activity = [](DiscordState& state) { return discord::discord_set_login_activity(state); };
  bodies.discord_set_update_activity = [](DiscordState& state, std::optional<core::json::Json> payload) {
    return discord::discord_set_update_activity(state, payload);
  };
  bodies.discord_set_settings_activity = [](DiscordState& state) {
    return discord::discord_set_settings_activity(state);
  };
  bodies.discord_set_connected_activity = [](DiscordState& state, std::optional<core::json::Json> payload) {
    return discord::discord_set_connected_activity(state, payload);
  };
  bodies.discord_set_disconnected_activity = [](DiscordState& state) {
    return discord::discord_set_disconnected_activity(state);
  };
}

}  // namespace app
