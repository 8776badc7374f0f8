// Instance preparation on large instances, beside the tools that do the same work, in one run.
//
// For each instance size of --files (default 5,000 and 20,000 files, --mib MiB in all, default 1,024), served
// from memory by the loopback mirror:
//
//   (a) cold download: the first `prepare_instance`, which downloads every file;
//   (b) warm run: `prepare_instance` again, everything present and trusted through the verify cache (nothing
//       hashed, nothing downloaded), against `find <data folder> -type f -printf '%s %T@\n'` over the same
//       files: the floor of a check that still looks at every file. Goal: warm / find <= 1.0 (stretch 0.5);
//       The CPU time of the warm run beside find's, per file: the launcher's threads (this process's, less
//       the mirror's, which serves the version and list requests of every run), and the whole process's;
//   (c) cold verification: the verify cache removed, so the verification hashes every file, against
//       `openssl sha1` with one batch of files per core (`xargs -0 -P<cores> -n <files / cores>`: the baseline
//       that counts, goal <= 1.0), `xargs -0 -P16 -n 64 openssl sha1` (many small batches: process starts) and
//       `xargs -0 -P16 -n 64 sha1sum` over the same files; the step and the whole preparation are timed, with
//       the cold / warm ratio under the same cache condition.
//
// Then peak memory (--memory-files, default 20,000 and 80,000 files): a cold download + verification, and a warm
// run, each in a process of its own (this program started again), the mirror in this one; the figure is the
// growth of the peak resident size per added file, beside a process that only starts the runtimes.
// (b) and (c) run twice: with the files in the page cache, and from the disk. From the disk means the system's
// caches dropped (sync; echo 3 > /proc/sys/vm/drop_caches) before every measurement, on both sides; that needs
// root, and without it only the files' data is evicted (posix_fadvise), which the report then says.
//
// The measurements of one comparison are interleaved (ours, the tools, ours, ...; the order turns each round)
// and reported as median with the spread (lowest-highest) of --runs rounds (default 9 warm, --cold-runs 3
// cold). Other options: --dir PATH (scratch folder; default: the system temp), --warm-only (skip (c)),
// --memory-files N,M (empty: no memory figures), --profile-warm N and --profile-cold N (after the download,
// only N warm runs, or N cold verifications, back to back, for a profiler: no baseline, no goal line). The
// report ends with one "goal:" line per goal.
// Options of other benchmarks are ignored.

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/quiet_spawn.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/prepare/prepare.hpp"
#include "tests/support/mc_mirror.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

struct Options {
  std::vector<std::size_t> files = {5000, 20000};
  std::size_t mib = 1024;
  int runs = 9;
  int cold_runs = 3;
  bool warm_only = false;
  int profile_runs = 0;  // --profile-warm N or --profile-cold N: only N such runs after the download
  bool profile_cold = false;
  std::vector<std::size_t> memory_files = {20000, 80000};
  fs::path dir;
};

std::vector<std::size_t> parse_sizes(const std::string& text) {
  std::vector<std::size_t> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) out.push_back(std::max<std::size_t>(100, std::stoul(item)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--warm-only") {
      o.warm_only = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const std::string value = argv[++i];
    if (key == "--files") {
      o.files = parse_sizes(value);
    } else if (key == "--memory-files") {
      o.memory_files = parse_sizes(value);
    } else if (key == "--mib") {
      o.mib = std::max<std::size_t>(1, std::stoul(value));
    } else if (key == "--runs") {
      o.runs = std::max(1, std::stoi(value));
    } else if (key == "--profile-warm" || key == "--profile-cold") {
      o.profile_runs = std::max(1, std::stoi(value));
      o.profile_cold = key == "--profile-cold";
    } else if (key == "--cold-runs") {
      o.cold_runs = std::max(1, std::stoi(value));
    } else if (key == "--dir") {
      o.dir = value;
    } else {
      std::fprintf(stderr, "bench_prepare: option %s ignored\n", key.c_str());
    }
  }
  if (o.dir.empty()) o.dir = fs::temp_directory_path() / fmt::format("launcher-bench-prepare-{}", ::getpid());
  return o;
}

double cpu_seconds(const struct rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time (user + system) of this process so far.
double own_cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

// CPU time so far of the loopback mirror's threads: those that carry the program's own name, the main thread
// (which only waits for the preparation, and reads these figures) aside. The mirror stands in for the remote
// services: its work is the servers', not the launcher's. Every thread of the launcher is named after its
// runtime or pool.
double mirror_cpu_seconds() {
  auto read_line = [](const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
  };
  const std::string own = read_line("/proc/self/comm");
  double seconds = 0;
  std::error_code ec;
  const std::string main_thread = std::to_string(::getpid());
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    if (task.path().filename() == main_thread || read_line(task.path() / "comm") != own) continue;
    // The first figure of schedstat: time spent on a processor, in nanoseconds.
    const std::string schedstat = read_line(task.path() / "schedstat");
    seconds += static_cast<double>(std::strtoull(schedstat.c_str(), nullptr, 10)) / 1e9;
  }
  return seconds;
}

// Runs a program with an argument list, output discarded; returns its exit status (-1 when it did not start).
// `cpu` receives the CPU time of the program (user + system, its children included when it waited for them).
int run_program(const std::vector<std::string>& args, double* cpu = nullptr) {
  const pid_t pid = bench::spawn_quiet(args);
  if (pid < 0) return -1;
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (cpu != nullptr) *cpu = cpu_seconds(usage);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Empties the caches before a measurement "from the disk".
class CacheDropper {
 public:
  // Tries the system-wide drop once, so the report can say which kind is used.
  CacheDropper() { system_wide_ = drop_system_caches(); }

  bool system_wide() const { return system_wide_; }

  void drop(const std::vector<std::string>& files) const {
    if (system_wide_ && drop_system_caches()) return;
    // Only the files' data: their metadata stays cached.
    for (const auto& path : files) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ::fdatasync(fd);  // only clean pages can be dropped
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  }

 private:
  static bool drop_system_caches() {
    ::sync();
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "3", 1) == 1;
    ::close(fd);
    return ok;
  }

  bool system_wide_ = false;
};

struct Series {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    if (n == 0) return 0;
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double low() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
  double high() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
  // "12.3 ms (11.9-13.0)"
  std::string ms() const {
    return fmt::format("{:8.1f} ms ({:.1f}-{:.1f})", median() * 1e3, low() * 1e3, high() * 1e3);
  }
};

struct RunResult {
  bool ok = false;
  std::string error;
  double total_s = 0;   // the whole preparation
  double cpu_s = 0;     // CPU time of the launcher's threads during it (this process's, less the mirror's)
  double process_cpu_s = 0;  // CPU time of this whole process during it, the mirror's included
  double verify_s = 0;  // its "Vérification bundle" step
  std::uint64_t to_download = 0;
  std::vector<std::pair<std::string, double>> steps;  // every step's label and duration, in order of their end
};

// Reads the preparation's events as they come, as the launcher's event pump does (a queue of every download's
// progress left unread would be counted in the peak memory), keeping only the progress steps' ends.
core::Task<void> read_events(core::Receiver<mcl::LauncherEvent> receiver, RunResult& result) {
  std::map<std::string, std::pair<std::string, std::uint64_t>> started;  // id -> label, start time
  while (auto event = co_await receiver.recv()) {
    const auto* step = event->get_if<mcl::ProgressStep>();
    if (!step) continue;
    if (step->phase == "start") {
      started[step->id] = {step->label, std::stoull(step->timestamp)};
      continue;
    }
    const auto it = started.find(step->id);
    if (it == started.end()) continue;
    const double seconds = static_cast<double>(std::stoull(step->timestamp) - it->second.second) / 1e9;
    result.steps.emplace_back(it->second.first, seconds);
    if (it->second.first == "Vérification bundle") {
      result.verify_s = seconds;
      if (step->detail) result.to_download = step->detail->value("toDownload", std::uint64_t{0});
    }
    started.erase(it);
  }
}

RunResult run_prepare(core::PrivateRuntime& runtime, const mcl::LaunchOptions& options,
                      const mcl::PrepareSettings& settings) {
  auto [sender, receiver] = core::make_channel<mcl::LauncherEvent>();
  RunResult result;
  auto events_read = asio::co_spawn(runtime.executor(), read_events(std::move(receiver), result), asio::use_future);
  const double mirror_cpu_start = mirror_cpu_seconds();
  const double cpu_start = own_cpu_seconds();
  const auto start = Clock::now();
  auto prepared = asio::co_spawn(runtime.executor(),
                                 mcl::prepare_instance(options, std::move(sender), core::CancellationToken(), settings),
                                 asio::use_future)
                      .get();
  result.total_s = seconds_since(start);
  result.process_cpu_s = own_cpu_seconds() - cpu_start;
  result.cpu_s = result.process_cpu_s - (mirror_cpu_seconds() - mirror_cpu_start);
  events_read.get();  // every sender is gone with the preparation
  result.ok = prepared.has_value();
  if (!prepared) result.error = prepared.error().display();
  return result;
}

// Runs the measurements of one comparison in rounds, each round in another order, so that a change of machine
// load falls on every side alike. A measurement returns false when it failed.
bool interleave(int rounds, const std::vector<std::function<bool()>>& sides) {
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      if (!sides[(k + static_cast<std::size_t>(r)) % sides.size()]()) return false;
    }
  }
  return true;
}

struct SizeReport {
  std::size_t files = 0;
  double mb = 0;
  std::string lines;  // the summary lines of this size
  std::string goals;  // its "goal:" lines
};

const char* verdict(bool met) { return met ? "met" : "not met"; }

// The mirror of an instance of about `file_target` files sharing `mib` MiB.
testsupport::McMirror::Options mirror_options_for(std::size_t file_target, std::size_t mib) {
  // The mirror's fixed files (libraries, natives, client jar, runtime, custom assets) plus asset objects up
  // to the requested count, the objects sharing the requested volume.
  constexpr std::size_t kFixedFiles = 12;
  testsupport::McMirror::Options mirror_options;
  mirror_options.asset_objects = file_target > kFixedFiles ? file_target - kFixedFiles : 1;
  const std::size_t object_size = mib * 1024 * 1024 / mirror_options.asset_objects;
  mirror_options.asset_object_size = object_size > 64 ? object_size - 64 : object_size;
  mirror_options.asset_size_spread = 128;
  return mirror_options;
}

mcl::PrepareSettings settings_for(const testsupport::McMirror& mirror) {
  mcl::PrepareSettings settings;
  settings.services.version_manifest_url = mirror.version_manifest_url();
  settings.services.asset_object_base = mirror.asset_object_base();
  settings.services.runtime_manifest_url = mirror.runtime_manifest_url();
  settings.services.package_service_url = mirror.package_service_url();
  return settings;
}

mcl::LaunchOptions options_for(const fs::path& root, std::string custom_assets_url) {
  mcl::LaunchOptions options;
  options.root_dir = root.string();
  options.minecraft_version = std::string(testsupport::McMirror::kRelease);
  options.instance_name = "bench";
  options.custom_assets_url = std::move(custom_assets_url);
  return options;
}

std::size_t processors() { return std::max(1U, std::thread::hardware_concurrency()); }

std::optional<SizeReport> bench_size(const Options& o, std::size_t file_target, const CacheDropper& dropper) {
  const fs::path scratch = o.dir / fmt::format("n{}", file_target);
  const fs::path root = scratch / "data";
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch, ec);

  const testsupport::McMirror::Options mirror_options = mirror_options_for(file_target, o.mib);
  const std::size_t object_size = o.mib * 1024 * 1024 / mirror_options.asset_objects;
  std::printf("\n== %zu files: building the mirror (%zu asset objects of about %zu KiB)...\n", file_target,
              mirror_options.asset_objects, object_size / 1024);
  std::fflush(stdout);
  testsupport::McMirror mirror(mirror_options);
  if (!mirror.start()) {
    std::fprintf(stderr, "bench_prepare: the mirror did not start\n");
    return std::nullopt;
  }

  const mcl::PrepareSettings settings = settings_for(mirror);
  const mcl::LaunchOptions options = options_for(root, mirror.custom_assets_url());

  core::PrivateRuntime runtime("bench-prepare");

  // (a) Cold download.
  const RunResult cold = run_prepare(runtime, options, settings);
  if (!cold.ok) {
    std::fprintf(stderr, "bench_prepare: the first preparation failed: %s\n", cold.error.c_str());
    return std::nullopt;
  }
  std::uint64_t bytes = 0;
  std::size_t on_disk = 0;
  std::vector<std::string> hashed_paths;
  for (const auto& it : fs::recursive_directory_iterator(root)) {
    if (!it.is_regular_file()) continue;
    ++on_disk;
    const std::string path = it.path().string();
    // Written locally, not downloaded: the version JSON, the asset index, the natives and the verify cache.
    if (path.find("/natives/") != std::string::npos || path.find("/assets/indexes/") != std::string::npos ||
        path.ends_with("/1.20.1.json") || path.ends_with(".kitvault-verify-cache.json")) {
      continue;
    }
    bytes += it.file_size();
    hashed_paths.push_back(path);
  }
  SizeReport report;
  report.files = hashed_paths.size();
  report.mb = static_cast<double>(bytes) / 1e6;
  std::printf("instance: %zu downloaded files, %.1f MB; %zu files in the data folder\n", report.files, report.mb,
              on_disk);
  std::printf("(a) cold download run        %8.3f s  %8.0f files/s  %8.1f MB/s\n", cold.total_s,
              static_cast<double>(report.files) / cold.total_s, report.mb / cold.total_s);

  if (o.profile_runs > 0) {
    // Nothing but warm runs (or cold verifications: the verify cache removed before each), so that a profile
    // of this process shows them alone.
    ::sync();
    const fs::path cache_file = root / "instances/bench/.kitvault-verify-cache.json";
    Series alone, alone_cpu, alone_verify;
    for (int i = 0; i < o.profile_runs; ++i) {
      std::error_code removed;
      if (o.profile_cold) fs::remove(cache_file, removed);
      const RunResult run = run_prepare(runtime, options, settings);
      if (!run.ok || run.to_download != 0) return std::nullopt;
      alone.add(run.total_s);
      alone_cpu.add(run.cpu_s);
      alone_verify.add(run.verify_s);
    }
    std::printf("(%s) %s runs alone    %s  verification %s  CPU per file %.2f us\n", o.profile_cold ? "c" : "b",
                o.profile_cold ? "cold verification" : "warm", alone.ms().c_str(), alone_verify.ms().c_str(),
                alone_cpu.median() / static_cast<double>(on_disk) * 1e6);
    return report;
  }

  const std::size_t file_requests = mirror.file_requests();
  const std::string index_path = mirror.asset_index_url_path();
  const std::size_t index_requests = mirror.request_count(index_path);
  const std::vector<std::string> find_args = {"find", root.string(), "-type", "f", "-printf", "%s %T@\\n"};
  bool failed = false;
  std::map<std::string, Series> warm_steps;  // the page-cache warm runs' steps
  Series warm_cpu, find_cpu;                 // CPU seconds of the page-cache warm runs and finds
  Series warm_process_cpu;                   // the same warm runs, the mirror's serving included
  auto warm_side = [&](Series& whole_series, Series& verify_series, bool from_disk) {
    return [&, whole = &whole_series, verify = &verify_series, from_disk] {
      if (from_disk) dropper.drop(hashed_paths);
      const RunResult warm = run_prepare(runtime, options, settings);
      if (!warm.ok || warm.to_download != 0) {
        std::fprintf(stderr, "bench_prepare: a warm run failed or wanted downloads (%s)\n", warm.error.c_str());
        failed = true;
        return false;
      }
      whole->add(warm.total_s);
      verify->add(warm.verify_s);
      if (!from_disk) {
        for (const auto& [label, seconds] : warm.steps) warm_steps[label].add(seconds);
        warm_cpu.add(warm.cpu_s);
        warm_process_cpu.add(warm.process_cpu_s);
      }
      return true;
    };
  };
  auto tool_side = [&](Series& target, std::vector<std::string> args, bool from_disk, Series* cpu = nullptr) {
    return [&, series = &target, args = std::move(args), from_disk, cpu] {
      if (from_disk) dropper.drop(hashed_paths);
      const auto start = Clock::now();
      double tool_cpu = 0;
      const int rc = run_program(args, &tool_cpu);
      series->add(seconds_since(start));
      if (cpu != nullptr) cpu->add(tool_cpu);
      if (rc != 0) std::fprintf(stderr, "bench_prepare: %s ended with %d\n", args.front().c_str(), rc);
      return true;
    };
  };

  // (b) Warm runs against find, files in the page cache. The download's gigabyte is written out first: a
  // player's warm start does not share the machine with its writeback. One unmeasured run first.
  ::sync();
  if (!run_prepare(runtime, options, settings).ok) return std::nullopt;
  Series warm, warm_verify, find;
  interleave(o.runs, {warm_side(warm, warm_verify, false), tool_side(find, find_args, false, &find_cpu)});
  if (failed) return std::nullopt;
  const double warm_ratio = warm.median() / find.median();
  std::printf("(b) warm run (whole)    %s\n", warm.ms().c_str());
  std::printf("    its verification    %s\n", warm_verify.ms().c_str());
  std::printf("    find -printf        %s\n", find.ms().c_str());
  std::string steps;
  for (const auto& [label, series] : warm_steps) steps += fmt::format("  {} {:.1f}", label, series.median() * 1e3);
  std::printf("    steps (ms):%s\n", steps.c_str());
  std::printf("    warm / find %.2f (goal <= 1.0, stretch 0.5): %s\n", warm_ratio,
              warm_ratio <= 0.5 ? "met, stretch met" : warm_ratio <= 1.0 ? "met" : "NOT met");
  const double files_walked = static_cast<double>(on_disk);
  const double warm_cpu_us = warm_cpu.median() / files_walked * 1e6;
  const double find_cpu_us = find_cpu.median() / files_walked * 1e6;
  std::printf("    CPU per file: warm run %.2f us, find %.2f us (%.2fx); the whole process, the mirror's serving "
              "included: %.2f us\n",
              warm_cpu_us, find_cpu_us, warm_cpu_us / find_cpu_us, warm_process_cpu.median() / files_walked * 1e6);
  std::printf("    files downloaded by the warm runs: %zu; asset index requests: %zu\n",
              mirror.file_requests() - file_requests, mirror.request_count(index_path) - index_requests);
  report.lines += fmt::format("  {:>6} files  warm run {:7.1f} ms  find {:7.1f} ms  warm / find {:.2f}\n",
                              file_target, warm.median() * 1e3, find.median() * 1e3, warm_ratio);
  report.goals += fmt::format("goal: warm run, {} files, in-process: {:.1f} ms, find {:.1f} ms, time ratio {:.2f}, "
                              "goal <= 0.50: {}\n",
                              file_target, warm.median() * 1e3, find.median() * 1e3, warm_ratio,
                              verdict(warm_ratio <= 0.5));
  report.goals += fmt::format("goal: warm run CPU, {} files: {:.2f} us per file (the mirror's serving included "
                              "{:.2f}), find {:.2f} us per file, ratio {:.2f}, goal <= 1.00: {}\n",
                              file_target, warm_cpu_us, warm_process_cpu.median() / files_walked * 1e6, find_cpu_us,
                              warm_cpu_us / find_cpu_us, verdict(warm_cpu_us <= find_cpu_us));
  if (o.warm_only) return report;

  // (c) Cold verification: no verify cache, every file hashed, against openssl and sha1sum over the same files.
  const fs::path cache = root / "instances/bench/.kitvault-verify-cache.json";
  const fs::path list = scratch / "files.lst";
  {
    std::ofstream out(list, std::ios::binary | std::ios::trunc);
    for (const auto& p : hashed_paths) out << p << '\0';
  }
  const std::vector<std::string> openssl_args = {"xargs", "-0", "-P16", "-n", "64", "-a", list.string(), "openssl",
                                                 "sha1"};
  const std::vector<std::string> sha1sum_args = {"xargs", "-0", "-P16", "-n", "64", "-a", list.string(), "sha1sum"};
  // One batch per core: the files dealt out evenly, every process started at once.
  const std::size_t cores = processors();
  const std::size_t per_core = (hashed_paths.size() + cores - 1) / cores;
  const std::vector<std::string> openssl_core_args = {"xargs", "-0", fmt::format("-P{}", cores), "-n",
                                                      std::to_string(per_core), "-a", list.string(), "openssl",
                                                      "sha1"};
  for (const bool from_disk : {false, true}) {
    Series cold_verify, cold_whole, openssl, openssl_core, sha1sum;
    Series warm_here, warm_here_verify, find_here;
    auto cold_side = [&] {
      fs::remove(cache, ec);
      if (from_disk) dropper.drop(hashed_paths);
      const RunResult run = run_prepare(runtime, options, settings);
      if (!run.ok || run.to_download != 0) {
        std::fprintf(stderr, "bench_prepare: a cold verification failed (%s)\n", run.error.c_str());
        failed = true;
        return false;
      }
      cold_verify.add(run.verify_s);
      cold_whole.add(run.total_s);
      return true;
    };
    if (from_disk) {
      // The first reads after the caches are dropped for the first time are slower for whichever side comes
      // first: one round is run and not counted.
      interleave(1, {cold_side, tool_side(openssl_core, openssl_core_args, true),
                     tool_side(openssl, openssl_args, true), tool_side(sha1sum, sha1sum_args, true)});
      if (failed) return std::nullopt;
      for (Series* s : {&cold_verify, &cold_whole, &openssl, &openssl_core, &sha1sum}) s->values.clear();
    }
    interleave(o.cold_runs, {cold_side, tool_side(openssl_core, openssl_core_args, from_disk),
                             tool_side(openssl, openssl_args, from_disk), tool_side(sha1sum, sha1sum_args, from_disk)});
    if (failed) return std::nullopt;
    // The warm side under the same cache condition (the cache was rebuilt by the last cold run).
    if (!run_prepare(runtime, options, settings).ok) return std::nullopt;
    interleave(o.cold_runs,
               {warm_side(warm_here, warm_here_verify, from_disk), tool_side(find_here, find_args, from_disk)});
    if (failed) return std::nullopt;

    const char* where = !from_disk              ? "files in the page cache"
                        : dropper.system_wide() ? "from the disk (caches dropped before every measurement)"
                                                : "from the disk (only the files' data evicted: not root)";
    std::printf("-- %s\n", where);
    std::printf("(c) cold verification step %s  %8.1f MB/s  (whole run %.1f ms)\n", cold_verify.ms().c_str(),
                report.mb / cold_verify.median(), cold_whole.median() * 1e3);
    std::printf("    openssl, batch per core %s  %8.1f MB/s  (%zu processes of %zu files)\n", openssl_core.ms().c_str(),
                report.mb / openssl_core.median(), cores, per_core);
    std::printf("    xargs -P16 openssl sha1 %s  %8.1f MB/s\n", openssl.ms().c_str(), report.mb / openssl.median());
    std::printf("    xargs -P16 sha1sum      %s  %8.1f MB/s\n", sha1sum.ms().c_str(), report.mb / sha1sum.median());
    std::printf("    warm run (whole)        %s   find -printf %s\n", warm_here.ms().c_str(), find_here.ms().c_str());
    const double vs_openssl = cold_verify.median() / openssl.median();
    const double vs_core = cold_verify.median() / openssl_core.median();
    const double whole_vs_core = cold_whole.median() / openssl_core.median();
    const double vs_sha1sum = cold_verify.median() / sha1sum.median();
    std::printf("    cold verification / openssl batch per core %.2fx (goal <= 1.0): %s; whole run %.2fx\n", vs_core,
                vs_core <= 1.0 ? "met" : "NOT met", whole_vs_core);
    std::printf("    cold verification / openssl -n 64 %.2fx;  / sha1sum %.2fx\n", vs_openssl, vs_sha1sum);
    report.goals += fmt::format(
        "goal: cold verification, {} files, {}: step {:.1f} ms (whole preparation {:.1f} ms), openssl one batch per "
        "core {:.1f} ms, time ratio {:.2f} (whole {:.2f}), goal <= 1.00: {}\n",
        file_target, from_disk ? "from disk" : "page cache", cold_verify.median() * 1e3, cold_whole.median() * 1e3,
        openssl_core.median() * 1e3, vs_core, whole_vs_core, verdict(vs_core <= 1.0));
    std::printf("    cold verification / warm run %.1fx;  warm / find %.2f\n",
                cold_verify.median() / warm_here.median(), warm_here.median() / find_here.median());
    report.lines += fmt::format(
        "  {:>6} files  {:<10} cold verification {:7.1f} ms  openssl per core {:7.1f} ms ({:.2f}x)  -n 64 {:7.1f} ms "
        "({:.2f}x)  sha1sum {:7.1f} ms ({:.2f}x)  cold / warm {:.1f}x\n",
        file_target, from_disk ? "from disk" : "from cache", cold_verify.median() * 1e3, openssl_core.median() * 1e3,
        vs_core, openssl.median() * 1e3, vs_openssl, sha1sum.median() * 1e3, vs_sha1sum,
        cold_verify.median() / warm_here.median());
  }

  mirror.stop();
  fs::remove_all(scratch, ec);
  return report;
}

// Peak resident size of this process so far, in KiB (VmHWM), or 0.
std::uint64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// The child of the memory figures: `bench_prepare --memory-child <root> <manifest> <objects> <runtime> <packages>
// <custom assets>` prepares the instance once (cold or warm: whatever the folder holds) and prints
// "memory <peak KiB after the runtimes started> <peak KiB after the preparation> <ok>".
int memory_child(char** argv) {
  core::Runtimes runtimes;
  core::PrivateRuntime runtime("bench-memory");
  const std::uint64_t base = peak_resident_kib();
  mcl::PrepareSettings settings;
  settings.services.version_manifest_url = argv[3];
  settings.services.asset_object_base = argv[4];
  settings.services.runtime_manifest_url = argv[5];
  settings.services.package_service_url = argv[6];
  const mcl::LaunchOptions options = options_for(argv[2], argv[7]);
  const RunResult run = run_prepare(runtime, options, settings);
  std::printf("memory %llu %llu %d\n", static_cast<unsigned long long>(base),
              static_cast<unsigned long long>(peak_resident_kib()), run.ok ? 1 : 0);
  return run.ok ? 0 : 1;
}

struct MemoryFigure {
  std::uint64_t base_kib = 0;
  std::uint64_t peak_kib = 0;
};

// Runs the memory child on `root`; none when it failed.
std::optional<MemoryFigure> measure_child(const fs::path& root, const testsupport::McMirror& mirror) {
  const std::vector<std::string> args = {"/proc/self/exe",          "--memory-child",
                                         root.string(),             mirror.version_manifest_url(),
                                         mirror.asset_object_base(), mirror.runtime_manifest_url(),
                                         mirror.package_service_url(), mirror.custom_assets_url()};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipefd[2] = {-1, -1};
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buf[512];
    ssize_t n;
    while (out.size() < 4096 && (n = ::read(pipefd[0], buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(pipefd[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  unsigned long long base = 0, peak = 0;
  int ok = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(), "memory %llu %llu %d", &base, &peak, &ok) != 3 || ok != 1) {
    return std::nullopt;
  }
  return MemoryFigure{base, peak};
}

// Peak memory of a cold download + verification and of a warm run at each size of --memory-files, each in a
// process of its own; the goal lines give the growth per added file between the smallest and largest size.
std::string bench_memory(const Options& o) {
  if (o.memory_files.size() < 2) return {};
  struct Row {
    std::size_t files = 0;
    MemoryFigure cold, warm;
  };
  std::vector<Row> rows;
  std::printf("\n== peak memory (resident), each run in a process of its own, the mirror in this one\n");
  for (const std::size_t n : o.memory_files) {
    const fs::path scratch = o.dir / fmt::format("memory-{}", n);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    testsupport::McMirror mirror(mirror_options_for(n, o.mib));
    if (!mirror.start()) return "goal: peak memory: the mirror did not start: not met\n";
    const auto cold = measure_child(scratch / "data", mirror);
    ::sync();
    const auto warm = cold ? measure_child(scratch / "data", mirror) : std::nullopt;
    mirror.stop();
    fs::remove_all(scratch, ec);
    if (!cold || !warm) return fmt::format("goal: peak memory, {} files: a run failed: not met\n", n);
    std::printf("  %6zu files  cold download + verification %7.1f MB  warm run %7.1f MB  (runtimes only %.1f MB)\n",
                n, static_cast<double>(cold->peak_kib) / 1024, static_cast<double>(warm->peak_kib) / 1024,
                static_cast<double>(cold->base_kib) / 1024);
    rows.push_back(Row{n, *cold, *warm});
  }
  const Row& a = rows.front();
  const Row& b = rows.back();
  const double added = static_cast<double>(b.files - a.files);
  auto per_file = [added](const MemoryFigure& x, const MemoryFigure& y) {
    return (static_cast<double>(y.peak_kib) - static_cast<double>(x.peak_kib)) * 1024 / added;
  };
  const double cold_per_file = per_file(a.cold, b.cold);
  const double warm_per_file = per_file(a.warm, b.warm);
  std::string goals;
  goals += fmt::format("goal: peak memory, cold download + verification, {} -> {} files: {:.0f} B per added file "
                       "(peaks {:.1f} and {:.1f} MB; runtimes only {:.1f} MB), goal <= 1024 B: {}\n",
                       a.files, b.files, cold_per_file, static_cast<double>(a.cold.peak_kib) / 1024,
                       static_cast<double>(b.cold.peak_kib) / 1024, static_cast<double>(a.cold.base_kib) / 1024,
                       verdict(cold_per_file <= 1024));
  goals += fmt::format("goal: peak memory, warm run, {} -> {} files: {:.0f} B per added file (peaks {:.1f} and "
                       "{:.1f} MB), goal <= 512 B: {}\n",
                       a.files, b.files, warm_per_file, static_cast<double>(a.warm.peak_kib) / 1024,
                       static_cast<double>(b.warm.peak_kib) / 1024, verdict(warm_per_file <= 512));
  return goals;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string_view(argv[1]) == "--memory-child") return memory_child(argv);
  core::Runtimes runtimes;  // the benchmark owns its runtimes, as the launcher does
  const Options o = parse_options(argc, argv);
  std::error_code ec;
  fs::create_directories(o.dir, ec);
  const CacheDropper dropper;
  std::printf("instance preparation benchmark: medians (lowest-highest) of %d warm and %d cold rounds; %s\n", o.runs,
              o.cold_runs,
              dropper.system_wide() ? "caches dropped system-wide for the measurements from disk"
                                    : "not root: only the files' data is evicted for the measurements from disk");
  std::string summary;
  std::string goals;
  int status = 0;
  for (const std::size_t n : o.files) {
    const auto report = bench_size(o, n, dropper);
    if (!report) {
      status = 1;
      goals += fmt::format("goal: preparation, {} files: the run failed: not met\n", n);
      continue;
    }
    summary += report->lines;
    goals += report->goals;
  }
  goals += bench_memory(o);
  std::printf("\nsummary (medians)\n%s\n%s", summary.c_str(), goals.c_str());
  fs::remove_all(o.dir, ec);
  return status;
}
