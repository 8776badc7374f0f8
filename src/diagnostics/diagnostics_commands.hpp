#pragma once
// The page's diagnostics commands: the perf tracer's (deep mode, the page's own errors, the sessions), the perf
// reports' (one session, every session with the log tail, the upload) and the machine's (facts, processor load,
// the window's theme).
//
// The perf commands answer {"success": true, "data": ...} or {"success": false, "error": text}, never with a
// code; the system commands answer the bare value and never fail. Each command holds the tracer's lock only for
// its one call into the tracer, and the store's (never both) only to read or write one value.
//
//     app::DiagnosticsDeps deps;                 // the upload, the data folder, the clock...
//     app::add_diagnostics_bodies(bodies.diagnostics, std::move(deps));

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "platform/system_info/system_info.hpp"
#include "src/diagnostics/perf.hpp"
#include "src/diagnostics/perf_report.hpp"
#include "src/dispatch/commands/diagnostics.hpp"
#include "src/dispatch/handles.hpp"

namespace app {

// Sends a perf report to the backend with the stored backend token as bearer token: the backend's JSON reply, or
// the message of the failure for the page. `cancel` ends the request.
using PerfUpload = std::function<core::Task<std::expected<core::json::Json, std::string>>(
    std::string token, core::json::Json report, core::CancellationToken cancel)>;

// Where the backend takes perf reports (POST).
inline constexpr std::string_view kPerfReportPath = "/api/launcher-client/perf-report";

// The store key of the backend token, and that of deep mode.
inline constexpr std::string_view kBackendTokenKey = "corv_token";
inline constexpr std::string_view kPerfDeepModeKey = "perf_deep_mode";
// The shell layer's name, as system_get_info gives it.
inline constexpr std::string_view kShellName = "ambervale-shell";
// How long system_get_cpu_usage measures.
inline constexpr std::chrono::milliseconds kCpuMeasureWindow{200};

struct DiagnosticsDeps {
  // The application data folder, whose logs/main.log full reports read; empty, or nullopt: no log tail.
  std::function<std::optional<std::filesystem::path>()> app_data_dir;
  // The upload of perf_submit_report; empty: that command stays "not available".
  PerfUpload upload;
  // Where reports take the environment, the machine's facts and the time from.
  perf::ReportSources report_sources;
  // The processors' time counters, read before and after the load's measuring window.
  std::function<std::optional<platform::sysinfo::CpuTimes>()> cpu_times = platform::sysinfo::read_cpu_times;
  // The clock of the measuring window; empty (or null): the real clock.
  std::function<core::Clock*()> clock;
  // The upload and the measuring window end with it (the module's shutdown cancels it): an upload still waiting
  // answers "aborted" (or the request's own error), a cancelled measure 0.
  core::CancellationToken token;
};

core::json::Json perf_set_deep(StoreState& store, TracerState& tracer, const core::json::Json& payload);
core::json::Json perf_client_error(TracerState& tracer, core::json::Json payload);
core::json::Json perf_get_sessions(TracerState& tracer);
core::json::Json perf_build_report(AppHandle& app, TracerState& tracer, const core::json::Json& payload,
                                   const DiagnosticsDeps& deps);
core::json::Json perf_get_recent_report(AppHandle& app, TracerState& tracer, const DiagnosticsDeps& deps);
core::Task<core::json::Json> perf_submit_report(AppHandle& app, StoreState& store, TracerState& tracer,
                                                std::shared_ptr<const DiagnosticsDeps> deps);

core::json::Json system_get_info();
core::Task<core::json::Json> system_get_cpu_usage(std::shared_ptr<const DiagnosticsDeps> deps);
std::string system_get_theme(Window& window);

// A measured load as the page gets it: clamped to 0-100, rounded to one decimal (halves away from zero); 0 when
// it is not a number.
double round_cpu_load(float percent);

// Fills the nine bodies (perf_submit_report only with an upload); `deps` is shared by them.
void add_diagnostics_bodies(DiagnosticsBodies& bodies, DiagnosticsDeps deps);

}  // namespace app
