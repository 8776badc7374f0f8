#pragma once
// game_check_installed: whether the instance the page shows is installed on this machine. Only the disk is looked
// at: the game data folder's client jar of the instance's Minecraft version and the folders its mod loader leaves
// in the instance folder. The one thing written is the marker of a complete installation not yet bound to the
// instance's identifier, so that a folder installed by an earlier launch is claimed by its instance.
//
// Replies: {"success": true, "installed": <bool>}; on a failure {"success": false, "error": <text>,
// "isInstalled": false} (with "code" for the session's refusal).

#include <functional>
#include <optional>

#include "core/json/json.hpp"
#include "src/dispatch/command_error.hpp"
#include "src/game/launch_options.hpp"

namespace app::game {

inline constexpr std::string_view kDefaultCheckedVersion = "1.21.2";

// `require_session`: nullopt while a player is signed in, else the refusal.
core::json::Json game_check_installed(const core::json::Json& payload,
                                      const std::function<std::optional<CommandError>()>& require_session,
                                      const LaunchSystem& system = {});

}  // namespace app::game
