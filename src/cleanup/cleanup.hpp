#pragma once
// cleanup_data: a signed-in player wipes the launcher's local game data (the two game data folders under the
// roaming data folder and the launcher's cache folder) and the list of stored accounts. Settings, auth data,
// configuration values and the account id counter stay.
//
// On Linux a running program's files can be deleted under it, so a running game is stopped first, as quitting
// does; without that the game would go on with its files gone and could write some of them back.
//
//     app::CleanupDeps deps;
//     deps.require_session = [&session](app::AppHandle&) { return session.require_session(); };
//     deps.stop_active_launch = [](app::AppHandle& a) { game::quit_active_launch(a); };
//     app::add_cleanup_bodies(bodies, std::move(deps));

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "src/dispatch/command_error.hpp"
#include "src/dispatch/commands/cleanup.hpp"
#include "src/dispatch/handles.hpp"

namespace app {

// The targets below the roaming data folder, in order, then the cache folder below the application data folder.
inline constexpr std::string_view kHiddenGameDataFolder = ".AmbervaleMC Launcher";
inline constexpr std::string_view kGameDataFolder = "AmbervaleMC Launcher";
inline constexpr std::string_view kCacheFolder = "cache";

struct CleanupDeps {
  // Nullopt while a Microsoft session is active; otherwise the command's failure (its reply gains
  // "deletedPaths": []). Empty: no session is ever active, and the failure is session_required().
  std::function<std::optional<CommandError>(AppHandle&)> require_session;
  // Stops the running game launch, if any (the launch engine's quit_active_launch). Empty: nothing to stop.
  std::function<void(AppHandle&)> stop_active_launch;
  // The user's roaming application-data folder itself. Empty: platform::xdg::data_home ($XDG_DATA_HOME).
  std::function<std::expected<std::filesystem::path, std::string>()> roaming_folder;
  // The application data folder. Empty: the folder that holds the store file.
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_folder;
};

core::json::Json cleanup_data(AppHandle& app, StoreState& store, const CleanupDeps& deps);

void add_cleanup_bodies(CleanupBodies& bodies, CleanupDeps deps = {});

}  // namespace app
