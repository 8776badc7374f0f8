#pragma once
// The perf tracer: what the launcher spends its time on, as sessions (the start-up, one game launch, the page's
// own errors) made of spans (timed steps) and marks (spans of no duration). It keeps the ten newest sessions in
// memory, tells the page about every change through the events "perf:session" and "perf:span", and hands copies
// of its sessions to the perf commands and reports. Nothing is written to disk.
//
// One tracer exists per process, behind one mutex: the managed `TracerState`. Every user takes the mutex through
// lock_or_recover and calls the operations below while holding it, and releases it before doing anything else
// (never together with the store's). The operations lock nothing themselves.
//
//     {
//       auto tracer = core::lock_or_recover(tracer_state);
//       launch_session = perf::start_perf_session(*tracer, "launch", Json{{"instance", name}});
//       download_span = perf::start_perf_span(*tracer, launch_session, "download", "download");
//     }
//     ...
//     perf::end_perf_session(*core::lock_or_recover(tracer_state), launch_session, Json{{"code", 0}});
//
// Events are handed to the sink while the mutex is held: the sink must not block, nor call back into the tracer
// (the application's sink serialises the payload and queues it for the UI thread).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/lock/lock.hpp"
#include "core/runtime/clock.hpp"

namespace app::perf {

// The state of a session or a span; a JSON string on the wire.
enum class PerfStatus {
  Running,  // "running": open
  Ok,       // "ok": ended normally; every mark
  Warn,     // "warn": ended with a warning
  Error,    // "error": ended with an error
};
std::string_view status_text(PerfStatus status);

struct PerfError {
  std::string message;
  std::optional<std::string> stack;
};

// One timed step of a session. Times are the perf clock's nanoseconds as decimal text (perf_clock_ns).
struct PerfSpan {
  std::string id;
  std::optional<std::string> parent_id;  // the enclosing span
  std::string session_id;
  std::string name;   // "validation", "download", "spawn", a launcher step's label...
  std::string phase;  // "network", "download", "spawn", "other"...
  std::string start_ns;
  std::optional<std::string> end_ns;     // absent while open
  std::optional<double> duration_ms;     // absent while open, or when the times do not parse
  PerfStatus status = PerfStatus::Running;
  std::optional<core::json::Json> meta;
  std::optional<PerfError> error;
};

// One traced activity. Ended once total_duration_ms is set.
struct PerfSession {
  std::string id;
  std::string type;  // "boot", "launch", "client"
  std::uint64_t started_at_ms = 0;  // wall clock, milliseconds since the Unix epoch (0 before it)
  std::optional<double> total_duration_ms;
  PerfStatus status = PerfStatus::Running;
  std::vector<PerfSpan> spans;  // in the order opened, marks included
  std::vector<core::json::Json> samples;  // always empty as recorded; kept in every session and report
  std::optional<core::json::Json> meta;
};

// The JSON forms. Ordered: the members in the records' order (event payloads), absent optional members left out
// except `parentId`, written null. Sorted (replies and reports): the same values with keys in byte order.
core::json::OrderedJson to_ordered_json(const PerfSpan& span);
core::json::OrderedJson to_ordered_json(const PerfSession& session);
core::json::Json to_json(const PerfSession& session);

// Where the tracer's events go: the event's name and its payload. Called with the tracer's mutex held.
using PerfEventSink = std::function<void(std::string_view event, const core::json::OrderedJson& payload)>;

inline constexpr std::string_view kSessionEvent = "perf:session";
inline constexpr std::string_view kSpanEvent = "perf:span";

struct Tracer {
  static constexpr std::size_t kMaxSessions = 10;

  std::deque<PerfSession> sessions;            // the retained sessions, oldest first, at most kMaxSessions
  std::optional<std::string> current_session;  // where marks without a session go
  PerfEventSink sink;                          // none until set_perf_event_sink
  bool deep = false;                           // deep mode (the stored "perf_deep_mode"); recording ignores it
  const core::Clock* clock = &core::real_clock();  // the wall clock of session starts and durations
};

// Opens a session, drops the oldest retained one beyond ten (without an event), makes the new one current and
// announces it ("perf:session"). Returns its id.
std::string start_perf_session(Tracer& tracer, std::string_view type, std::optional<core::json::Json> meta = {});
// Ends a retained open session: its open spans end now ("running" ones become "ok"), its status is "error" when
// one of its spans is, its duration is set and `meta` merged into its own; then announced. An unknown or already
// ended session: nothing happens.
void end_perf_session(Tracer& tracer, std::string_view session_id, std::optional<core::json::Json> meta = {});
// Adds an open span to a retained session (an ended one too) and announces it ("perf:span"). nullopt, and no
// event, when the session is not retained.
std::optional<std::string> start_perf_span(Tracer& tracer, std::string_view session_id, std::string_view name,
                                           std::string_view phase, std::optional<core::json::Json> meta = {},
                                           std::optional<std::string> parent_id = {});
// Ends (or re-times from its start) the first span with that id in that session: end time now, `status` as
// given, `error` replacing the span's when given, `meta` merged; then announced. Unknown ids: nothing happens.
void end_perf_span(Tracer& tracer, std::string_view session_id, std::string_view span_id, PerfStatus status,
                   std::optional<PerfError> error = {}, std::optional<core::json::Json> meta = {});
// Adds a mark (phase "other", status "ok", no duration) to the session named, else to the current one, else to a
// new "client" session opened for it; announced.
void record_perf_mark(Tracer& tracer, std::optional<std::string_view> session_id, std::string_view name,
                      std::optional<core::json::Json> meta = {});
// Installs the sink, letting go of the previous one.
void set_perf_event_sink(Tracer& tracer, PerfEventSink sink);
// Copies of the retained sessions, newest first.
std::vector<PerfSession> snapshot_perf_sessions(const Tracer& tracer);

// Merges `source` into `target`: nothing without a source; a source that is not an object is dropped; an object
// source overwrites the target's keys it holds, or becomes the target when that is absent or not an object.
void merge_json_objects(std::optional<core::json::Json>& target, std::optional<core::json::Json> source);
// A version-4 UUID text (36 characters, lower case) from 16 strong random bytes mixed with a process-wide counter.
std::string new_perf_id();
// Nanoseconds since the perf clock's epoch (a monotonic instant fixed at the first call in the process), in
// decimal. Any thread.
std::string perf_clock_ns();
// (end - start) in milliseconds, 0 when end is before start; nullopt when a text is not an unsigned 128-bit
// decimal (an optional leading "+", then digits only).
std::optional<double> perf_duration_ms(std::string_view start_ns, std::string_view end_ns);
// Milliseconds since the Unix epoch on the clock's wall time (whole seconds times 1000 plus the milliseconds of
// the rest); 0 before the epoch.
std::uint64_t wall_clock_ms(const core::Clock& clock);

}  // namespace app::perf

namespace app {

// The managed tracer: the one `Tracer` behind its mutex (argument `tracer` of the perf commands).
struct TracerState : core::Guarded<perf::Tracer> {
  TracerState() = default;
};

}  // namespace app

template <>
struct core::LockTypeName<app::perf::Tracer> {
  static std::string_view value() { return "vexil_client_lib::perf::Tracer"; }
};
