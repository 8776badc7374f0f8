#pragma once
// The place in the program of diagnostics: the perf tracer, perf reports with their upload, and system
// information. Not built yet: its steps do nothing and its commands answer "not available".
//
// When it is built, this module
//  - at its step (10 and 11, after the game's state): reads "perf_deep_mode" under the store lock (deep mode when
//    it is exactly "true"), makes the `Tracer` with the application as its event sink, opens the perf session
//    "boot" with {"appVersion": <version>}, then manages the tracer for the perf_ commands' `tracer` argument;
//  - close_boot_session() (24, the setup's last step before its final line): closes "boot" with
//    {"windowReady": true};
//  - runs report uploads as tasks of its scope;
//  - fills the slots of src/dispatch/commands/diagnostics.hpp.

#include "src/db/store_module.hpp"
#include "src/dispatch/commands/diagnostics.hpp"
#include "src/module/module.hpp"

namespace app {

class DiagnosticsModule final : public Module {
 public:
  explicit DiagnosticsModule(StoreModule& store);

  std::expected<void, std::string> start(Setup& setup) override;
  // Step 24.
  void close_boot_session();

  void add_bodies(DiagnosticsBodies& bodies);

 private:
  StoreModule& store_;
};

}  // namespace app
