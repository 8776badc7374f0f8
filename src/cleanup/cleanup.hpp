#pragma once
// cleanup_data: a signed-in player wipes the launcher's local game data (the two game data folders under the
// roaming data folder and the launcher's cache folder) and the list of stored accounts. Settings, auth data,
// configuration values and the account id counter stay.
//
// On Linux a running program's files can be deleted under it, so the running launch is stopped first (its
// preparation aborted, its game killed) and nothing is deleted before every launcher thread has ended; without
// that the game or the preparation would go on writing into the folders being deleted. The command runs on the
// runtime, so this bounded wait never holds the window; past it the command fails and deletes nothing.
//
//     app::CleanupDeps deps;
//     deps.require_session = [&session](app::AppHandle&) { return session.require_session(); };
//     deps.stop_launches = [&game](app::AppHandle&) { return game.stop_launches_and_wait(); };
//     app::add_cleanup_bodies(bodies, std::move(deps));

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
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
  // Stops the running launch, if any, and waits until no launcher thread runs; false when one still ran at the
  // end of its bounded wait. Empty: nothing to stop.
  std::function<core::Task<bool>(AppHandle&)> stop_launches;
  // The user's roaming application-data folder itself. Empty: platform::xdg::data_home ($XDG_DATA_HOME).
  std::function<std::expected<std::filesystem::path, std::string>()> roaming_folder;
  // The application data folder. Empty: the folder that holds the store file.
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_folder;
};

// The reply when a launch did not stop in time.
inline constexpr std::string_view kLaunchStillRunning =
    "Le lancement en cours ne s'est pas arrete a temps : aucune donnee n'a ete supprimee";

core::Task<core::json::Json> cleanup_data(AppHandle& app, StoreState& store, std::shared_ptr<const CleanupDeps> deps);

void add_cleanup_bodies(CleanupBodies& bodies, CleanupDeps deps = {});

}  // namespace app
