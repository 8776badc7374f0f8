// Instance preparation on large instances, beside the tools that do the same work, in one run.
//
// For each instance size of --files (default 5,000 and 20,000 files, --mib MiB in all, default 1,024), served
// from memory by the loopback mirror:
//
//   (a) cold download: the first `prepare_instance`, which downloads every file;
//   (b) warm run: `prepare_instance` again, everything present and trusted through the verify cache (nothing
//       hashed, nothing downloaded), against `find <data folder> -type f -printf '%s %T@\n'` over the same
//       files: the floor of a check that still looks at every file. Goal: warm / find <= 1.0 (stretch 0.5);
//   (c) cold verification: the verify cache removed, so the verification hashes every file, against
//       `xargs -0 -P16 -n 64 openssl sha1` (the goal: <= 1.0) and `xargs -0 -P16 -n 64 sha1sum` over the same
//       files; with the cold / warm ratio under the same cache condition.
// (b) and (c) run twice: with the files in the page cache, and from the disk. From the disk means the system's
// caches dropped (sync; echo 3 > /proc/sys/vm/drop_caches) before every measurement, on both sides; that needs
// root, and without it only the files' data is evicted (posix_fadvise), which the report then says.
//
// The measurements of one comparison are interleaved (ours, the tools, ours, ...; the order turns each round)
// and reported as median with the spread (lowest-highest) of --runs rounds (default 9 warm, --cold-runs 3
// cold). Other options: --dir PATH (scratch folder; default: the system temp), --warm-only (skip (c)).
// Options of other benchmarks are ignored.

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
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
#include <vector>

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
    } else if (key == "--mib") {
      o.mib = std::max<std::size_t>(1, std::stoul(value));
    } else if (key == "--runs") {
      o.runs = std::max(1, std::stoi(value));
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

// Runs a program with an argument list, output discarded; returns its exit status (-1 when it did not start).
int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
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
  double verify_s = 0;  // its "Vérification bundle" step
  std::uint64_t to_download = 0;
  std::vector<std::pair<std::string, double>> steps;  // every step's label and duration, in order of their end
};

RunResult run_prepare(core::PrivateRuntime& runtime, const mcl::LaunchOptions& options,
                      const mcl::PrepareSettings& settings) {
  auto [sender, receiver] = core::make_channel<mcl::LauncherEvent>();
  const auto start = Clock::now();
  auto prepared = asio::co_spawn(runtime.executor(),
                                 mcl::prepare_instance(options, std::move(sender), core::CancellationToken(), settings),
                                 asio::use_future)
                      .get();
  RunResult result;
  result.total_s = seconds_since(start);
  result.ok = prepared.has_value();
  if (!prepared) result.error = prepared.error().display();
  std::map<std::string, std::pair<std::string, std::uint64_t>> started;  // id -> label, start time
  while (auto event = receiver.try_recv()) {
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
  }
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
};

std::optional<SizeReport> bench_size(const Options& o, std::size_t file_target, const CacheDropper& dropper) {
  const fs::path scratch = o.dir / fmt::format("n{}", file_target);
  const fs::path root = scratch / "data";
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch, ec);

  // The mirror's fixed files (libraries, natives, client jar, runtime, custom assets) plus asset objects up
  // to the requested count, the objects sharing the requested volume.
  constexpr std::size_t kFixedFiles = 12;
  testsupport::McMirror::Options mirror_options;
  mirror_options.asset_objects = file_target > kFixedFiles ? file_target - kFixedFiles : 1;
  const std::size_t object_size = o.mib * 1024 * 1024 / mirror_options.asset_objects;
  mirror_options.asset_object_size = object_size > 64 ? object_size - 64 : object_size;
  mirror_options.asset_size_spread = 128;
  std::printf("\n== %zu files: building the mirror (%zu asset objects of about %zu KiB)...\n", file_target,
              mirror_options.asset_objects, object_size / 1024);
  std::fflush(stdout);
  testsupport::McMirror mirror(mirror_options);
  if (!mirror.start()) {
    std::fprintf(stderr, "bench_prepare: the mirror did not start\n");
    return std::nullopt;
  }

  mcl::PrepareSettings settings;
  settings.services.version_manifest_url = mirror.version_manifest_url();
  settings.services.asset_object_base = mirror.asset_object_base();
  settings.services.runtime_manifest_url = mirror.runtime_manifest_url();
  settings.services.package_service_url = mirror.package_service_url();
  mcl::LaunchOptions options;
  options.root_dir = root.string();
  options.minecraft_version = std::string(testsupport::McMirror::kRelease);
  options.instance_name = "bench";
  options.custom_assets_url = mirror.custom_assets_url();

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

  const std::size_t file_requests = mirror.file_requests();
  const std::string index_path = mirror.asset_index_url_path();
  const std::size_t index_requests = mirror.request_count(index_path);
  const std::vector<std::string> find_args = {"find", root.string(), "-type", "f", "-printf", "%s %T@\\n"};
  bool failed = false;
  std::map<std::string, Series> warm_steps;  // the page-cache warm runs' steps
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
      }
      return true;
    };
  };
  auto tool_side = [&](Series& target, std::vector<std::string> args, bool from_disk) {
    return [&, series = &target, args = std::move(args), from_disk] {
      if (from_disk) dropper.drop(hashed_paths);
      const auto start = Clock::now();
      const int rc = run_program(args);
      series->add(seconds_since(start));
      if (rc != 0) std::fprintf(stderr, "bench_prepare: %s ended with %d\n", args.front().c_str(), rc);
      return true;
    };
  };

  // (b) Warm runs against find, files in the page cache. The download's gigabyte is written out first: a
  // player's warm start does not share the machine with its writeback. One unmeasured run first.
  ::sync();
  if (!run_prepare(runtime, options, settings).ok) return std::nullopt;
  Series warm, warm_verify, find;
  interleave(o.runs, {warm_side(warm, warm_verify, false), tool_side(find, find_args, false)});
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
  std::printf("    files downloaded by the warm runs: %zu; asset index requests: %zu\n",
              mirror.file_requests() - file_requests, mirror.request_count(index_path) - index_requests);
  report.lines += fmt::format("  {:>6} files  warm run {:7.1f} ms  find {:7.1f} ms  warm / find {:.2f}\n",
                              file_target, warm.median() * 1e3, find.median() * 1e3, warm_ratio);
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
  for (const bool from_disk : {false, true}) {
    Series cold_verify, cold_whole, openssl, sha1sum;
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
      interleave(1, {cold_side, tool_side(openssl, openssl_args, true), tool_side(sha1sum, sha1sum_args, true)});
      if (failed) return std::nullopt;
      for (Series* s : {&cold_verify, &cold_whole, &openssl, &sha1sum}) s->values.clear();
    }
    interleave(o.cold_runs,
               {cold_side, tool_side(openssl, openssl_args, from_disk), tool_side(sha1sum, sha1sum_args, from_disk)});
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
    std::printf("    xargs -P16 openssl sha1 %s  %8.1f MB/s\n", openssl.ms().c_str(), report.mb / openssl.median());
    std::printf("    xargs -P16 sha1sum      %s  %8.1f MB/s\n", sha1sum.ms().c_str(), report.mb / sha1sum.median());
    std::printf("    warm run (whole)        %s   find -printf %s\n", warm_here.ms().c_str(), find_here.ms().c_str());
    const double vs_openssl = cold_verify.median() / openssl.median();
    const double vs_sha1sum = cold_verify.median() / sha1sum.median();
    std::printf("    cold verification / openssl %.2fx (goal <= 1.0): %s;  / sha1sum %.2fx\n", vs_openssl,
                vs_openssl <= 1.0 ? "met" : "NOT met", vs_sha1sum);
    std::printf("    cold verification / warm run %.1fx;  warm / find %.2f\n",
                cold_verify.median() / warm_here.median(), warm_here.median() / find_here.median());
    report.lines += fmt::format(
        "  {:>6} files  {:<10} cold verification {:7.1f} ms  openssl {:7.1f} ms ({:.2f}x)  sha1sum {:7.1f} ms "
        "({:.2f}x)  cold / warm {:.1f}x\n",
        file_target, from_disk ? "from disk" : "from cache", cold_verify.median() * 1e3, openssl.median() * 1e3,
        vs_openssl, sha1sum.median() * 1e3, vs_sha1sum, cold_verify.median() / warm_here.median());
  }

  mirror.stop();
  fs::remove_all(scratch, ec);
  return report;
}

}  // namespace

int main(int argc, char** argv) {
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
  int status = 0;
  for (const std::size_t n : o.files) {
    const auto report = bench_size(o, n, dropper);
    if (!report) {
      status = 1;
      continue;
    }
    summary += report->lines;
  }
  std::printf("\nsummary (medians)\n%s", summary.c_str());
  fs::remove_all(o.dir, ec);
  return status;
}
