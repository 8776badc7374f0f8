#include "src/diagnostics/diagnostics_module.hpp"

namespace app {

DiagnosticsModule::DiagnosticsModule(StoreModule& store) : Module("diagnostics"), store_(store) {}

std::expected<void, std::string> DiagnosticsModule::start(Setup&) { return {}; }

void DiagnosticsModule::close_boot_session() {}

void DiagnosticsModule::add_bodies(DiagnosticsBodies&) {}

}  // namespace app
