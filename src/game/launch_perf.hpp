#pragma once
// The perf records of a launch: the session "launch", its spans and marks. The game road writes them through
// this interface; the program's implementation is the diagnostics' tracer (tracer_perf: each call one short hold of
// its lock, released before anything else happens), tests record them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "src/diagnostics/perf.hpp"

namespace app::game {

// The error record of a failed span.
struct PerfError {
  std::string message;
  std::optional<std::string> stack;
};

class LaunchPerf {
 public:
  virtual ~LaunchPerf() = default;
  // Opens a session of `type` with `meta`, makes it the current one; its id.
  virtual std::string start_session(std::string_view type, core::json::Json meta) = 0;
  // A new span of the session; none when the session is not retained.
  virtual std::optional<std::string> start_span(const std::string& session, std::string_view name,
                                                std::string_view phase, std::optional<core::json::Json> meta,
                                                std::optional<std::string> parent) = 0;
  // Ends a span with "ok", "warn" or "error" (nothing when the session or the span is unknown).
  virtual void end_span(const std::string& session, const std::string& span, std::string_view status,
                        std::optional<PerfError> error, std::optional<core::json::Json> meta) = 0;
  // A span of one instant ("other", "ok").
  virtual void record_mark(const std::string& session, std::string_view name,
                           std::optional<core::json::Json> meta) = 0;
  // Ends a running session (its open spans "ok"), merging `meta` into its meta.
  virtual void end_session(const std::string& session, core::json::Json meta) = 0;
};

// The records go to the tracer; a status other than "ok", "warn", "error" and "running" counts as "ok".
std::shared_ptr<LaunchPerf> tracer_perf(std::shared_ptr<TracerState> tracer);

}  // namespace app::game
