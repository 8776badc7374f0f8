#include "src/backend/replies.hpp"

#include "src/backend/session.hpp"

namespace app::backend {

core::json::Json ok_reply(core::json::Json value) {
  return core::json::Json{{"success", true}, {"data", std::move(value)}};
}

CommandError split_coded_text(std::string_view text) {
  const auto bar = text.find('|');
  if (bar == std::string_view::npos) return CommandError::text(std::string(text));
  return CommandError{std::string(text.substr(0, bar)), std::string(text.substr(bar + 1))};
}

std::optional<CommandError> require_session(SessionState& session) {
  const auto refusal = check_session(session);
  if (!refusal) return std::nullopt;
  return split_coded_text(*refusal);
}

std::optional<core::json::Json> require_session_reply(SessionState& session) {
  auto refusal = require_session(session);
  if (!refusal) return std::nullopt;
  return failure_reply(*refusal);
}

}  // namespace app::backend
