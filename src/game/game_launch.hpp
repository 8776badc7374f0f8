#pragma once
// game_launch: the page's command that starts the game. It takes the launch slot, opens the perf session
// "launch", checks the player's account and Minecraft token, lets the server's instance configuration accept or
// refuse the launch, obtains a launch token, builds the launch options, repairs the instance folder, starts the
// launcher on its own thread with the prepared-instance hook, hands the launch's events to a game task and
// replies with the launch id before anything is downloaded. The page follows the launch through the
// "minecraft-" events (game_events.hpp).
//
// Replies: {"success": true, "data": {"launchId": "launch-<Unix ms>"}}, or {"success": false, "error": <text>}
// for a refusal (a refusal with a code also sends "minecraft-auth-error"). A failed check of the cached server pack
// archive rejects the call with its text. Every way out but success gives the slot back.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/launcher/launch_context.hpp"
#include "src/dispatch/command_error.hpp"
#include "src/dispatch/handles.hpp"
#include "src/game/game_task.hpp"
#include "src/game/launch_options.hpp"
#include "src/instance_validation/instance_validation.hpp"

namespace app::game {

inline constexpr std::string_view kLaunchInProgress = "Un lancement est deja en cours";
inline constexpr std::string_view kLauncherNotStarted = "Impossible de démarrer le lancement";

// The player the launch plays as, once the account check has passed.
struct CheckedAccount {
  mcl::LaunchAccount account;                // the Minecraft account, token fresh
  std::optional<std::string> backend_token;  // the stored backend session token, when there is one
  std::string player_uuid;                   // without dashes
  std::string player_name;
};

struct LaunchToken {
  std::string token;                 // for this launch only; never stored
  std::string launcher_instance_id;  // the installation's id in force
};

// Why no launch token was issued; `message` is the text the launch's refusal shows the player, as it stands.
struct LaunchTokenError {
  enum class Kind {
    NoSession,  // no backend session token is stored: nothing was sent
    Refused,    // the request failed (the backend's or the transport's own message follows the fixed words)
    NoToken,    // the reply carries no token
  };
  Kind kind = Kind::Refused;
  std::string message;

  bool operator==(const LaunchTokenError&) const = default;
};

// What the road reaches beyond its arguments; the game module owns them for the whole run.
struct GameLaunchDeps {
  std::shared_ptr<GameProcState> slot;
  std::shared_ptr<LaunchPerf> perf;
  std::function<void(bool running)> set_game_running;
  // The launch account check (the stored account, the player session, the token's freshness).
  std::function<core::Task<std::expected<CheckedAccount, CommandError>>(StoreState& store)> check_account;
  // GET of the server's instance configuration.
  instance_validation::ConfigFetch fetch_config;
  // The launch token from the backend.
  std::function<core::Task<std::expected<LaunchToken, LaunchTokenError>>(StoreState& store)> request_launch_token;
  LaunchSystem system;
  // The application data folder.
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_folder;
  // Where the launcher fetches the game's files (the public services; tests: a loopback mirror).
  mcl::LaunchSettings launch_settings;
  // Runs the game task in the module's scope; false when the scope takes no more tasks.
  std::function<bool(GameTaskContext context)> spawn_game_task;
  // The module keeps the launcher thread of every launch, to stop and join it at shutdown.
  std::function<void(const mcl::LaunchHandle& handle)> keep_launch;
  core::Clock* clock = &core::real_clock();
};

// "launch-" + the Unix time in milliseconds ("launch-0" before 1970).
std::string make_launch_id(const core::Clock& clock);

core::Task<std::expected<core::json::Json, CommandError>> game_launch(std::shared_ptr<AppHandle> app,
                                                                       StoreState& store, core::json::Json payload,
                                                                       const GameLaunchDeps& deps);

}  // namespace app::game
