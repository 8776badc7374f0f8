/*
 * Builds the shared replies; both guards rest on session_allows called without a uuid, one
 * returning the error itself and the other the same error turned into a JSON reply.
 */
#include "src/backend/replies.hpp"

#include "src/backend/session.hpp"

namespace app::backend {

core::json::Json ok_reply(core::json::Json value) {
  return core::json::Json{{"success", true}, {"data", std::move(value)}};
}

std::optional<CommandError> require_session(SessionState& session) {
  if (session_allows(session)) return std::nullopt;
  return session_required();
}

std::optional<core::json::Json> require_session_reply(SessionState& session) {
  auto refusal = require_session(session);
  if (!refusal) return std::nullopt;
  return failure_reply(*refusal);
}

}  // namespace app::backend
