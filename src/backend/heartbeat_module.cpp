#include "src/backend/heartbeat_module.hpp"

namespace app {

HeartbeatModule::HeartbeatModule() : Module("heartbeat") {}

std::expected<void, std::string> HeartbeatModule::start(Setup&) { return {}; }

}  // namespace app
