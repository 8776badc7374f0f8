#pragma once
// The player session of the running launcher: which Minecraft player it has verified. It lives only in memory,
// empty at every start: a pending player (signed in with Microsoft, not yet confirmed by the page) and an active
// one (confirmed, or found valid by the session restore). Uuids are kept normalised (normalize_uuid), so a uuid
// written with dashes and capitals names the same player as the same uuid in lower case without dashes.
//
//     app::backend::set_pending_session(session, uuid);          // after a Microsoft sign-in
//     if (app::backend::promote_pending_session(session, uuid)) ...   // the page confirmed it
//     if (!app::backend::session_allows(session, uuid)) return std::unexpected(app::session_required());
//
// Every operation takes the session's one lock (lock_or_recover) only to copy or replace the two slots.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/lock/lock.hpp"
#include "src/dispatch/handles.hpp"

namespace app {

// The two slots of the session.
struct SessionSlots {
  std::optional<std::string> pending;  // signed in with Microsoft, not yet confirmed
  std::optional<std::string> active;   // the verified player
};

// The managed session state (argument `session` / `connexion` of the commands).
struct SessionState {
  core::Guarded<SessionSlots> slots;
};

}  // namespace app

template <>
struct core::LockTypeName<app::SessionSlots> {
  static std::string_view value() { return "vexil_client_lib::session::Etat"; }
};

namespace app::backend {

// Every "-" removed and the ASCII letters A to Z in lower case; every other character kept. Any text normalises.
std::string normalize_uuid(std::string_view uuid);

// pending := the normalised uuid (active unchanged).
void set_pending_session(SessionState& session, std::string_view uuid);
// When the pending player is this uuid: it becomes the active one (pending cleared) and the result is true;
// otherwise nothing changes and the result is false.
bool promote_pending_session(SessionState& session, std::string_view uuid);
// active := the normalised uuid (pending unchanged).
void set_active_session(SessionState& session, std::string_view uuid);
// Both slots emptied.
void clear_session(SessionState& session);
// Whether a player is active and, when a uuid is given, it is that player (the commands that act for the player
// refuse with session_required() otherwise).
[[nodiscard]] bool session_allows(SessionState& session, std::optional<std::string_view> uuid = std::nullopt);

// Body of `session_end`: clears the session; with the payload {"reason": "logout"} also signs every stored account
// out, empties the auth data and saves the store (a failed save is logged by the store). Always {"success": true}.
core::json::Json session_end(StoreState& store, SessionState& session, const std::optional<core::json::Json>& payload);

}  // namespace app::backend
