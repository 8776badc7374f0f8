// Time from a launch request to the start of the game's Java process, on a warm instance.
//
// A loopback mirror serves a small game (a few libraries, a few hundred asset objects, custom assets); one
// cold launch prepares the instance, then every measured launch finds it warm: `start_launch` -> preparation
// (verification through the verify cache, nothing downloaded) -> pre-launch re-check (hashes the libraries,
// the client jar and the asset objects again) -> command line -> process start. The fake game of the tests
// stands in for the game and exits at once.
//
// Printed per phase (median and best of --runs, default 10): request -> GameStarted, request -> Finished, and
// as the baseline the same Java program started directly (spawn -> exit), with the ratio of the launcher's
// request -> Finished to it. Options: --runs N, --assets N (asset objects of the mirror, default 300).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/runtime/runtime.hpp"
#include "mc-launcher/launcher/launcher.hpp"
#include "platform/process/process.hpp"
#include "tests/support/mc_mirror.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Timings {
  double to_started_ms = 0;
  double to_finished_ms = 0;
  bool ok = false;
};

double ms_since(SteadyClock::time_point start, SteadyClock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// Receives the launch's events on a runtime of its own and notes when GameStarted and the end arrive.
core::Task<void> watch(mcl::EventReceiver receiver, std::shared_ptr<std::promise<SteadyClock::time_point>> started,
                       std::shared_ptr<std::promise<std::pair<SteadyClock::time_point, bool>>> ended) {
  bool started_set = false;
  while (auto event = co_await receiver.recv()) {
    if (event->is<mcl::LauncherEvent::GameStarted>() && !started_set) {
      started->set_value(SteadyClock::now());
      started_set = true;
    }
    if (const auto* f = event->get_if<mcl::LauncherEvent::Finished>()) {
      if (!started_set) started->set_value(SteadyClock::now());
      ended->set_value({SteadyClock::now(), f->exit_code == 0 && !f->aborted});
      co_return;
    }
    if (const auto* e = event->get_if<mcl::LauncherEvent::Error>()) {
      std::fprintf(stderr, "launch failed: %s\n", e->error.display().c_str());
      if (!started_set) started->set_value(SteadyClock::now());
      ended->set_value({SteadyClock::now(), false});
      co_return;
    }
  }
}

Timings run_launch(core::PrivateRuntime& runtime, mcl::LaunchOptions options, const mcl::LaunchSettings& settings) {
  auto started = std::make_shared<std::promise<SteadyClock::time_point>>();
  auto ended = std::make_shared<std::promise<std::pair<SteadyClock::time_point, bool>>>();
  auto started_at = started->get_future();
  auto ended_at = ended->get_future();

  const auto request = SteadyClock::now();
  auto [handle, receiver] = mcl::start_launch(std::move(options), std::nullopt, settings);
  asio::co_spawn(runtime.executor(), watch(std::move(receiver), started, ended), [](std::exception_ptr) {});
  Timings t;
  const auto [end, ok] = ended_at.get();
  t.to_started_ms = ms_since(request, started_at.get());
  t.to_finished_ms = ms_since(request, end);
  t.ok = ok;
  return t;
}

// The baseline: the same Java program and memory settings, started directly and awaited.
double run_direct(const std::string& java, const std::string& jar) {
  platform::ProcessSpec spec;
  spec.program = java;
  spec.arguments = {"-Xms32M", "-Xmx128M", "-cp", jar, "FakeGame"};
  spec.environment = platform::current_environment();
  spec.environment.push_back("FAKE_GAME_SILENT=1");
  spec.stdout_mode = platform::Stdio::Null;
  spec.stderr_mode = platform::Stdio::Null;
  const auto start = SteadyClock::now();
  auto child = platform::spawn(spec);
  if (!child) {
    std::fprintf(stderr, "cannot start java: %s\n", child.error().message().c_str());
    std::exit(1);
  }
  (void)child->wait();
  return ms_since(start, SteadyClock::now());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  std::size_t assets = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (key == "--assets") {
      assets = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  spdlog::set_level(spdlog::level::err);

  testsupport::McMirror::Options mirror_options;
  mirror_options.asset_objects = assets;
  testsupport::McMirror mirror(mirror_options);
  if (!mirror.start()) {
    std::fprintf(stderr, "cannot start the loopback mirror\n");
    return 1;
  }
  testsupport::TempDir data("launcher-bench-launch-");
  const std::string java = BENCH_JAVA_EXECUTABLE;
  const std::string jar = FAKE_GAME_JAR;

  mcl::LaunchSettings settings;
  settings.prepare.services.version_manifest_url = mirror.version_manifest_url();
  settings.prepare.services.asset_object_base = mirror.asset_object_base();
  settings.prepare.services.runtime_manifest_url = mirror.runtime_manifest_url();
  settings.prepare.services.package_service_url = mirror.package_service_url();

  mcl::LaunchOptions options;
  options.account.access_token = "bench-access-token";
  options.account.uuid = "bench-uuid";
  options.account.name = "Bench";
  options.root_dir = (data.path() / "Game Data").string();
  options.minecraft_version = std::string(testsupport::McMirror::kRelease);
  options.instance_name = "Survie";
  options.custom_assets_url = mirror.custom_assets_url();
  options.java_path = java;
  options.client_jar = jar;
  options.min_memory = "32M";
  options.max_memory = "128M";
  options.width = 1280;
  options.height = 720;
  options.jvm_args = {"-Dlauncher.token=bench-launch-token"};
  options.env_vars = {{"FAKE_GAME_SILENT", "1"}};

  core::PrivateRuntime runtime("bench-events");
  const Timings cold = run_launch(runtime, options, settings);
  if (!cold.ok) {
    std::fprintf(stderr, "the cold launch failed\n");
    return 1;
  }
  const std::size_t downloads = mirror.file_requests();

  std::vector<double> to_started;
  std::vector<double> to_finished;
  std::vector<double> direct;
  for (int i = 0; i < runs; ++i) {
    const Timings warm = run_launch(runtime, options, settings);
    if (!warm.ok) {
      std::fprintf(stderr, "a warm launch failed\n");
      return 1;
    }
    to_started.push_back(warm.to_started_ms);
    to_finished.push_back(warm.to_finished_ms);
    direct.push_back(run_direct(java, jar));
  }
  const std::size_t warm_downloads = mirror.file_requests() - downloads;

  std::printf("launch, warm instance (%zu asset objects), %d runs; cold launch %.1f ms to the game start\n", assets,
              runs, cold.to_started_ms);
  std::printf("  %-46s median %8.1f ms   best %8.1f ms\n", "request -> Java process started", median(to_started),
              best(to_started));
  std::printf("  %-46s median %8.1f ms   best %8.1f ms\n", "request -> game ended (Finished)", median(to_finished),
              best(to_finished));
  std::printf("  %-46s median %8.1f ms   best %8.1f ms\n", "baseline: same Java program started directly",
              median(direct), best(direct));
  std::printf("  launcher overhead ratio (request -> Finished / direct run): %.2fx\n",
              median(to_finished) / median(direct));
  std::printf("  files downloaded by the warm launches: %zu\n", warm_downloads);
  return 0;
}
