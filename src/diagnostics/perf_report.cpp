/*
 * Turns copied sessions into a report that can leave the machine, and the report into JSON. One
 * redaction context, built from the environment at the start, serves both the sessions and the
 * log. For a full report the file steps are removed first, then each session is redacted, then the
 * log tail is read; the machine's facts and the time come last. A log that cannot be read or
 * compressed only leaves its part out, so the report is still made.
 */
#include "src/diagnostics/perf_report.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include "core/compress/gzip.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/utf8.hpp"
#include "platform/system_info/system_info.hpp"

namespace app::perf {

using core::json::Json;

namespace {

// The gzip level of the log tail (of 0 to 9).
constexpr int kLogCompressionLevel = 6;

// Covers the metadata, the span names and the error texts. Ids, types and phases go out as
// recorded, so a new field holding free text has to be added here.
void redact_session(const RedactionContext& context, PerfSession& session) {
  if (session.meta) redact_json_value(context, *session.meta);
  for (auto& span : session.spans) {
    span.name = redact_text(context, span.name);
    if (span.meta) redact_json_value(context, *span.meta);
    if (span.error) {
      span.error->message = redact_text(context, span.error->message);
      if (span.error->stack) span.error->stack = redact_text(context, *span.error->stack);
    }
  }
}

// The lines of `text`, redacted and joined by single line feeds. A line ends at a line feed, with a carriage
// return just before it; a last line without a line feed counts, a final line feed adds no empty line.
std::string redact_lines(const RedactionContext& context, std::string_view text) {
  std::string out;
  bool first = true;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    // Only a carriage return followed by a line feed belongs to the line's end: "a\r\nb\r" gives
    // "a\nb\r".
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The flag is needed because the first line can be empty: for "\nb" the output is still empty
    // at the second line, yet a separator is due.
    if (!first) out += '\n';
    first = false;
    // Redacting line by line keeps a pattern from matching across a line break, which the white
    // space in the credential pattern would otherwise allow.
    out += redact_text(context, line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return out;
}

}  // namespace

Json to_json(const PerfReport& report) {
  const PerfReportMeta& m = report.meta;
  Json meta = {{"appVersion", m.app_version}, {"channel", m.channel}, {"os", m.os},
               {"osVersion", m.os_version},   {"arch", m.arch},       {"cpu", m.cpu},
               {"cores", m.cores},            {"ramTotalMb", m.ram_total_mb}, {"gpu", m.gpu},
               {"locale", m.locale}};
  Json sessions = Json::array();
  for (const auto& session : report.sessions) sessions.push_back(to_json(session));
  Json out = {{"meta", std::move(meta)}, {"sessions", std::move(sessions)}, {"generatedAt", report.generated_at}};
  // Without a log the key is left out, not written as null.
  if (report.log_file) {
    out["logFile"] = {{"gzipBase64", report.log_file->gzip_base64},
                      {"sizeBytes", report.log_file->size_bytes},
                      {"truncated", report.log_file->truncated}};
  }
  return out;
}

MachineFacts read_machine_facts() {
  MachineFacts facts;
  facts.ram_total_bytes = platform::sysinfo::read_memory().total_bytes;
  auto processors = platform::sysinfo::read_processors();
  // Counts logical processors, so a core running two threads counts twice.
  facts.cores = processors.logical;
  facts.cpu_brand = std::move(processors.first_brand);
  facts.os_version = platform::sysinfo::read_os_version();
  return facts;
}

std::filesystem::path log_file_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "logs" / "main.log";
}

std::optional<PerfLogFile> read_log_tail(const RedactionContext& context, const std::filesystem::path& log_file) {
  // Binary mode keeps file positions and byte counts exact, with no line-end translation.
  std::ifstream in(log_file, std::ios::binary);
  if (!in) return std::nullopt;
  // The length as the open file has it now; what the logger appends while we read is read too.
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  // tellg gives -1 on failure, which would become a huge size in the cast below.
  if (length < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(length);
  const bool truncated = size > kLogTailBytes;
  // A file of 600,000 bytes is read from 75,712 on. One of exactly 524,288 bytes is read from 0
  // and does not count as truncated.
  in.seekg(static_cast<std::streamoff>(size >= kLogTailBytes ? size - kLogTailBytes : 0), std::ios::beg);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;

  // The start position can fall inside a multi-byte character, and the log may hold other invalid
  // bytes, so the text is made valid UTF-8 before it is split and redacted.
  std::string text = core::text::to_utf8_lossy(bytes);
  std::string_view tail = text;
  // Read from inside the file: the first line is cut, so it goes (unless there is no other).
  if (truncated) {
    if (const std::size_t feed = tail.find('\n'); feed != std::string_view::npos) tail.remove_prefix(feed + 1);
  }
  const std::string redacted = redact_lines(context, tail);
  auto compressed = core::compress::gzip(redacted, kLogCompressionLevel);
  if (!compressed) return std::nullopt;
  return PerfLogFile{.gzip_base64 = core::crypto::base64_encode(*compressed),
                     .size_bytes = redacted.size(),
                     .truncated = truncated};
}

void trim_file_step_spans(PerfSession& session) {
  std::set<std::string, std::less<>> dropped;
  // The ids are gathered before anything is erased, because the last loop needs them to recognise
  // children of dropped spans.
  for (const auto& span : session.spans) {
    if (is_file_step_name(span.name)) dropped.insert(span.id);
  }
  if (dropped.empty()) return;
  std::erase_if(session.spans, [&](const PerfSpan& span) { return dropped.contains(span.id); });
  for (auto& span : session.spans) {
    // The child becomes top-level and does not move up to its grandparent. If "download a.jar" sat
    // inside "prepare" and held "connect", then "connect" ends with no parent.
    if (span.parent_id && dropped.contains(*span.parent_id)) span.parent_id.reset();
  }
}

PerfReport build_perf_report(std::string app_version, const std::optional<std::filesystem::path>& log_base,
                             std::vector<PerfSession> sessions, bool full_report, const ReportSources& sources) {
  const RedactionContext context = build_redaction_context(sources.env);
  PerfReport report;
  for (auto& session : sessions) {
    // File steps are told by their names as recorded, so redaction does not change what is left out.
    if (full_report) trim_file_step_spans(session);
    // Changes the sessions in place. They are this function's own, taken by value, so the tracer's
    // records stay as they were.
    redact_session(context, session);
  }
  report.sessions = std::move(sessions);
  if (full_report && log_base) report.log_file = read_log_tail(context, log_file_path(*log_base));

  MachineFacts machine = sources.machine();
  report.meta.app_version = std::move(app_version);
  report.meta.os = std::string(platform::sysinfo::os_name());
  report.meta.os_version = std::move(machine.os_version);
  report.meta.arch = std::string(platform::sysinfo::arch_name());
  report.meta.cpu = std::string(core::text::trim_white_space(machine.cpu_brand));
  report.meta.cores = machine.cores;
  // A shift by 20 divides by 1,048,576 and rounds down: 17,179,869,184 bytes give 16,384.
  report.meta.ram_total_mb = machine.ram_total_bytes >> 20;
  report.generated_at = wall_clock_ms(*sources.clock);
  return report;
}

}  // namespace app::perf
