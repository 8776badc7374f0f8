#pragma once
// The launch token: every launch carries one, issued by the community backend for this launcher installation
// and handed to the game only as Java system properties. Without a token there is no launch.
//
// Failures (a LaunchTokenError): NoSession "Non authentifie : impossible de demander un token de lancement" (no
// backend session token; nothing sent), Refused "Emission du token refusee: <message>" (the request failed), NoToken
// "Reponse backend sans token".

#include <expected>
#include <string>
#include <string_view>

#include "core/runtime/runtime.hpp"
#include "src/backend/backend.hpp"
#include "src/game/game_launch.hpp"

namespace app::game {

inline constexpr std::string_view kLaunchSessionPath = "/api/launcher/session";

// POST kLaunchSessionPath {"instance_id", "launcher_version"} with the stored backend token; the reply's
// "instance_id", when a non-empty string, becomes the installation's id, which is stored after every success.
core::Task<std::expected<LaunchToken, LaunchTokenError>> request_launch_token(StoreState& store,
                                                                              backend::BackendConnection& backend,
                                                                              std::string launcher_version);

}  // namespace app::game
