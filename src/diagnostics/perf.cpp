/*
 * Records timed work as sessions holding spans and marks, in a Tracer the caller passes in and
 * whose mutex the caller holds. Sessions and spans are found again by id, so an id whose session
 * has been dropped makes the later calls do nothing instead of failing. Each change is made first
 * and then announced, so the sink gets the state after it, as JSON. Spans are timed by a monotonic
 * clock and sessions by the wall clock, so a session's duration need not match the times of its
 * spans.
 */
#include "src/diagnostics/perf.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <utility>

#include "core/crypto/crypto.hpp"

namespace app::perf {

using core::json::Json;
using core::json::OrderedJson;

namespace {

// The pointer refers to the element inside the deque and holds until that session is popped. Null
// means unknown or already dropped, and every caller has to check for it.
PerfSession* find_session(Tracer& tracer, std::string_view id) {
  const auto it = std::find_if(tracer.sessions.begin(), tracer.sessions.end(),
                               [id](const PerfSession& session) { return session.id == id; });
  return it == tracer.sessions.end() ? nullptr : &*it;
}

// The JSON is built only when a sink is installed, so tracing without one skips that cost.
void announce(const Tracer& tracer, const PerfSpan& span) {
  if (tracer.sink) tracer.sink(kSpanEvent, to_ordered_json(span));
}

void announce(const Tracer& tracer, const PerfSession& session) {
  if (tracer.sink) tracer.sink(kSessionEvent, to_ordered_json(session));
}

using U128 = unsigned __int128;

// An unsigned 128-bit decimal: an optional "+", then at least one ASCII digit and nothing else.
std::optional<U128> parse_u128(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  U128 value = 0;
  constexpr U128 kMax = ~U128{0};
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. Scaled down to a
    // maximum of 255: at value 25 the digit 5 passes, as (255 - 5) / 10 is 25, while the digit 6
    // fails, as (255 - 6) / 10 is 24.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::uint64_t wall_clock_ms(const core::Clock& clock) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch());
  // A negative count cast to unsigned would turn into a huge time, so it becomes 0 first.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

std::string_view status_text(PerfStatus status) {
  switch (status) {
    case PerfStatus::Running: return "running";
    case PerfStatus::Ok: return "ok";
    case PerfStatus::Warn: return "warn";
    case PerfStatus::Error: return "error";
  }
  // Reached only by a value outside the enumerators. With no default case above, a compiler can
  // warn when a new status is not handled.
  return "running";
}

// The order of these assignments is the order of the members in the event, so moving a line
// changes the payload.
OrderedJson to_ordered_json(const PerfSpan& span) {
  OrderedJson out = OrderedJson::object();
  out["id"] = span.id;
  out["parentId"] = span.parent_id ? OrderedJson(*span.parent_id) : OrderedJson(nullptr);
  out["sessionId"] = span.session_id;
  out["name"] = span.name;
  out["phase"] = span.phase;
  out["startNs"] = span.start_ns;
  if (span.end_ns) out["endNs"] = *span.end_ns;
  if (span.duration_ms) out["durationMs"] = *span.duration_ms;
  out["status"] = status_text(span.status);
  if (span.meta) out["meta"] = OrderedJson(*span.meta);
  if (span.error) {
    OrderedJson error = OrderedJson::object();
    error["message"] = span.error->message;
    if (span.error->stack) error["stack"] = *span.error->stack;
    out["error"] = std::move(error);
  }
  return out;
}

OrderedJson to_ordered_json(const PerfSession& session) {
  OrderedJson out = OrderedJson::object();
  out["id"] = session.id;
  out["type"] = session.type;
  out["startedAtMs"] = session.started_at_ms;
  if (session.total_duration_ms) out["totalDurationMs"] = *session.total_duration_ms;
  out["status"] = status_text(session.status);
  OrderedJson spans = OrderedJson::array();
  // A session's event carries all its spans in full, so its size grows with the session.
  for (const auto& span : session.spans) spans.push_back(to_ordered_json(span));
  out["spans"] = std::move(spans);
  OrderedJson samples = OrderedJson::array();
  for (const auto& sample : session.samples) samples.push_back(OrderedJson(sample));
  out["samples"] = std::move(samples);
  if (session.meta) out["meta"] = OrderedJson(*session.meta);
  return out;
}

Json to_json(const PerfSession& session) { return Json(to_ordered_json(session)); }

std::string start_perf_session(Tracer& tracer, std::string_view type, std::optional<Json> meta) {
  PerfSession session;
  session.id = new_perf_id();
  session.type = std::string(type);
  session.started_at_ms = wall_clock_ms(*tracer.clock);
  session.meta = std::move(meta);
  while (tracer.sessions.size() >= Tracer::kMaxSessions) tracer.sessions.pop_front();
  // The loop above made room first: ten retained sessions become nine, and this one makes ten
  // again. The session dropped may still be open; ending it later finds nothing.
  tracer.sessions.push_back(std::move(session));
  const PerfSession& added = tracer.sessions.back();
  tracer.current_session = added.id;
  announce(tracer, added);
  return added.id;
}

void end_perf_session(Tracer& tracer, std::string_view session_id, std::optional<Json> meta) {
  const std::string now = perf_clock_ns();
  PerfSession* session = find_session(tracer, session_id);
  // A set duration is the mark of an ended session, so a second end cannot change its times,
  // status or metadata.
  if (session == nullptr || session->total_duration_ms) return;
  bool failed = false;
  for (auto& span : session->spans) {
    if (!span.end_ns) {
      span.duration_ms = perf_duration_ms(span.start_ns, now);
      span.end_ns = now;
      if (span.status == PerfStatus::Running) span.status = PerfStatus::Ok;
    }
    // Spans that had ended earlier count too. Only Error makes the session fail; a session with
    // nothing worse than Warn ends as Ok.
    failed = failed || span.status == PerfStatus::Error;
  }
  session->status = failed ? PerfStatus::Error : PerfStatus::Ok;
  const std::uint64_t end_ms = wall_clock_ms(*tracer.clock);
  // The wall clock can be set back while a session runs. A start at 5000 and an end at 4000 gives
  // 0 here, where the unsigned subtraction would wrap.
  session->total_duration_ms =
      static_cast<double>(end_ms > session->started_at_ms ? end_ms - session->started_at_ms : 0);
  merge_json_objects(session->meta, std::move(meta));
  // Ending an older session leaves a newer current one in place. Ending the current one does not
  // bring back the one before it, so the next mark without a session opens a "client" session.
  if (tracer.current_session == session->id) tracer.current_session.reset();
  announce(tracer, *session);
}

std::optional<std::string> start_perf_span(Tracer& tracer, std::string_view session_id, std::string_view name,
                                           std::string_view phase, std::optional<Json> meta,
                                           std::optional<std::string> parent_id) {
  PerfSpan span;
  span.id = new_perf_id();
  // The start is read before the session is looked up, so the search counts as part of the step.
  span.start_ns = perf_clock_ns();
  span.parent_id = std::move(parent_id);
  span.session_id = std::string(session_id);
  span.name = std::string(name);
  span.phase = std::string(phase);
  span.meta = std::move(meta);
  PerfSession* session = find_session(tracer, session_id);
  if (session == nullptr) return std::nullopt;
  // Adding may move the vector's elements, so no pointer or reference to an earlier span may be
  // kept across this call. The parent id is stored as given, without a check that such a span
  // exists.
  session->spans.push_back(std::move(span));
  announce(tracer, session->spans.back());
  return session->spans.back().id;
}

void end_perf_span(Tracer& tracer, std::string_view session_id, std::string_view span_id, PerfStatus status,
                   std::optional<PerfError> error, std::optional<Json> meta) {
  const std::string now = perf_clock_ns();
  PerfSession* session = find_session(tracer, session_id);
  if (session == nullptr) return;
  const auto it = std::find_if(session->spans.begin(), session->spans.end(),
                               [span_id](const PerfSpan& span) { return span.id == span_id; });
  if (it == session->spans.end()) return;
  it->duration_ms = perf_duration_ms(it->start_ns, now);
  it->end_ns = now;
  // Only the span changes. A session that has already ended keeps the status worked out at its
  // end, even if this one is an error.
  it->status = status;
  if (error) it->error = std::move(error);
  merge_json_objects(it->meta, std::move(meta));
  announce(tracer, *it);
}

void record_perf_mark(Tracer& tracer, std::optional<std::string_view> session_id, std::string_view name,
                      std::optional<Json> meta) {
  std::string target;
  if (session_id) {
    target = std::string(*session_id);
  } else if (tracer.current_session) {
    target = *tracer.current_session;
  } else {
    // The new session becomes current, so later marks without a session join it until it ends or
    // another one starts.
    target = start_perf_session(tracer, "client");
  }
  const std::string now = perf_clock_ns();
  PerfSession* session = find_session(tracer, target);
  // This is the case of a named session that is not retained: its mark is dropped, not moved to
  // the current session.
  if (session == nullptr) return;
  PerfSpan mark;
  mark.id = new_perf_id();
  mark.session_id = std::move(target);
  mark.name = std::string(name);
  mark.phase = "other";
  mark.start_ns = now;
  mark.end_ns = now;
  mark.duration_ms = 0.0;
  mark.status = PerfStatus::Ok;
  mark.meta = std::move(meta);
  session->spans.push_back(std::move(mark));
  announce(tracer, session->spans.back());
}

void set_perf_event_sink(Tracer& tracer, PerfEventSink sink) { tracer.sink = std::move(sink); }

std::vector<PerfSession> snapshot_perf_sessions(const Tracer& tracer) {
  // New sessions are added at the back, so walking in reverse gives the newest first. Being
  // copies, they can be used after the mutex is released.
  return std::vector<PerfSession>(tracer.sessions.rbegin(), tracer.sessions.rend());
}

void merge_json_objects(std::optional<Json>& target, std::optional<Json> source) {
  if (!source || !source->is_object()) return;
  if (!target || !target->is_object()) {
    target = std::move(source);
    return;
  }
  // The merge is one level deep: {"a":1,"b":2} with {"b":3} gives {"a":1,"b":3}, and a nested
  // object is replaced whole.
  for (auto& [key, value] : source->items()) (*target)[key] = std::move(value);
}

std::string new_perf_id() {
  static std::atomic<std::uint64_t> counter{0};
  std::vector<std::uint8_t> bytes = core::crypto::random_bytes(16);
  const std::uint64_t count = counter.fetch_add(1);
  // Spreads the counter over the first eight bytes, lowest byte first. XOR keeps the randomness
  // already there.
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] ^= static_cast<std::uint8_t>(count >> (8 * i));
  // Sets the UUID's version and variant bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8
  // becomes 0xBF. This has to follow the loop, which also changes byte 6.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = core::crypto::to_hex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::string perf_clock_ns() {
  // Set once, on the first call, even when threads race for it. The values therefore compare only
  // within one run of the process.
  static const std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch);
  return std::to_string(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)));
}

std::optional<double> perf_duration_ms(std::string_view start_ns, std::string_view end_ns) {
  const auto start = parse_u128(start_ns);
  const auto end = parse_u128(end_ns);
  if (!start || !end) return std::nullopt;
  const U128 elapsed = *end > *start ? *end - *start : 0;
  // From "1000000" to "3500000" is 2,500,000 nanoseconds, which gives 2.5.
  return static_cast<double>(elapsed) / 1'000'000.0;
}

}  // namespace app::perf
