#pragma once
// Rich Presence: what the player is doing, shown on their Discord profile through the Discord client on this
// machine. The page drives it through nine synchronous commands; the setup step connects the client once and
// quitting clears the activity and closes the connection. No presence failure reaches the page or the log: every
// command that sets an activity answers {"success": true}, and only discord_is_connected tells the page whether
// Discord is there. A presence that failed connects again at the next command that sets an activity.
//
//     auto state = std::make_shared<app::DiscordState>(settings, clock);
//     app::discord::connect_discord_ipc(*state);                                  // the setup step
//     Json reply = app::discord::discord_set_login_activity(*state);              // {"success": true}
//     app::discord::release_presence(*state);                                     // quitting
//
// Threads: everything here runs on the UI thread (the commands, setup and quit) or, for the setup's connection,
// on a thread of the program's blocking pool; the state's three locks make them safe together. When `connected`
// and `client` are both held, `connected` is taken first; sending an activity holds `client` alone, and
// `last_activity` is never held with another lock. A call that talks to Discord waits at most the client's time-out
// (2 s) per exchange.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/json/json.hpp"
#include "core/lock/lock.hpp"
#include "core/runtime/clock.hpp"
#include "src/discord/ipc_client.hpp"

namespace app {

// The two text lines of the activity last asked for.
struct LastActivity {
  std::string details;
  std::string state;
};

// What a build settles for the presence.
struct PresenceSettings {
  std::string presence_id;                    // the Discord application of the presence (decimal digits)
  std::string invite_link;                    // the community's invite, for the button of the connected activity
  platform::discord::IpcConnector connector;  // empty: the system's (platform/discord)
  std::chrono::milliseconds io_timeout = discord::kIpcTimeout;
};

// The managed presence state (argument `state` of the discord_ commands).
struct DiscordState {
  DiscordState(PresenceSettings presence_settings, core::Clock& wall_clock);

  core::Guarded<bool> connected{false};
  core::Guarded<std::optional<discord::DiscordIpcClient>> client;
  core::Guarded<LastActivity> last_activity;

  const PresenceSettings settings;
  core::Clock& clock;
  // The run's presence start: the time of the first discord_set_activity, kept for the whole run.
  core::Guarded<std::optional<std::int64_t>> presence_start;
};

}  // namespace app

template <>
struct core::LockTypeName<app::LastActivity> {
  static std::string_view value() { return "vexil_client_lib::discord::LastActivity"; }
};

namespace app::discord {

using core::json::Json;

// (product name, "En ligne").
LastActivity default_presence();

// Connects when not connected yet (creating the client the first time); true when connected. Never fails loudly.
bool connect_discord_ipc(DiscordState& state);
// Connects when needed and sends `activity`; a failed send marks the state disconnected. Nothing is retried.
void apply_discord_activity(DiscordState& state, const Activity& activity);
void remember_last_activity(DiscordState& state, std::string details, std::string state_line);
// The quit path: when connected, clears the activity and closes the client (ignoring both outcomes), then marks
// the state disconnected. The client stays for the rest of the run.
void release_presence(DiscordState& state);

// One button sent by the page: an object whose trimmed `label` (1 to 32 characters) and trimmed `url` (https, at
// most 512 bytes) are texts; nullopt when a rule is broken.
std::optional<ActivityButton> read_activity_button(const Json& element);

// The page's commands. `payload`: the optional argument (a missing one counts as an empty object).
Json discord_set_activity(DiscordState& state, const std::optional<Json>& payload);
Json discord_update_state(DiscordState& state, const std::optional<Json>& payload);
Json discord_update_details(DiscordState& state, const std::optional<Json>& payload);
Json discord_set_login_activity(DiscordState& state);
Json discord_set_update_activity(DiscordState& state, const std::optional<Json>& payload);
Json discord_set_settings_activity(DiscordState& state);
Json discord_set_connected_activity(DiscordState& state, const std::optional<Json>& payload);
Json discord_set_disconnected_activity(DiscordState& state);
Json discord_is_connected(DiscordState& state);

}  // namespace app::discord
