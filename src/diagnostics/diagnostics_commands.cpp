/*
 * Answers the page's perf and system commands. The session and report commands copy the tracer's
 * sessions under its lock, then build their JSON from the copy with the lock released. Sending a
 * report also takes the backend token from the store, builds the report on the blocking pool and
 * races the upload against cancellation. add_diagnostics_bodies binds the functions to their slots
 * and puts the dependencies in one shared const object, which the lambdas and the running
 * coroutines keep alive.
 */
#include "src/diagnostics/diagnostics_commands.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/lock/lock.hpp"
#include "core/runtime/runtime.hpp"
#include "src/store/operations.hpp"

namespace app {

using core::json::Json;

namespace {

Json success(Json data) { return Json{{"success", true}, {"data", std::move(data)}}; }
Json failure(std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; }

// The guard is a temporary that lasts until the return value is made, so the lock covers just the
// copy. Callers may move sessions out of the result without touching the tracer's own.
std::vector<perf::PerfSession> snapshot(TracerState& tracer) {
  return perf::snapshot_perf_sessions(*core::lock_or_recover(tracer));
}

// Calling an empty std::function throws, so an unset folder function is answered here with
// nullopt.
std::optional<std::filesystem::path> data_dir(const DiagnosticsDeps& deps) {
  return deps.app_data_dir ? deps.app_data_dir() : std::nullopt;
}

// The upload, holding the dependencies it runs on for as long as it runs (a race may leave it behind).
core::Task<std::expected<Json, std::string>> upload_holding(std::shared_ptr<const DiagnosticsDeps> deps,
                                                            std::string token, Json report) {
  auto upload = deps->upload(std::move(token), std::move(report), deps->token);
  co_return co_await std::move(upload);
}

}  // namespace

Json perf_set_deep(StoreState& store, TracerState& tracer, const Json& payload) {
  // A payload without a usable `enabled` turns deep mode off, whereas switch_flag for the settings
  // falls back to on.
  const bool enabled = core::json::bool_member(payload, "enabled").value_or(false);
  // This temporary guard is released at the end of the statement, before the store is locked
  // below, so no lock order between the two has to be kept.
  core::lock_or_recover(tracer)->deep = enabled;
  {
    // The value is saved as the text "true" or "false"; DiagnosticsModule::start compares it with
    // "true" at the next run.
    auto held = core::lock_or_recover(store);
    // A failed save is the store's to log; the value is in the document all the same.
    store::set_config_value(*held, kPerfDeepModeKey, enabled ? "true" : "false", std::nullopt);
  }
  return success(Json{{"deep", enabled}});
}

Json perf_client_error(TracerState& tracer, Json payload) {
  perf::record_perf_mark(*core::lock_or_recover(tracer), std::nullopt, "clientError", std::move(payload));
  // Built by hand because success() would add a `data` member, and this reply has none.
  return Json{{"success", true}};
}

Json perf_get_sessions(TracerState& tracer) {
  Json sessions = Json::array();
  for (const auto& session : snapshot(tracer)) sessions.push_back(perf::to_json(session));
  return success(std::move(sessions));
}

Json perf_build_report(AppHandle& app, TracerState& tracer, const Json& payload, const DiagnosticsDeps& deps) {
  // A missing id becomes the empty text and goes through the same search, so it normally ends as
  // "session-not-found" like an unknown id.
  const std::string session_id = core::json::text_member(payload, "sessionId").value_or("");
  std::vector<perf::PerfSession> sessions = snapshot(tracer);
  const auto found = std::find_if(sessions.begin(), sessions.end(),
                                  [&](const perf::PerfSession& session) { return session.id == session_id; });
  if (found == sessions.end()) return failure("session-not-found");
  std::vector<perf::PerfSession> one;
  // Moves from the local snapshot, so the session stays whole in the tracer and can be reported
  // again.
  one.push_back(std::move(*found));
  // No data folder is passed, so a report on one session carries no log tail.
  const perf::PerfReport report =
      perf::build_perf_report(app.version(), std::nullopt, std::move(one), false, deps.report_sources);
  return success(perf::to_json(report));
}

Json perf_get_recent_report(AppHandle& app, TracerState& tracer, const DiagnosticsDeps& deps) {
  std::vector<perf::PerfSession> sessions = snapshot(tracer);
  const perf::PerfReport report =
      perf::build_perf_report(app.version(), data_dir(deps), std::move(sessions), true, deps.report_sources);
  return success(perf::to_json(report));
}

core::Task<Json> perf_submit_report(AppHandle& app, StoreState& store, TracerState& tracer,
                                    std::shared_ptr<const DiagnosticsDeps> deps) {
  // The token fills the Authorization header and nothing else.
  std::string token = store::get_auth_value(*core::lock_or_recover(store), kBackendTokenKey).value_or("");
  std::vector<perf::PerfSession> sessions = snapshot(tracer);
  // Reading and compressing the log tail is blocking work.
  auto build = [version = app.version(), folder = data_dir(*deps), sessions = std::move(sessions),
                sources = deps->report_sources]() mutable {
    // The job owns its version, folder, sessions and sources, so it reads nothing from the app or
    // the tracer while on another thread. Moving them out again is why the lambda is mutable.
    return perf::build_perf_report(std::move(version), folder, std::move(sessions), true, sources);
  };
  perf::PerfReport report = co_await core::run_blocking(std::move(build));
  // Tests the built report rather than the snapshot, as the report is what would be sent; with no
  // sessions in it, no request is made.
  if (report.sessions.empty()) co_return failure("no-sessions");

  auto upload = upload_holding(deps, std::move(token), perf::to_json(report));
  std::optional<std::expected<Json, std::string>> sent = co_await core::race(deps->token, std::move(upload));
  // The result has two layers: the outer optional is empty when cancellation won the race, and the
  // inner expected holds the upload's own outcome. Cancellation thus gives "aborted", while a
  // failed request gives its own message.
  if (!sent) co_return failure("aborted");
  if (!*sent) co_return failure(std::move(sent->error()));
  const Json& reply = **sent;
  // A reply without a text `id` still counts as sent and gives an empty id.
  co_return success(Json{{"id", core::json::text_member(reply, "id").value_or("")}});
}

Json system_get_info() {
  // Both memory figures from one reading, so the free one is never above the total.
  const platform::sysinfo::Memory memory = platform::sysinfo::read_memory();
  const platform::sysinfo::Processors processors = platform::sysinfo::read_processors();
  return Json{{"platform", platform::sysinfo::os_name()},
              {"arch", platform::sysinfo::arch_name()},
              {"isAppleSilicon", false},
              {"version", kShellName},
              {"totalMemory", memory.total_bytes},
              {"freeMemory", memory.available_bytes},
              {"cpus", static_cast<std::uint64_t>(processors.logical)}};
}

double round_cpu_load(float percent) {
  // Tested before the clamp, which would let NaN through and turn infinity into 100; both give 0
  // instead.
  if (!std::isfinite(percent)) return 0.0;
  const double clamped = std::clamp(percent, 0.0F, 100.0F);
  // Scaling by ten keeps one decimal: 12.25 becomes 122.5, rounds to 123 and gives 12.3, while 104
  // has already been clamped to 100.
  return std::round(clamped * 10.0) / 10.0;
}

// Takes the counters once before and once after the sleep and works out the load between the two
// readings, so a reply takes at least the measuring window unless it is cancelled.
core::Task<Json> system_get_cpu_usage(std::shared_ptr<const DiagnosticsDeps> deps) {
  const std::optional<platform::sysinfo::CpuTimes> before = deps->cpu_times();
  core::Clock* chosen = deps->clock ? deps->clock() : nullptr;
  core::Clock& clock = chosen != nullptr ? *chosen : core::real_clock();
  const bool measured = co_await clock.sleep_for(kCpuMeasureWindow, deps->token);
  // A cancelled sleep skips the second reading and leaves `after` empty.
  const std::optional<platform::sysinfo::CpuTimes> after = measured ? deps->cpu_times() : std::nullopt;
  // NaN stands for "no measurement", whether a reading failed or the sleep was cancelled;
  // round_cpu_load turns it into 0, so the page still gets a number.
  const float load = before && after ? platform::sysinfo::cpu_load_percent(*before, *after)
                                     : std::numeric_limits<float>::quiet_NaN();
  co_return Json(round_cpu_load(load));
}

std::string system_get_theme(Window& window) {
  const auto theme = window.theme();
  // A window that reports no theme is answered as dark.
  return std::string(platform::shell::theme_name(theme ? *theme : Theme::Dark));
}

void add_diagnostics_bodies(DiagnosticsBodies& bodies, DiagnosticsDeps deps) {
  auto shared = std::make_shared<const DiagnosticsDeps>(std::move(deps));
  // The choice is saved with the store: on the blocking pool, never on the window's thread.
  bodies.perf_set_deep = [](StoreState& store, TracerState& tracer, Json payload) {
    // The job refers to the store and the tracer by reference, so both must outlive it; the
    // payload is moved in because this call returns before the job ends.
    return core::run_blocking(
        [&store, &tracer, payload = std::move(payload)] { return perf_set_deep(store, tracer, payload); });
  };
  bodies.perf_client_error = [](TracerState& tracer, Json payload) {
    return perf_client_error(tracer, std::move(payload));
  };
  bodies.perf_get_sessions = [](TracerState& tracer) { return perf_get_sessions(tracer); };
  bodies.perf_build_report = [shared](AppHandle& app, TracerState& tracer, Json payload) {
    return perf_build_report(app, tracer, payload, *shared);
  };
  bodies.perf_get_recent_report = [shared](AppHandle& app, TracerState& tracer) {
    return perf_get_recent_report(app, tracer, *shared);
  };
  // upload_holding calls the upload without testing it, so the body is bound only when there is
  // one.
  if (shared->upload) {
    bodies.perf_submit_report = [shared](AppHandle& app, StoreState& store, TracerState& tracer) {
      return perf_submit_report(app, store, tracer, shared);
    };
  }
  bodies.system_get_info = [] { return system_get_info(); };
  // Passes the shared pointer rather than a reference, because the coroutine still needs the
  // dependencies after its sleep.
  bodies.system_get_cpu_usage = [shared] { return system_get_cpu_usage(shared); };
  bodies.system_get_theme = [](Window& window) { return system_get_theme(window); };
}

}  // namespace app
