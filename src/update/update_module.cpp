#include "src/update/update_module.hpp"

namespace app {

UpdateModule::UpdateModule() : Module("update") {}

std::expected<void, std::string> UpdateModule::start(Setup&) { return {}; }

void UpdateModule::start_startup_update(Setup&, GateModule&) {}

void UpdateModule::add_bodies(UpdateBodies&) {}

}  // namespace app
