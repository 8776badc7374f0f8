/*
 * Owns the perf tracer and connects it to the store, the clock, the app's events and the backend
 * upload. start restores deep mode, prepares the tracer, opens the boot session and publishes the
 * tracer to the app's states; close_boot_session later ends that session. add_bodies gives the
 * commands functions that look up the folder and clock in started_ at each call, so they see what
 * start puts there even if they were made earlier.
 */
#include "src/diagnostics/diagnostics_module.hpp"

#include <utility>

#include "core/json/json.hpp"
#include "core/lock/lock.hpp"
#include "src/store/operations.hpp"

namespace app {

namespace {

// `connection` is held by reference across the await, so it must outlive the request.
core::Task<std::expected<core::json::Json, std::string>> post_perf_report(backend::BackendConnection& connection,
                                                                         std::string token, core::json::Json report,
                                                                         core::CancellationToken cancel) {
  auto request = connection.request("POST", std::string(kPerfReportPath), std::move(token), std::move(report),
                                    std::move(cancel));
  auto reply = co_await std::move(request);
  // Only the message of the error is passed on, as PerfUpload carries failures as plain text.
  if (!reply) co_return std::unexpected(std::move(reply.error().message));
  co_return std::move(*reply);
}

}  // namespace

PerfUpload backend_perf_upload(backend::BackendConnection& connection) {
  return [&connection](std::string token, core::json::Json report, core::CancellationToken cancel) {
    return post_perf_report(connection, std::move(token), std::move(report), std::move(cancel));
  };
}

// The weak pointer keeps the sink from holding the app alive; once the app is gone, events are
// dropped.
perf::PerfEventSink application_event_sink(std::weak_ptr<AppHandle> app) {
  return [app = std::move(app)](std::string_view event, const core::json::OrderedJson& payload) {
    // A failed emission is ignored.
    if (auto running = app.lock()) (void)running->emit(event, payload);
  };
}

DiagnosticsModule::DiagnosticsModule(StoreModule& store, PerfUpload upload)
    : Module("diagnostics"),
      store_(store),
      upload_(std::move(upload)),
      tracer_(std::make_shared<TracerState>()),
      started_(std::make_shared<core::Guarded<Started>>()) {}

std::expected<void, std::string> DiagnosticsModule::start(Setup& setup) {
  std::optional<std::string> deep_mode;
  {
    // The value is copied out and the store released before the tracer is locked, so the two locks
    // are not held together.
    auto store = core::lock_or_recover(store_.state());
    deep_mode = store::get_config_value(*store, kPerfDeepModeKey);
  }
  {
    auto tracer = core::lock_or_recover(*tracer_);
    // Only the exact text "true" turns deep mode on; a key that was never saved leaves it off.
    tracer->deep = deep_mode == "true";
    tracer->clock = &setup.clock.get();
    perf::set_perf_event_sink(*tracer, application_event_sink(setup.app));
    // Opened after deep mode, clock and sink are set, so the session has them from its beginning.
    boot_session_ = perf::start_perf_session(*tracer, "boot", core::json::Json{{"appVersion", setup.app->version()}});
  }
  {
    auto started = core::lock_or_recover(*started_);
    started->data_dir = setup.data_dir;
    started->clock = &setup.clock.get();
  }
  setup.app->states().manage(tracer_);
  return {};
}

void DiagnosticsModule::close_boot_session() {
  // Does nothing when no boot session was opened.
  if (!boot_session_) return;
  perf::end_perf_session(*core::lock_or_recover(*tracer_), *boot_session_, core::json::Json{{"windowReady", true}});
}

void DiagnosticsModule::add_bodies(DiagnosticsBodies& bodies) {
  DiagnosticsDeps deps;
  // Captures the shared record rather than `this`, so the function does not depend on the module's
  // lifetime.
  deps.app_data_dir = [started = started_] { return core::lock_or_recover(*started)->data_dir; };
  deps.upload = upload_;
  deps.token = tasks().token();
  deps.clock = [started = started_] { return core::lock_or_recover(*started)->clock; };
  add_diagnostics_bodies(bodies, std::move(deps));
}

}  // namespace app
