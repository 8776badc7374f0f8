#pragma once
// The reply shapes the commands share: the success reply with data, and the session guard of the commands that act
// for the player.
//
//     if (auto refusal = app::backend::require_session_reply(session)) return *refusal;
//     return app::backend::ok_reply(result);

#include <optional>
#include <string_view>

#include "core/json/json.hpp"
#include "src/dispatch/command_error.hpp"
#include "src/dispatch/handles.hpp"

namespace app::backend {

// {"success": true, "data": value}.
core::json::Json ok_reply(core::json::Json value);

// Nullopt while a player is active (whichever player); otherwise the failure of a command that needs a session.
std::optional<CommandError> require_session(SessionState& session);
// The same as the reply object {"success": false, "error": ..., "code": "SESSION_REQUIRED"}.
std::optional<core::json::Json> require_session_reply(SessionState& session);

}  // namespace app::backend
