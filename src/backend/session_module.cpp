#include "src/backend/session_module.hpp"

#include "src/backend/replies.hpp"

namespace app {

SessionModule::SessionModule(ManagedStates& states) : Module("session"), state_(std::make_shared<SessionState>()) {
  states.manage(state_);
}

std::expected<void, std::string> SessionModule::start(Setup&) { return {}; }

std::optional<CommandError> SessionModule::require_session() const { return backend::require_session(*state_); }

void SessionModule::add_bodies(SessionBodies& bodies) {
  bodies.session_end = [](StoreState& store, SessionState& session, std::optional<core::json::Json> payload) {
    return backend::session_end(store, session, payload);
  };
}

}  // namespace app
