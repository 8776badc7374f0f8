// Perf reports: the log tail (bounds, line ends, compression), trimming of file steps, redaction of sessions and
// the machine's facts.

#include "src/diagnostics/perf_report.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/gunzip.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using app::perf::PerfSession;
using app::perf::PerfSpan;
using core::json::Json;

// Creates the parent folders, so a "logs" folder need not exist beforehand. Binary mode keeps
// "\r\n" as given, and truncation lets the cases of one test reuse a single path. The temporary
// stream is closed on return, so the bytes can be read at once.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The gzip member's bytes, checked to carry the fixed header, and what it inflates to.
struct Inflated {
  std::vector<std::uint8_t> member;
  std::string text;
};

// Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. Bad Base64 gives an empty member and text; a member that does not inflate keeps its bytes
// and gives empty text. Callers must check the size before looking into the member.
Inflated inflate_member(const std::string& base64) {
  Inflated out;
  auto bytes = core::crypto::base64_decode(base64);
  EXPECT_TRUE(bytes.has_value()) << "not Base64 with padding";
  if (!bytes) return out;
  out.member = *bytes;
  auto text = testsupport::gunzip_member(out.member);
  EXPECT_TRUE(text.has_value()) << "not one whole gzip member";
  out.text = text.value_or("");
  return out;
}

// The first ten bytes of the member must equal these for every log, the empty one included.
const std::vector<std::uint8_t> kHeader = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xFF};

// An environment that answers nothing leaves no home folder or user name to replace. Other
// redactions still apply, which is why the test text below avoids anything they could touch.
app::perf::RedactionContext no_redaction() {
  return app::perf::build_redaction_context([](const char*) { return std::nullopt; });
}

TEST(PerfReportLog, TheTailIsTheLastHalfMebibyteFromItsFirstWholeLine) {
  testsupport::TempDir dir;
  const fs::path log = dir / "main.log";
  const std::size_t limit = app::perf::kLogTailBytes;
  // Log-like lines of 40 bytes (no run long enough for redaction to touch): a file of exactly `limit` bytes ends
  // on a line feed.
  const std::string line = "[2026-01-31 14:05:09.123] [INFO] ok 421\n";
  ASSERT_EQ(line.size(), 40u);
  // With a limit of 524288, 13107 lines of 40 bytes make 524280. Four times "y " brings it to
  // 524288, the resize cuts that to 524287, and the line feed added last fills the limit exactly.
  std::string exact;
  while (exact.size() + line.size() <= limit) exact += line;
  while (exact.size() < limit - 1) exact += "y ";
  exact.resize(limit - 1);
  exact += "\n";
  ASSERT_EQ(exact.size(), limit);
  // Two bytes are added at a time, so this hits the limit exactly as long as the limit is even.
  // With "head\n" in front, the tail then begins right at the first "z".
  std::string tail_without_feed;
  while (tail_without_feed.size() < limit) tail_without_feed += "z ";

  // "file" is what gets written and "text" what the tail must inflate to; the expected size is
  // taken from "text".
  struct Case {
    std::string name, file, text;
    bool truncated;
  };
  // The rules behind the expected texts: one line feed at the very end is dropped, so "\n" gives
  // an empty text, and a carriage return goes only when a line feed follows it, so the one after
  // "three" stays. In the case one byte over, the tail equals "exact"; losing its first 40-byte
  // line and its last line feed leaves 524288 - 41 = 524247 bytes.
  const Case cases[] = {
      // read whole, nothing cut at its start
      {"exactly the limit", exact, exact.substr(0, exact.size() - 1), false},
      // read from offset 1: the cut first line goes, up to its line feed
      {"one byte over", "a" + exact, exact.substr(line.size(), exact.size() - line.size() - 1), true},
      // no line feed in the tail: it stays whole, from the middle of a line
      {"no line feed in the tail", "head\n" + tail_without_feed, tail_without_feed, true},
      {"carriage returns before line feeds", "one\r\ntwo\r\n\r\nthree\r", "one\ntwo\n\nthree\r", false},
      {"a last line without a line feed", "one\ntwo", "one\ntwo", false},
      {"empty", "", "", false},
      {"a lone line feed", "\n", "", false},
  };
  for (const auto& c : cases) {
    write_file(log, c.file);
    const auto tail = app::perf::read_log_tail(no_redaction(), log);
    ASSERT_TRUE(tail.has_value()) << c.name;
    EXPECT_EQ(tail->truncated, c.truncated) << c.name;
    EXPECT_EQ(tail->size_bytes, c.text.size()) << c.name;
    const Inflated inflated = inflate_member(tail->gzip_base64);
    // Fatal, since the next line reads ten bytes from the member and would run past the end of a
    // shorter one.
    ASSERT_GE(inflated.member.size(), kHeader.size()) << c.name;
    EXPECT_EQ(std::vector<std::uint8_t>(inflated.member.begin(), inflated.member.begin() + 10), kHeader) << c.name;
    // (Compared whole without printing half a mebibyte on failure.)
    EXPECT_TRUE(inflated.text == c.text) << c.name << ": " << inflated.text.size() << " bytes inflated, starting "
                                         << inflated.text.substr(0, 60);
  }

  fs::remove(log);
  // A log that is absent gives no tail at all, unlike the empty file above, which gives a tail
  // with empty text.
  EXPECT_EQ(app::perf::read_log_tail(no_redaction(), log), std::nullopt);
}

TEST(PerfReportLog, LinesAreRedactedOneByOneAndTheSizeCountsTheRedactedText) {
  testsupport::TempDir dir;
  const fs::path log = dir / "main.log";
  // The byte \xff is not valid UTF-8; the expected text has the three-byte replacement character
  // in its place. The space after it also ends the hex escape in the literal.
  write_file(log, "[INFO] ok\r\n[INFO] requete : Bearer abcdefghijklmnop\n[WARN] \xff /home/bob/x\n");
  const auto context = app::perf::build_redaction_context([](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return "/home/bob";
    return std::nullopt;
  });
  const auto tail = app::perf::read_log_tail(context, log);
  ASSERT_TRUE(tail.has_value());
  const std::string expected = "[INFO] ok\n[INFO] requete : Bearer [REDACTED]\n[WARN] \xEF\xBF\xBD ~/x";
  EXPECT_EQ(inflate_member(tail->gzip_base64).text, expected);
  // The file has 73 bytes and the redacted text 59: the credential loses 6, the home path 8, the
  // carriage return and the last line feed 1 each, while the replacement character adds 2.
  EXPECT_EQ(tail->size_bytes, expected.size());
}

// Builds a span without an end. The session id is "p" even for spans placed in another session;
// the tests here do not compare it.
PerfSpan span(std::string id, std::string name, std::optional<std::string> parent = std::nullopt) {
  PerfSpan s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.parent_id = std::move(parent);
  s.session_id = "p";
  s.phase = "other";
  s.start_ns = "0";
  return s;
}

std::vector<std::string> span_names(const PerfSession& session) {
  std::vector<std::string> names;
  for (const auto& s : session.spans) names.push_back(s.name);
  return names;
}

// Replaces the environment, the machine's facts and the clock, so reports come out the same on
// every machine. The clock is kept by pointer and must outlive the returned sources.
app::perf::ReportSources fixed_sources(testsupport::FakeClock& clock) {
  app::perf::ReportSources sources;
  sources.env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return "/home/bob";
    if (std::string_view(name) == "USER") return "bob";
    return std::nullopt;
  };
  // The brand has blanks at both ends to show that they are trimmed, and the memory is 32 GiB plus
  // less than one MiB to show that the remainder is dropped.
  sources.machine = [] {
    return app::perf::MachineFacts{.os_version = "12 (6.1.0-18-amd64)",
                                   .cpu_brand = " \tAMD Ryzen 7 5800X 8-Core Processor  \n",
                                   .cores = 16,
                                   .ram_total_bytes = (std::uint64_t{32} << 30) + 123456};
  };
  sources.clock = &clock;
  return sources;
}

TEST(PerfReport, FullReportsDropFileStepsAndCarryTheLogWhileSingleSessionReportsKeepEverything) {
  testsupport::TempDir data;
  write_file(data / "logs" / "main.log", "[INFO] demarrage\n");
  testsupport::FakeClock clock;
  PerfSession session;
  session.id = "p";
  session.type = "launch";
  // A small tree: "b" and "d" are under "a", "c" is under "b", and "e" stands alone. Of the names
  // that hold a path, "verify ..." counts as a file step while "downloading ..." does not, so a
  // full report loses "b" alone.
  session.spans = {span("a", "Prepare"), span("b", "verify /home/bob/lib/x.jar", "a"),
                   span("c", "Check", "b"), span("d", "downloading /lib/y.jar", "a"), span("e", "Download y")};
  PerfSession all_steps;
  all_steps.id = "q";
  all_steps.spans = {span("f", "hash /x"), span("g", "copy /y", "f")};

  const auto full = app::perf::build_perf_report("1.0.17", data.path(), {session, all_steps}, true,
                                                 fixed_sources(clock));
  ASSERT_EQ(full.sessions.size(), 2u);
  EXPECT_EQ(span_names(full.sessions[0]),
            (std::vector<std::string>{"Prepare", "Check", "downloading /lib/y.jar", "Download y"}));
  EXPECT_EQ(full.sessions[0].spans[1].parent_id, std::nullopt);  // its parent left with the file step
  // This parent is still in the report, so the link is kept; only links to removed spans are
  // cleared.
  EXPECT_EQ(full.sessions[0].spans[2].parent_id, "a");
  EXPECT_TRUE(full.sessions[1].spans.empty());  // the session stays, without spans
  ASSERT_TRUE(full.log_file.has_value());
  EXPECT_EQ(inflate_member(full.log_file->gzip_base64).text, "[INFO] demarrage");

  const auto single = app::perf::build_perf_report("1.0.17", std::nullopt, {session}, false, fixed_sources(clock));
  ASSERT_EQ(single.sessions.size(), 1u);
  // Nothing left out, names redacted.
  EXPECT_EQ(span_names(single.sessions[0]),
            (std::vector<std::string>{"Prepare", "verify ~/lib/x.jar", "Check", "downloading /lib/y.jar",
                                      "Download y"}));
  // With "b" still in the list, the link from "c" to it stays, unlike in the full report.
  EXPECT_EQ(single.sessions[0].spans[2].parent_id, "b");
  EXPECT_FALSE(single.log_file.has_value());
  // An absent log leaves the key out altogether; it is not written as null.
  EXPECT_FALSE(app::perf::to_json(single).contains("logFile"));

  // A full report without a log folder, or whose log cannot be read, has no log either.
  EXPECT_FALSE(app::perf::build_perf_report("1.0.17", std::nullopt, {session}, true, fixed_sources(clock)).log_file);
  // The folder "elsewhere" was never created: a log that cannot be read leaves the rest of the
  // report standing.
  EXPECT_FALSE(
      app::perf::build_perf_report("1.0.17", data / "elsewhere", {session}, true, fixed_sources(clock)).log_file);
}

TEST(PerfReport, SessionsAreRedactedAndTheMetaDescribesThisMachine) {
  testsupport::FakeClock clock;
  // Moves the clock off its starting time, so that generatedAt below shows it was read from this
  // clock: 1735689600000 + 1234.
  clock.advance(std::chrono::milliseconds(1234));
  PerfSession session;
  session.id = "p";
  session.type = "client";
  session.started_at_ms = 42;
  session.meta = Json{{"instance", "bob's pack at /home/bob/x"}};
  PerfSpan mark = span("m", "download /home/bob/x");
  // The inner braces make an array of a text and a number, to show that redaction reaches into
  // nested values and leaves the number as it is.
  mark.meta = Json{{"stack", {"Bearer abc", 3}}};
  mark.error = app::perf::PerfError{"failed for bob", "at /home/bob/y"};
  session.spans = {mark};
  // A full copy with another id, so the order of the two sessions can be told from their ids.
  PerfSession second = session;
  second.id = "r";

  const auto report = app::perf::build_perf_report("1.0.17", std::nullopt, {session, second}, false,
                                                   fixed_sources(clock));
  const Json json = app::perf::to_json(report);
  // The CPU name comes without its outer blanks, and ramTotalMb is (32 * 1024^3 + 123456) / 1024^2
  // rounded down, which is 32768.
  EXPECT_EQ(json["meta"], (Json{{"appVersion", "1.0.17"},
                                {"channel", "production"},
                                {"os", "linux"},
                                {"osVersion", "12 (6.1.0-18-amd64)"},
                                {"arch", "x64"},
                                {"cpu", "AMD Ryzen 7 5800X 8-Core Processor"},
                                {"cores", 16},
                                {"ramTotalMb", 32768},
                                {"gpu", ""},
                                {"locale", "fr"}}));
  EXPECT_EQ(json["generatedAt"], 1735689600000u + 1234u);
  ASSERT_EQ(json["sessions"].size(), 2u);
  EXPECT_EQ(json["sessions"][0]["id"], "p");  // in the order given
  EXPECT_EQ(json["sessions"][1]["id"], "r");
  const Json& s = json["sessions"][0];
  // The home path is replaced as a whole, giving "~/x" and not "/home/[user]/x"; the user name
  // standing alone becomes "[user]".
  EXPECT_EQ(s["meta"]["instance"], "[user]'s pack at ~/x");
  EXPECT_EQ(s["samples"], Json::array());
  const Json& m = s["spans"][0];
  EXPECT_EQ(m["name"], "download ~/x");
  EXPECT_EQ(m["meta"], (Json{{"stack", {"Bearer [REDACTED]", 3}}}));
  EXPECT_EQ(m["error"], (Json{{"message", "failed for [user]"}, {"stack", "at ~/y"}}));
  EXPECT_EQ(m["id"], "m");  // ids, phases and times are not touched
  // Written out, every object lists its keys in byte order.
  EXPECT_THAT(json.dump(), testing::StartsWith(R"({"generatedAt":1735689601234,"meta":{"appVersion":"1.0.17",)"));
}

}  // namespace
