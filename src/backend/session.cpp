/*
 * Keeps the pending and the active player in two slots behind one lock and compares uuids only in
 * normalised form. A matching confirmation moves pending to active, and session_end empties both
 * slots before it touches the store. The session's lock and the store's are taken one after the
 * other here, never nested.
 */
#include "src/backend/session.hpp"

#include "src/store/operations.hpp"

namespace app::backend {

std::string normalize_uuid(std::string_view uuid) {
  std::string out;
  out.reserve(uuid.size());
  for (char c : uuid) {
    if (c == '-') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

void set_pending_session(SessionState& session, std::string_view uuid) {
  std::string normalised = normalize_uuid(uuid);
  auto slots = core::lock_or_recover(session.slots);
  slots->pending = std::move(normalised);
}

bool promote_pending_session(SessionState& session, std::string_view uuid) {
  std::string normalised = normalize_uuid(uuid);
  auto slots = core::lock_or_recover(session.slots);
  // The comparison and the move share one hold of the lock, so no other call can replace pending
  // in between.
  if (!slots->pending || *slots->pending != normalised) return false;
  slots->pending.reset();
  slots->active = std::move(normalised);
  return true;
}

void set_active_session(SessionState& session, std::string_view uuid) {
  std::string normalised = normalize_uuid(uuid);
  auto slots = core::lock_or_recover(session.slots);
  slots->active = std::move(normalised);
}

void clear_session(SessionState& session) {
  auto slots = core::lock_or_recover(session.slots);
  slots->pending.reset();
  slots->active.reset();
}

bool session_allows(SessionState& session, std::optional<std::string_view> uuid) {
  // The guard is a temporary that ends with this statement: the comparison below works on a copy,
  // without the lock.
  const std::optional<std::string> active = core::lock_or_recover(session.slots)->active;
  if (!active) return false;
  return !uuid || normalize_uuid(*uuid) == *active;
}

core::json::Json session_end(StoreState& store, SessionState& session, const std::optional<core::json::Json>& payload) {
  clear_session(session);
  // A payload that is missing, is not an object or has a reason that is not a string counts as no
  // logout, and the store stays untouched.
  const bool logout = payload && payload->is_object() && payload->contains("reason") &&
                      (*payload)["reason"].is_string() && (*payload)["reason"].get<std::string>() == "logout";
  if (logout) {
    auto guard = core::lock_or_recover(store);
    store::sign_out_all_accounts(*guard);
    guard->data.authData.clear();
    store::store_save(*guard);  // a failure is logged there; the session has ended all the same
  }
  return core::json::Json{{"success", true}};
}

}  // namespace app::backend
