#pragma once
// Facts about the machine, as the launcher tells them to the page and puts them in its reports: the operating
// system and the architecture, physical memory, the logical processors, the processor load, the system's version.
//
// The Linux layer reads /proc and /etc/os-release; the readers are split from the parsers of those files so the
// parsers can be tried on fixture texts. Nothing here fails: what cannot be read gives zeros or empty texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::sysinfo {

// The operating system as the page and the reports name it: "linux" here ("win32" on Windows).
std::string_view os_name();
// The processor architecture: "x64" on x86-64, "arm64" on 64-bit ARM.
std::string_view arch_name();

struct Memory {
  std::uint64_t total_bytes = 0;      // physical memory
  std::uint64_t available_bytes = 0;  // what programs can still have; never above total_bytes
};

struct Processors {
  std::uint32_t logical = 0;  // logical processors listed
  std::string first_brand;    // the first one's model name, as the system writes it (not trimmed)
};

// Time the processors spent since boot, in the system's ticks, summed over all of them.
struct CpuTimes {
  std::uint64_t total = 0;  // every state but the guest ones (already counted in user time)
  std::uint64_t idle = 0;   // idle and waiting for input/output
};

// ---- the host ----

// One reading of /proc/meminfo: zeros when it cannot be read.
Memory read_memory();
// /proc/cpuinfo: no processor and an empty brand when it cannot be read.
Processors read_processors();
// The "cpu" line of /proc/stat; nullopt when it cannot be read.
std::optional<CpuTimes> read_cpu_times();
// "<VERSION_ID of os-release> (<kernel release>)", e.g. "12 (6.1.0-18-amd64)"; either part alone when the other
// is unknown ("12", "(6.1.0-18-amd64)"); empty when neither is known.
std::string read_os_version();

// ---- parsers of the files' texts ----

// "MemTotal" and "MemAvailable" (kB) in bytes, the available figure capped at the total; nullopt without
// "MemTotal". A missing "MemAvailable" counts as 0.
std::optional<Memory> parse_meminfo(std::string_view text);
// The "processor" entries and the first "model name".
Processors parse_cpuinfo(std::string_view text);
// The aggregate "cpu" line; nullopt when it is missing or holds fewer than four figures.
std::optional<CpuTimes> parse_proc_stat(std::string_view text);
// The value of VERSION_ID (quotes removed); nullopt when absent or empty.
std::optional<std::string> parse_os_release_version_id(std::string_view text);
std::string format_os_version(const std::optional<std::string>& version_id, const std::optional<std::string>& kernel);

// The load between two readings in percent: busy time (total minus idle) over total time, both as changes between
// the readings. Not a number when no time passed between them (or the counters went backwards).
float cpu_load_percent(const CpuTimes& before, const CpuTimes& after);

}  // namespace platform::sysinfo
