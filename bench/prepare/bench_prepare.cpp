// Instance preparation on a large instance, in one run:
//
//   (a) cold download: `prepare_instance` of an instance of --files files (default 5,000) holding --mib MiB
//       (default 1,024) in all, served from memory by the loopback mirror;
//   (b) warm run: `prepare_instance` again, everything present and in the verify cache (nothing is hashed,
//       nothing is downloaded), and its verification step alone;
//   (c) cold verification: the verify cache removed, so the verification hashes every file;
//   (d) baseline: `xargs -0 -P16 -n 64 sha1sum` over the same files.
// (c) and (d) are measured twice: with the files in the system's page cache (they were just written), and
// with the files dropped from it first (posix_fadvise DONTNEED on each of them), which is what a player's
// first verification after a restart reads.
//
// Prints each figure and the two ratios the preparation is judged on: cold verification / warm run (goal:
// at least 20) and cold verification / sha1sum (goal: at most 1.5). Each figure is the best of --runs runs
// (default 3). Options: --files N, --mib M, --runs R, --dir PATH (scratch folder; default: the system temp).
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
  std::size_t files = 5000;
  std::size_t mib = 1024;
  int runs = 3;
  fs::path dir;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--files") {
      o.files = std::max<std::size_t>(100, std::stoul(value));
    } else if (key == "--mib") {
      o.mib = std::max<std::size_t>(1, std::stoul(value));
    } else if (key == "--runs") {
      o.runs = std::max(1, std::stoi(value));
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

// Drops the files' pages from the system's page cache, so the next read comes from the disk.
void evict(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);  // only clean pages can be dropped
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct RunResult {
  bool ok = false;
  std::string error;
  double total_s = 0;   // the whole preparation
  double verify_s = 0;  // its "Vérification bundle" step
  std::uint64_t to_download = 0;
  std::vector<std::string> files;  // the full paths of the prepared files (libraries, custom assets)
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
  std::string verify_id;
  std::uint64_t verify_start = 0;
  while (auto event = receiver.try_recv()) {
    const auto* step = event->get_if<mcl::ProgressStep>();
    if (!step) continue;
    if (step->phase == "start" && step->label == "Vérification bundle") {
      verify_id = step->id;
      verify_start = std::stoull(step->timestamp);
    } else if (step->phase == "end" && step->id == verify_id) {
      result.verify_s = static_cast<double>(std::stoull(step->timestamp) - verify_start) / 1e9;
      if (step->detail) result.to_download = step->detail->value("toDownload", std::uint64_t{0});
    }
  }
  if (prepared) {
    for (const auto& f : prepared->files) result.files.push_back(f.path);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  std::error_code ec;
  fs::create_directories(o.dir, ec);
  const fs::path root = o.dir / "data";
  fs::remove_all(root, ec);

  // The mirror's fixed files (libraries, natives, client jar, runtime, custom assets) plus asset objects up
  // to the requested count, the objects sharing the requested volume.
  constexpr std::size_t kFixedFiles = 12;
  testsupport::McMirror::Options mirror_options;
  mirror_options.asset_objects = o.files > kFixedFiles ? o.files - kFixedFiles : 1;
  const std::size_t object_size = o.mib * 1024 * 1024 / mirror_options.asset_objects;
  mirror_options.asset_object_size = object_size > 64 ? object_size - 64 : object_size;
  mirror_options.asset_size_spread = 128;
  std::printf("bench_prepare: building the mirror (%zu asset objects of about %zu KiB)...\n",
              mirror_options.asset_objects, object_size / 1024);
  std::fflush(stdout);
  testsupport::McMirror mirror(mirror_options);
  if (!mirror.start()) {
    std::fprintf(stderr, "bench_prepare: the mirror did not start\n");
    return 1;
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
    return 1;
  }
  std::uint64_t bytes = 0;
  std::size_t file_count = 0;
  std::vector<std::string> hashed_paths;
  for (const auto& it : fs::recursive_directory_iterator(root)) {
    if (!it.is_regular_file()) continue;
    const std::string path = it.path().string();
    // Written locally, not downloaded: the version JSON, the asset index, the natives and the verify cache.
    if (path.find("/natives/") != std::string::npos || path.find("/assets/indexes/") != std::string::npos ||
        path.ends_with("/1.20.1.json") || path.ends_with(".kitvault-verify-cache.json")) {
      continue;
    }
    ++file_count;
    bytes += it.file_size();
    hashed_paths.push_back(path);
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("instance: %zu downloaded files, %.1f MB (%llu to download on the first run)\n", file_count, mb,
              static_cast<unsigned long long>(cold.to_download));
  std::printf("(a) cold download run      %8.3f s   %8.0f files/s  %8.1f MB/s\n", cold.total_s,
              static_cast<double>(file_count) / cold.total_s, mb / cold.total_s);

  // (b) Warm runs. The first one after the download already trusts every file: the download recorded them.
  double warm_total = 1e9;
  double warm_verify = 1e9;
  for (int i = 0; i < o.runs; ++i) {
    const RunResult warm = run_prepare(runtime, options, settings);
    if (!warm.ok || warm.to_download != 0) {
      std::fprintf(stderr, "bench_prepare: a warm run failed or wanted downloads (%s)\n", warm.error.c_str());
      return 1;
    }
    warm_total = std::min(warm_total, warm.total_s);
    warm_verify = std::min(warm_verify, warm.verify_s);
  }
  std::printf("(b) warm run (whole)       %8.3f s\n", warm_total);
  std::printf("    warm verification step %8.3f s\n", warm_verify);

  // (c) Cold verification: no verify cache, every file hashed; (d) sha1sum over the same files.
  const fs::path cache = root / "instances/bench/.kitvault-verify-cache.json";
  const fs::path list = o.dir / "files.lst";
  {
    std::ofstream out(list, std::ios::binary | std::ios::trunc);
    for (const auto& p : hashed_paths) out << p << '\0';
  }
  struct Cold {
    double verify = 1e9;
    double whole = 1e9;
    double baseline = 1e9;
    bool baseline_ok = true;
  };
  auto measure = [&](bool from_disk) -> std::optional<Cold> {
    Cold c;
    for (int i = 0; i < o.runs; ++i) {
      fs::remove(cache, ec);
      if (from_disk) evict(hashed_paths);
      const RunResult run = run_prepare(runtime, options, settings);
      if (!run.ok || run.to_download != 0) {
        std::fprintf(stderr, "bench_prepare: a cold verification failed (%s)\n", run.error.c_str());
        return std::nullopt;
      }
      c.verify = std::min(c.verify, run.verify_s);
      c.whole = std::min(c.whole, run.total_s);
    }
    for (int i = 0; i < o.runs; ++i) {
      if (from_disk) evict(hashed_paths);
      const auto start = Clock::now();
      const int rc = run_program({"xargs", "-0", "-P16", "-n", "64", "-a", list.string(), "sha1sum"});
      if (rc != 0) c.baseline_ok = false;
      c.baseline = std::min(c.baseline, seconds_since(start));
    }
    return c;
  };

  for (const bool from_disk : {false, true}) {
    const auto c = measure(from_disk);
    if (!c) return 1;
    const char* where = from_disk ? "files dropped from the page cache" : "files in the page cache";
    std::printf("-- %s\n", where);
    std::printf("(c) cold verification step %8.3f s   %8.1f MB/s   (whole run %.3f s)\n", c->verify, mb / c->verify,
                c->whole);
    if (c->baseline_ok) {
      std::printf("(d) xargs -P16 sha1sum     %8.3f s   %8.1f MB/s\n", c->baseline, mb / c->baseline);
    } else {
      std::printf("(d) xargs -P16 sha1sum     unavailable\n");
    }
    const double warm_ratio = c->verify / warm_total;
    std::printf("cold verification / warm run          %7.1fx  (goal >= 20)  %s\n", warm_ratio,
                warm_ratio >= 20 ? "met" : "NOT met");
    std::printf("cold verification / warm verification %7.1fx\n", c->verify / warm_verify);
    if (c->baseline_ok) {
      const double hash_ratio = c->verify / c->baseline;
      std::printf("cold verification / sha1sum           %7.2fx  (goal <= 1.5) %s\n", hash_ratio,
                  hash_ratio <= 1.5 ? "met" : "NOT met");
    }
  }

  mirror.stop();
  fs::remove_all(o.dir, ec);
  return 0;
}
