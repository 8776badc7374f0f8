// The perf tracer: the ring of sessions, where marks go, the end rules, clock texts, ids and the event payloads.

#include "src/diagnostics/perf.hpp"

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_clock.hpp"

namespace {

using app::perf::PerfStatus;
using app::perf::Tracer;
using core::json::Json;
using core::json::OrderedJson;
using namespace std::chrono_literals;

// Holds copies, because the sink receives a string view and a reference that need not outlive the
// call. The ordered JSON type keeps the payload's members in the order they were sent.
struct Event {
  std::string name;
  OrderedJson payload;
};

// A tracer whose events are kept in order.
struct RecordedTracer {
  // The tracer keeps a pointer to this object's clock and a sink that captures "this", so a
  // RecordedTracer must stay where it was built: copied or moved, its tracer would still use the
  // old clock and list.
  RecordedTracer() {
    tracer.clock = &clock;
    app::perf::set_perf_event_sink(tracer, [this](std::string_view name, const OrderedJson& payload) {
      events.push_back({std::string(name), payload});
    });
  }
  // Declared before the tracer that points to it, so it is destroyed after it.
  testsupport::FakeClock clock;
  Tracer tracer;
  std::vector<Event> events;
};

std::vector<std::string> ids_of(const std::vector<app::perf::PerfSession>& sessions) {
  std::vector<std::string> ids;
  for (const auto& s : sessions) ids.push_back(s.id);
  return ids;
}

TEST(PerfTracer, AnEleventhSessionPushesTheOldestOutWithoutAnEvent) {
  RecordedTracer t;
  std::vector<std::string> started;
  // The ring holds ten sessions, so the eleventh start drops the first. None is ended: a session
  // that is still running is dropped all the same.
  for (int i = 0; i < 11; ++i) started.push_back(app::perf::start_perf_session(t.tracer, "launch"));

  // One event per opened session, none for the one dropped.
  ASSERT_EQ(t.events.size(), 11u);
  for (const auto& e : t.events) EXPECT_EQ(e.name, "perf:session");
  const auto snapshot = app::perf::snapshot_perf_sessions(t.tracer);
  // Walks the started ids backwards and stops one short of the end, which leaves out started[0],
  // the dropped one: the eleventh comes first, the second last.
  const std::vector<std::string> newest_first(started.rbegin(), started.rend() - 1);
  EXPECT_EQ(ids_of(snapshot), newest_first);
  EXPECT_EQ(t.tracer.current_session, started.back());

  // The dropped session takes nothing any more.
  EXPECT_EQ(app::perf::start_perf_span(t.tracer, started.front(), "late", "other"), std::nullopt);
  app::perf::end_perf_session(t.tracer, started.front());
  app::perf::record_perf_mark(t.tracer, started.front(), "late");
  EXPECT_EQ(t.events.size(), 11u);
}

TEST(PerfTracer, MarksGoToTheCurrentSessionElseToAClientSessionOpenedForThem) {
  RecordedTracer t;
  const std::string boot = app::perf::start_perf_session(t.tracer, "boot", Json{{"appVersion", "1.0.17"}});
  app::perf::end_perf_session(t.tracer, boot, Json{{"windowReady", true}});
  EXPECT_EQ(t.tracer.current_session, std::nullopt);
  // Clears the events of the boot session, so the indexes below start at the mark's own events.
  t.events.clear();

  // No current session: a "client" session is announced first, empty and running, then the mark.
  app::perf::record_perf_mark(t.tracer, std::nullopt, "clientError", Json{{"message", "x"}});
  ASSERT_EQ(t.events.size(), 2u);
  EXPECT_EQ(t.events[0].name, "perf:session");
  EXPECT_EQ(t.events[0].payload["type"], "client");
  EXPECT_EQ(t.events[0].payload["status"], "running");
  EXPECT_EQ(t.events[0].payload["spans"], OrderedJson::array());
  EXPECT_EQ(t.events[1].name, "perf:span");
  const OrderedJson& mark = t.events[1].payload;
  EXPECT_EQ(mark["phase"], "other");
  EXPECT_EQ(mark["status"], "ok");
  // Compared as text, because a numeric comparison would not tell the double 0.0 from an integer
  // 0.
  EXPECT_EQ(mark["durationMs"].dump(), "0.0");
  // A mark is a span of no length: its start and end carry the same clock text.
  EXPECT_EQ(mark["startNs"], mark["endNs"]);
  EXPECT_EQ(mark["sessionId"], t.events[0].payload["id"]);
  const std::string client = t.events[0].payload["id"];

  // The client session stays current: a second mark joins it.
  app::perf::record_perf_mark(t.tracer, std::nullopt, "clientError");
  // A launch becomes current and takes the marks; once it ends, the next mark opens another client session.
  const std::string launch = app::perf::start_perf_session(t.tracer, "launch");
  app::perf::record_perf_mark(t.tracer, std::nullopt, "clientError");
  // Ending the launch leaves no current session. The first client session is still running but
  // does not become current again, so the next mark opens a new one.
  app::perf::end_perf_session(t.tracer, launch);
  app::perf::record_perf_mark(t.tracer, std::nullopt, "clientError");

  const auto sessions = app::perf::snapshot_perf_sessions(t.tracer);
  // Newest first: the second client session, the launch, the first client session, then the boot
  // session.
  ASSERT_EQ(sessions.size(), 4u);
  EXPECT_EQ(sessions[0].type, "client");
  EXPECT_NE(sessions[0].id, client);
  EXPECT_EQ(sessions[0].spans.size(), 1u);
  EXPECT_EQ(sessions[1].id, launch);
  EXPECT_EQ(sessions[1].spans.size(), 1u);
  EXPECT_EQ(sessions[2].id, client);
  EXPECT_EQ(sessions[2].spans.size(), 2u);
  EXPECT_EQ(sessions[2].status, PerfStatus::Running);  // never ended
}

TEST(PerfTracer, EndingASessionClosesItsOpenSpansAndTakesItsStatusFromThem) {
  RecordedTracer t;
  const std::string s = app::perf::start_perf_session(t.tracer, "launch", Json{{"a", 1}});
  // One span for each way of ending: this one is left open, the next ends in error and the third
  // with a warning, while the fourth, a child of this one, is ended with the status "running".
  const auto open = app::perf::start_perf_span(t.tracer, s, "download", "download");
  const auto failed = app::perf::start_perf_span(t.tracer, s, "validation", "network");
  const auto warned = app::perf::start_perf_span(t.tracer, s, "spawn", "spawn");
  const auto still = app::perf::start_perf_span(t.tracer, s, "child", "other", std::nullopt, open);
  ASSERT_TRUE(open && failed && warned && still);
  app::perf::end_perf_span(t.tracer, s, *failed, PerfStatus::Error, app::perf::PerfError{"refused", "at x"});
  // Ending again without an error keeps the one set before.
  app::perf::end_perf_span(t.tracer, s, *failed, PerfStatus::Error);
  app::perf::end_perf_span(t.tracer, s, *warned, PerfStatus::Warn);
  // "running" given to end_perf_span: the span gets an end but stays running.
  app::perf::end_perf_span(t.tracer, s, *still, PerfStatus::Running, std::nullopt, Json{{"k", "v"}});

  t.clock.advance(1500ms);
  // Drops the events of the opening and of the spans, so that what is counted next comes from the
  // session's end alone.
  t.events.clear();
  app::perf::end_perf_session(t.tracer, s, Json{{"a", 2}, {"b", 3}});
  // One event covers the whole end; the open span that is closed along with the session is not
  // announced by itself.
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_EQ(t.events[0].name, "perf:session");

  const auto session = app::perf::snapshot_perf_sessions(t.tracer).front();
  // The spans stand at ok, error, warn and running, and the error decides, wherever it is in the
  // list.
  EXPECT_EQ(session.status, PerfStatus::Error);
  EXPECT_EQ(session.total_duration_ms, 1500.0);
  // The meta given at the end is merged into the one from the start: "a" is overwritten and "b"
  // added.
  EXPECT_EQ(session.meta, (Json{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(t.tracer.current_session, std::nullopt);
  ASSERT_EQ(session.spans.size(), 4u);
  EXPECT_EQ(session.spans[0].status, PerfStatus::Ok);  // closed by the session's end
  EXPECT_TRUE(session.spans[0].end_ns && session.spans[0].duration_ms);
  EXPECT_EQ(session.spans[1].status, PerfStatus::Error);
  ASSERT_TRUE(session.spans[1].error);
  EXPECT_EQ(session.spans[1].error->message, "refused");
  EXPECT_EQ(session.spans[1].error->stack, "at x");
  EXPECT_EQ(session.spans[2].status, PerfStatus::Warn);
  EXPECT_EQ(session.spans[3].status, PerfStatus::Running);  // it had an end already: left as it was
  EXPECT_EQ(session.spans[3].meta, (Json{{"k", "v"}}));
  EXPECT_EQ(session.spans[3].parent_id, open);

  // Ending it again changes nothing and says nothing; an ended session still takes spans, announced.
  t.clock.advance(1000ms);
  app::perf::end_perf_session(t.tracer, s, Json{{"again", true}});
  // Still the one event from the first end. The meta passed the second time is discarded too, as
  // the next check shows.
  EXPECT_EQ(t.events.size(), 1u);
  EXPECT_EQ(app::perf::snapshot_perf_sessions(t.tracer).front().meta, (Json{{"a", 2}, {"b", 3}}));
  EXPECT_TRUE(app::perf::start_perf_span(t.tracer, s, "late", "other").has_value());
  EXPECT_EQ(t.events.back().name, "perf:span");
  // Ids that match nothing: nothing happens.
  app::perf::end_perf_span(t.tracer, s, "no-such-span", PerfStatus::Ok);
  app::perf::end_perf_span(t.tracer, "no-such-session", *open, PerfStatus::Ok);
  // The first end and the late span make two; the two calls with unmatched ids added none.
  EXPECT_EQ(t.events.size(), 2u);
}

TEST(PerfTracer, TimesAreMillisecondsOfTheWallClockAndZeroBeforeTheEpoch) {
  // The first argument sets the steady clock, the second the wall clock, here five seconds before
  // the epoch.
  testsupport::FakeClock before_epoch(std::chrono::steady_clock::time_point(24h),
                                      std::chrono::system_clock::time_point(-5s));
  // This tracer has no event sink; sessions can be started and ended without one.
  Tracer tracer;
  tracer.clock = &before_epoch;
  const std::string s = app::perf::start_perf_session(tracer, "boot");
  before_epoch.advance(2s);  // still before the epoch
  app::perf::end_perf_session(tracer, s);
  const auto session = app::perf::snapshot_perf_sessions(tracer).front();
  EXPECT_EQ(session.started_at_ms, 0u);
  // The wall clock went from -5 s to -3 s. Both ends count as 0, so the total is 0 although two
  // seconds passed.
  EXPECT_EQ(session.total_duration_ms, 0.0);

  testsupport::FakeClock clock;  // 2025-01-01T00:00:00Z
  clock.advance(1999999us);
  // 1999999 microseconds are 1999.999 ms; the fraction is cut off, not rounded up to 2000.
  EXPECT_EQ(app::perf::wall_clock_ms(clock), 1735689600000u + 1999u);
}

TEST(PerfTracer, DurationsParseTheClockTextsBack) {
  // Start and end are nanosecond texts, and "ms" is the expected duration, or nullopt when one of
  // the texts must be refused.
  struct Case {
    std::string start, end;
    std::optional<double> ms;
  };
  const std::string two_to_64 = "18446744073709551616";
  const std::string u128_max = "340282366920938463463374607431768211455";
  // The pair above 2^64 differs by 1000 ns, which is 0.001 ms. The subtraction has to be done on
  // whole numbers: doubles of that size are 4096 apart, so converting first would give 0. Refused
  // are an empty text, a bare "+", a minus sign, a trailing letter, a leading space and values
  // beyond 128 bits.
  const Case cases[] = {
      {"100", "50", 0.0},                      // end before start
      {"+1000000", "3000000", 2.0},            // a leading "+"
      {"0", "1500000", 1.5},
      {two_to_64, "18446744073709552616", 0.001},  // above 2^64
      {"0", u128_max, 340282366920938463463374607431768.211455},
      {"", "1", std::nullopt},
      {"+", "1", std::nullopt},
      {"-1", "1", std::nullopt},
      {"1", "1a", std::nullopt},
      {"1", " 2", std::nullopt},
      {"0", "340282366920938463463374607431768211456", std::nullopt},   // 2^128
      {"0", "1000000000000000000000000000000000000000", std::nullopt},  // 40 digits
  };
  for (const auto& c : cases) {
    const auto got = app::perf::perf_duration_ms(c.start, c.end);
    // Fatal on a mismatch, so that the dereferences below have values on both sides.
    ASSERT_EQ(got.has_value(), c.ms.has_value()) << c.start << " -> " << c.end;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.ms) << c.start << " -> " << c.end;
    }
  }
  // The perf clock's own texts are plain digits, and do not go backwards.
  const std::string a = app::perf::perf_clock_ns();
  const std::string b = app::perf::perf_clock_ns();
  EXPECT_THAT(a, testing::MatchesRegex("0|[1-9][0-9]*"));
  // A text that does not parse becomes -1 here and fails the check.
  EXPECT_GE(app::perf::perf_duration_ms(a, b).value_or(-1), 0.0);
}

TEST(PerfTracer, IdsAreVersionFourUuidTextsAllDifferent) {
  // The fixed "4" opening the third group is the UUID version, and 8, 9, a or b opening the fourth
  // is the variant. Only lower-case digits match.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = app::perf::new_perf_id();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A set keeps equal ids once, so a smaller size would mean a repeated id.
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(PerfTracer, EventPayloadsListTheMembersInTheRecordsOrder) {
  app::perf::PerfSpan span;
  span.id = "s1";
  span.session_id = "p1";
  span.name = "download";
  span.phase = "download";
  span.start_ns = "5";
  // An open span leaves out endNs, durationMs, meta and error while they are unset, but always
  // writes parentId, as null when there is no parent.
  EXPECT_EQ(app::perf::to_ordered_json(span).dump(),
            R"({"id":"s1","parentId":null,"sessionId":"p1","name":"download","phase":"download","startNs":"5",)"
            R"("status":"running"})");
  span.parent_id = "s0";
  span.end_ns = "2000005";
  span.duration_ms = 2.0;
  span.status = PerfStatus::Error;
  span.meta = Json{{"z", 1}, {"a", 2}};
  span.error = app::perf::PerfError{"boom", std::nullopt};
  // The record's members keep their fixed order, but meta is a sorted JSON value, so "a" comes
  // before "z" although it was given second. The error has no stack, so that key is left out.
  EXPECT_EQ(app::perf::to_ordered_json(span).dump(),
            R"({"id":"s1","parentId":"s0","sessionId":"p1","name":"download","phase":"download","startNs":"5",)"
            R"("endNs":"2000005","durationMs":2.0,"status":"error","meta":{"a":2,"z":1},"error":{"message":"boom"}})");

  app::perf::PerfSession session;
  session.id = "p1";
  session.type = "launch";
  session.started_at_ms = 1735689600000;
  // The empty spans and samples are written as arrays, while totalDurationMs and meta are left out
  // until they are set.
  EXPECT_EQ(app::perf::to_ordered_json(session).dump(),
            R"({"id":"p1","type":"launch","startedAtMs":1735689600000,"status":"running","spans":[],"samples":[]})");
  // Zero is a value that was set, so totalDurationMs now appears, written as 0.0.
  session.total_duration_ms = 0.0;
  session.status = PerfStatus::Ok;
  session.meta = Json{{"code", 0}};
  EXPECT_EQ(app::perf::to_ordered_json(session).dump(),
            R"({"id":"p1","type":"launch","startedAtMs":1735689600000,"totalDurationMs":0.0,"status":"ok",)"
            R"("spans":[],"samples":[],"meta":{"code":0}})");
  // Replies list the keys sorted.
  EXPECT_EQ(app::perf::to_json(session).dump(),
            R"({"id":"p1","meta":{"code":0},"samples":[],"spans":[],"startedAtMs":1735689600000,"status":"ok",)"
            R"("totalDurationMs":0.0,"type":"launch"})");
}

TEST(PerfTracer, MergingMetaKeepsObjectsOnly) {
  struct Case {
    // The target before the merge, the source, and the target expected afterwards; nullopt stands
    // for an absent meta.
    std::optional<Json> target, source, merged;
  };
  // A source that is not an object changes nothing, so an absent target stays absent when given 5.
  // A target that is absent or not an object, such as "text", gives way to an object source, and
  // where both have a key the source wins.
  const Case cases[] = {
      {Json{{"a", 1}}, Json{{"a", 2}, {"b", 3}}, Json{{"a", 2}, {"b", 3}}},
      {Json{{"a", 1}}, Json::array({1}), Json{{"a", 1}}},
      {std::nullopt, Json{{"b", 3}}, Json{{"b", 3}}},
      {Json("text"), Json{{"b", 3}}, Json{{"b", 3}}},
      {Json{{"a", 1}}, std::nullopt, Json{{"a", 1}}},
      {std::nullopt, Json(5), std::nullopt},
  };
  for (const auto& c : cases) {
    // The merge changes its target in place, so it works on a copy of the constant case.
    std::optional<Json> target = c.target;
    app::perf::merge_json_objects(target, c.source);
    EXPECT_EQ(target, c.merged);
  }
}

}  // namespace
