/*
 * Gathers the operating system's version, memory, processor and CPU-time figures from /proc, the
 * os-release file and uname. The read_* functions fetch text and hand it to the parsers, which
 * work on the text alone and so can be run on fixed samples. A missing file or figure ends as a
 * default value, an empty text or nullopt rather than an exception. CPU load needs two
 * read_cpu_times() samples taken some time apart, compared by cpu_load_percent().
 */
#include "platform/system_info/system_info.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace platform::sysinfo {

namespace {

// The whole of a small file (those of /proc report no size); nullopt when it cannot be read.
std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  // An empty file gives an empty text, not nullopt: inserting nothing sets the fail bit on `text`,
  // which is not checked.
  return std::move(text).str();
}

// Calls `line(text)` for each line of `text`.
template <class F>
void for_each_line(std::string_view text, F line) {
  // A last line without a newline is still delivered, and a final newline adds no empty line after
  // it.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The first whole number of `text` (after blanks); nullopt when there is none or it overflows.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  text = trim_blanks(text);
  std::uint64_t value = 0;
  // from_chars skips no blanks itself, hence the trim. It stops at the first non-digit, so "16384
  // kB" gives 16384.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view os_name() {
#if defined(_WIN32)
  return "win32";
#else
  return "linux";
#endif
}

// Fixed when compiled, so it names the architecture of the build, not of the machine.
std::string_view arch_name() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "unknown";
#endif
}

std::optional<Memory> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total_kb, available_kb;
  for_each_line(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    if (key == "MemTotal") total_kb = leading_number(line.substr(colon + 1));
    if (key == "MemAvailable") available_kb = leading_number(line.substr(colon + 1));
  });
  if (!total_kb) return std::nullopt;
  constexpr std::uint64_t kMaxKb = std::numeric_limits<std::uint64_t>::max() / 1024;
  Memory memory;
  // Figures are in units of 1024 bytes: 16384 becomes 16777216. Capping before the multiplication
  // keeps a huge figure from wrapping round.
  memory.total_bytes = std::min(*total_kb, kMaxKb) * 1024;
  // A missing MemAvailable counts as 0, and available never exceeds total.
  memory.available_bytes = std::min(std::min(available_kb.value_or(0), kMaxKb) * 1024, memory.total_bytes);
  return memory;
}

Processors parse_cpuinfo(std::string_view text) {
  Processors processors;
  bool brand_seen = false;
  for_each_line(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // The key is padded before its colon ("model name\t: ..."), so it must be trimmed to match.
    const std::string_view key = trim_blanks(line.substr(0, colon));
    if (key == "processor") ++processors.logical;
    if (key == "model name" && !brand_seen) {
      brand_seen = true;
      processors.first_brand = std::string(line.substr(colon + 1));
    }
  });
  return processors;
}

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
  std::optional<CpuTimes> times;
  for_each_line(text, [&](std::string_view line) {
    // The blank after "cpu" picks the line that sums all processors; "cpu0" and the like do not
    // match.
    if (times || !line.starts_with("cpu ")) return;
    std::vector<std::uint64_t> figures;
    std::istringstream words{std::string(line.substr(4))};
    for (std::string word; words >> word;) {
      auto figure = leading_number(word);
      if (!figure) break;
      figures.push_back(*figure);
    }
    // Without the fourth figure there is no idle time to report.
    if (figures.size() < 4) return;
    // user nice system idle iowait irq softirq steal guest guest_nice: the guest times are already in user and
    // nice, so the total stops at steal.
    CpuTimes t;
    for (std::size_t i = 0; i < std::min<std::size_t>(figures.size(), 8); ++i) t.total += figures[i];
    // Waiting for I/O counts as idle. For "cpu  100 0 50 800 50" the total is 1000 and idle is
    // 850.
    t.idle = figures[3] + (figures.size() > 4 ? figures[4] : 0);
    times = t;
  });
  return times;
}

std::optional<std::string> parse_os_release_version_id(std::string_view text) {
  std::optional<std::string> version;
  for_each_line(text, [&](std::string_view line) {
    line = trim_blanks(line);
    if (!line.starts_with("VERSION_ID=")) return;
    std::string_view value = line.substr(std::string_view("VERSION_ID=").size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // The last VERSION_ID line wins, and an empty one clears an earlier value.
    version = value.empty() ? std::nullopt : std::optional<std::string>(value);
  });
  return version;
}

// "24.04" and "6.8.0" give "24.04 (6.8.0)"; a kernel alone gives "(6.8.0)".
std::string format_os_version(const std::optional<std::string>& version_id, const std::optional<std::string>& kernel) {
  std::string text = version_id.value_or("");
  if (kernel && !kernel->empty()) {
    if (!text.empty()) text += ' ';
    text += "(" + *kernel + ")";
  }
  return text;
}

float cpu_load_percent(const CpuTimes& before, const CpuTimes& after) {
  // The counters are unsigned, so a step backwards would wrap to a huge difference, and equal
  // totals would divide by zero. Callers must expect NaN.
  if (after.total <= before.total || after.idle < before.idle) return std::numeric_limits<float>::quiet_NaN();
  const double total = static_cast<double>(after.total - before.total);
  const double idle = static_cast<double>(after.idle - before.idle);
  // Total 1000 to 1200 with idle 850 to 1000 gives (200 - 150) / 200, so 25 percent.
  return static_cast<float>((total - idle) / total * 100.0);
}

Memory read_memory() {
  const auto text = read_text("/proc/meminfo");
  if (!text) return {};
  return parse_meminfo(*text).value_or(Memory{});
}

Processors read_processors() {
  const auto text = read_text("/proc/cpuinfo");
  return text ? parse_cpuinfo(*text) : Processors{};
}

std::optional<CpuTimes> read_cpu_times() {
  const auto text = read_text("/proc/stat");
  return text ? parse_proc_stat(*text) : std::nullopt;
}

std::string read_os_version() {
  std::optional<std::string> version;
  // The file's standard place, then the vendor's fallback.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = read_text(path)) {
      version = parse_os_release_version_id(*text);
      // The first readable file decides, even when it holds no VERSION_ID.
      break;
    }
  }
  std::optional<std::string> kernel;
  if (utsname names{}; ::uname(&names) == 0) kernel = std::string(names.release);
  return format_os_version(version, kernel);
}

}  // namespace platform::sysinfo
