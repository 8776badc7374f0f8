/*
 * Passes a launch's perf records on to the shared diagnostics tracer, converting status text and
 * error records to the tracer's own types and knowing sessions and spans only by the ids the
 * tracer hands back.
 */
#include "src/game/launch_perf.hpp"

#include <utility>

#include "core/lock/lock.hpp"

namespace app::game {
namespace {

// Matching is exact, so "Error" or "failed" ends up as Ok; a new status needs its own line here to
// be told apart.
perf::PerfStatus status_of(std::string_view status) {
  if (status == "error") return perf::PerfStatus::Error;
  if (status == "warn") return perf::PerfStatus::Warn;
  if (status == "running") return perf::PerfStatus::Running;
  return perf::PerfStatus::Ok;
}

class TracerPerf final : public LaunchPerf {
 public:
  explicit TracerPerf(std::shared_ptr<TracerState> tracer) : tracer_(std::move(tracer)) {}

  std::string start_session(std::string_view type, core::json::Json meta) override {
    // The returned id is built before the guard is destroyed, so opening the session and reading
    // its id share one hold of the lock.
    auto tracer = core::lock_or_recover(*tracer_);
    return perf::start_perf_session(*tracer, type, std::move(meta));
  }
  std::optional<std::string> start_span(const std::string& session, std::string_view name, std::string_view phase,
                                        std::optional<core::json::Json> meta,
                                        std::optional<std::string> parent) override {
    auto tracer = core::lock_or_recover(*tracer_);
    return perf::start_perf_span(*tracer, session, name, phase, std::move(meta), std::move(parent));
  }
  void end_span(const std::string& session, const std::string& span, std::string_view status,
                std::optional<PerfError> error, std::optional<core::json::Json> meta) override {
    // Converted before locking, so the hold covers the tracer call alone; without an error the
    // record stays empty.
    std::optional<perf::PerfError> record;
    if (error) record = perf::PerfError{std::move(error->message), std::move(error->stack)};
    auto tracer = core::lock_or_recover(*tracer_);
    perf::end_perf_span(*tracer, session, span, status_of(status), std::move(record), std::move(meta));
  }
  void record_mark(const std::string& session, std::string_view name, std::optional<core::json::Json> meta) override {
    auto tracer = core::lock_or_recover(*tracer_);
    perf::record_perf_mark(*tracer, std::string_view(session), name, std::move(meta));
  }
  void end_session(const std::string& session, core::json::Json meta) override {
    auto tracer = core::lock_or_recover(*tracer_);
    perf::end_perf_session(*tracer, session, std::move(meta));
  }

 private:
  // Shared ownership keeps the tracer alive as long as this object; the methods dereference it
  // unchecked, so it must not be null.
  std::shared_ptr<TracerState> tracer_;
};

}  // namespace

std::shared_ptr<LaunchPerf> tracer_perf(std::shared_ptr<TracerState> tracer) {
  return std::make_shared<TracerPerf>(std::move(tracer));
}

}  // namespace app::game
