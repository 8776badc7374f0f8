#pragma once
// The place in the program of diagnostics: the perf tracer, perf reports with their upload, and system
// information.
//
// The tracer exists from the module's construction, so areas made after this module can keep it (tracer()); it
// records from step 10 on:
//  - start() (steps 10 and 11): reads "perf_deep_mode" under the store's lock (deep mode when it is exactly
//    "true"), gives the tracer the application as its event sink, opens the perf session "boot" with
//    {"appVersion": <version>}, then manages the tracer for the perf commands' `tracer` argument;
//  - close_boot_session() (step 24, the setup's last before its final line): ends "boot" with
//    {"windowReady": true}.
// The commands' long waits (the report upload, the processor load's measuring window) end with the module's
// token, so the shutdown's first pass ends them.

#include <memory>
#include <optional>
#include <string>

#include "src/backend/backend.hpp"
#include "src/db/store_module.hpp"
#include "src/diagnostics/diagnostics_commands.hpp"
#include "src/diagnostics/perf.hpp"
#include "src/dispatch/commands/diagnostics.hpp"
#include "src/module/module.hpp"

namespace app {

class DiagnosticsModule final : public Module {
 public:
  // `upload` sends perf reports to the backend (backend_perf_upload); empty: perf_submit_report is not available.
  explicit DiagnosticsModule(StoreModule& store, PerfUpload upload = {});

  std::expected<void, std::string> start(Setup& setup) override;
  // Step 24.
  void close_boot_session();

  // The one tracer of the process. Take it with lock_or_recover around each call into it.
  TracerState& tracer() { return *tracer_; }
  const std::shared_ptr<TracerState>& shared_tracer() const { return tracer_; }

  void add_bodies(DiagnosticsBodies& bodies);

 private:
  StoreModule& store_;
  PerfUpload upload_;
  std::shared_ptr<TracerState> tracer_;
  std::optional<std::string> boot_session_;
  // What the bodies learn at start(): the data folder and the clock.
  struct Started {
    std::optional<std::filesystem::path> data_dir;
    core::Clock* clock = nullptr;
  };
  std::shared_ptr<core::Guarded<Started>> started_;
};

// Perf reports sent through the backend connection: POST kPerfReportPath with the token as bearer token; a failure
// gives the BackendError's message alone.
PerfUpload backend_perf_upload(backend::BackendConnection& connection);

// The tracer's sink for a running application: each event goes to every window through the application's emit,
// which serialises the payload and, off the UI thread, queues it there; it never waits. Keeps the application
// weakly (the tracer is one of its managed states).
perf::PerfEventSink application_event_sink(std::weak_ptr<AppHandle> app);

}  // namespace app
