/*
 * Ties the presence state and the link commands to the module's life. start() creates the state
 * and connects in the background; add_bodies() installs the handlers the commands call. The
 * presence handlers capture nothing and work on the state they are handed, while the link handlers
 * capture the module and must not outlive it. stop() and release() both release the presence,
 * provided start() has made a state.
 */
#include "src/discord/discord_module.hpp"

#include <utility>

#include "src/discord/presence.hpp"

namespace app {

namespace {

// Gives a reply that has no failure branch the result type its slot expects: the JSON becomes the
// success value. The task is taken by value so that it lives in this coroutine until awaited.
core::Task<std::expected<core::json::Json, CommandError>> as_result(core::Task<core::json::Json> reply) {
  co_return co_await std::move(reply);
}

}  // namespace

DiscordModule::DiscordModule(discord::DiscordSettings settings, discord::LinkDeps link)
    : Module("discord"), settings_(std::move(settings)), link_(std::move(link)) {}

std::expected<void, std::string> DiscordModule::start(Setup& setup) {
  // Kept as a bare pointer for discord_link, so the clock must outlive the module's use of it.
  clock_ = &setup.clock.get();
  state_ = std::make_shared<DiscordState>(settings_.presence, *clock_);
  setup.app->states().manage(state_);
  // Off the UI thread: a Discord client that does not answer holds the connection for up to its time-out.
  tasks().spawn([state = state_]() -> core::Task<void> {
    // This copy of the shared pointer keeps the state alive while the blocking call runs, whatever
    // happens to the module's own.
    auto connect = [state] { (void)discord::connect_discord_ipc(*state); };
    co_await core::run_blocking(std::move(connect));
  });
  return {};
}

void DiscordModule::stop() {
  // Must come before the release: a connect task still running could otherwise open a connection
  // after it was released.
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

  // The link commands: their waits race the module's token, which the shutdown cancels first.
  bodies.discord_link = [this](StoreState& store, SessionState&) {
    // Looked up when the command runs, not when the body is installed, so add_bodies() may come
    // before start(); until then the real clock serves.
    core::Clock& clock = clock_ != nullptr ? *clock_ : core::real_clock();
    return as_result(discord::discord_link(store, link_, settings_.link, clock, tasks().token()));
  };
  bodies.discord_unlink = [this](StoreState& store, SessionState&) {
    return discord::discord_unlink(store, link_, tasks().token());
  };
  bodies.discord_get_status = [this](StoreState& store, SessionState&) {
    return discord::discord_get_status(store, link_, tasks().token());
  };
  bodies.discord_resync = [this](StoreState& store, SessionState&) {
    return discord::discord_resync(store, link_, tasks().token());
  };
}

}  // namespace app
