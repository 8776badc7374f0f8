#include "src/backend/session_module.hpp"

namespace app {

SessionModule::SessionModule(ManagedStates&) : Module("session") {}

std::expected<void, std::string> SessionModule::start(Setup&) { return {}; }

std::optional<CommandError> SessionModule::require_session() const { return session_required(); }

std::int64_t SessionModule::front_access_expiry() const { return 0; }

void SessionModule::add_bodies(SessionBodies&) {}

}  // namespace app
