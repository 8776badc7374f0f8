#pragma once
// The perf report: one JSON document with facts about the build and the machine, perf sessions (redacted) and,
// for a full report, the redacted tail of "main.log", gzipped. The page reads it and the launcher uploads it.
//
// A single-session report carries one session as recorded (redacted); a full report carries every session given,
// without the steps on single files ("download <path>", "verify <path>"...), and the log tail when a log folder is
// given. Building takes no lock: the sessions are a copy taken under the tracer's lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/runtime/clock.hpp"
#include "src/diagnostics/perf.hpp"
#include "src/diagnostics/redaction.hpp"

namespace app::perf {

struct PerfReportMeta {
  std::string app_version;
  std::string channel = "production";
  std::string os;          // "linux" ("win32" on Windows)
  std::string os_version;  // "<VERSION_ID> (<kernel release>)"
  std::string arch;        // "x64"
  std::string cpu;         // the first processor's brand, trimmed
  std::uint32_t cores = 0;
  std::uint64_t ram_total_mb = 0;
  std::string gpu;
  std::string locale = "fr";
};

struct PerfLogFile {
  std::string gzip_base64;       // Base64 (with padding) of the gzip member of the redacted text
  std::uint64_t size_bytes = 0;  // bytes of the redacted text before compression
  bool truncated = false;        // the file was longer than kLogTailBytes
};

struct PerfReport {
  PerfReportMeta meta;
  std::vector<PerfSession> sessions;
  std::uint64_t generated_at = 0;  // wall clock, milliseconds since the Unix epoch
  std::optional<PerfLogFile> log_file;
};

// The report's JSON value ({"meta", "sessions", "generatedAt", "logFile"?}; keys come out sorted).
core::json::Json to_json(const PerfReport& report);

// The facts of the machine a report carries.
struct MachineFacts {
  std::string os_version;
  std::string cpu_brand;  // as the system gives it
  std::uint32_t cores = 0;
  std::uint64_t ram_total_bytes = 0;
};
// Read afresh from the system-information layer.
MachineFacts read_machine_facts();

// Where a report's outside inputs come from; tests replace them.
struct ReportSources {
  EnvLookup env = process_environment;
  std::function<MachineFacts()> machine = read_machine_facts;
  const core::Clock* clock = &core::real_clock();
};

// At most this many bytes from the end of the log are read.
inline constexpr std::uint64_t kLogTailBytes = 524'288;

// "main.log" in the folder "logs" of the application data folder.
std::filesystem::path log_file_path(const std::filesystem::path& app_data_dir);

// The last kLogTailBytes of the log (the whole file when shorter; cut after its first line feed when longer),
// lines redacted and joined by line feeds, compressed. nullopt when the file cannot be read or compression fails.
std::optional<PerfLogFile> read_log_tail(const RedactionContext& context, const std::filesystem::path& log_file);

// Drops the spans whose names are file steps; the spans they enclosed lose their parent.
void trim_file_step_spans(PerfSession& session);

// Builds a report of `sessions` (in the order given). With `full_report`: file steps trimmed and, with a
// `log_base` (the application data folder), the log tail attached. Never fails.
PerfReport build_perf_report(std::string app_version, const std::optional<std::filesystem::path>& log_base,
                             std::vector<PerfSession> sessions, bool full_report, const ReportSources& sources = {});

}  // namespace app::perf
