// Time from a launch request to the start of the game's Java process, on warm instances.
//
// A loopback mirror serves a game; one cold launch prepares the instance, then every measured launch finds it
// warm: `start_launch` -> preparation (verification through the verify cache, nothing downloaded) -> pre-launch
// re-check (hashes the libraries, the client jar and the custom assets again) -> command line -> process
// start. The fake game of the tests stands in for the game and exits at once. Two instances: a small one (a few
// libraries, 300 asset objects) and a realistic one (about 60 libraries totalling 30 MB, 4,000 asset objects).
//
// Printed per instance, as medians with the spread (lowest-highest) of --runs launches (default 10), each
// launch followed by a direct start: request -> Java process started (the launcher's own overhead), the
// pre-launch re-check inside it (the hashing every launch must do: the floor of the overhead), request ->
// game ended (the game then runs with the instance's whole class path), and the same Java program started
// directly (spawn -> exit). The goal line of the realistic instance: overhead beyond the re-check <= 10 ms.
//
// Then the page's road on the small instance: the game_launch command's body (account check, server
// configuration and launch token answered at once, launch options, the instance folder's repair, the launcher)
// -> the page event "minecraft-game-started", beside the same direct start. Options: --runs N. Options of other
// benchmarks are ignored.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/runtime/runtime.hpp"
#include "core/runtime/task_scope.hpp"
#include "mc-launcher/launcher/launcher.hpp"
#include "platform/protect/protect.hpp"
#include "src/game/game_launch.hpp"
#include "src/store/store.hpp"
#include "platform/process/process.hpp"
#include "tests/support/mc_mirror.hpp"
#include "tests/support/run_on.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// One step of a launch as its records tell it, in milliseconds from the request.
struct StepTime {
  std::string label;
  double start_ms = 0;
  double end_ms = 0;
};

struct Timings {
  double to_started_ms = 0;
  double recheck_ms = 0;  // the "Re-vérif pré-launch" step, start to end
  double to_finished_ms = 0;
  std::vector<StepTime> steps;  // in the order they started
  bool ok = false;
};

double ms_since(SteadyClock::time_point start, SteadyClock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// Receives the launch's events on a runtime of its own and notes when GameStarted and the end arrive.
// The steps' times come from their records' timestamps (nanoseconds on the records' own clock, whose reading at
// the request is `request_ns`).
core::Task<void> watch(mcl::EventReceiver receiver, std::shared_ptr<std::promise<SteadyClock::time_point>> started,
                       std::shared_ptr<std::promise<std::pair<SteadyClock::time_point, bool>>> ended,
                       std::uint64_t request_ns, std::shared_ptr<std::vector<std::pair<std::string, StepTime>>> steps) {
  bool started_set = false;
  auto offset_ms = [request_ns](const std::string& timestamp) {
    return (static_cast<double>(std::stoull(timestamp)) - static_cast<double>(request_ns)) / 1e6;
  };
  while (auto event = co_await receiver.recv()) {
    if (const auto* step = event->get_if<mcl::ProgressStep>()) {
      if (step->phase == "start") {
        const double at = offset_ms(step->timestamp);
        steps->push_back({step->id, StepTime{step->label, at, at}});
      } else if (step->phase == "end") {
        for (auto& [id, time] : *steps) {
          if (id == step->id) time.end_ms = offset_ms(step->timestamp);
        }
      }
    }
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
  auto steps = std::make_shared<std::vector<std::pair<std::string, StepTime>>>();

  const auto request = SteadyClock::now();
  const std::uint64_t request_ns = std::stoull(mcl::step_timestamp());
  auto [handle, receiver] = mcl::start_launch(std::move(options), std::nullopt, settings);
  asio::co_spawn(runtime.executor(), watch(std::move(receiver), started, ended, request_ns, steps),
                [](std::exception_ptr) {});
  Timings t;
  const auto [end, ok] = ended_at.get();
  t.to_started_ms = ms_since(request, started_at.get());
  t.to_finished_ms = ms_since(request, end);
  for (const auto& [id, time] : *steps) {
    if (time.label == "Re-vérif pré-launch") t.recheck_ms = time.end_ms - time.start_ms;
    t.steps.push_back(time);
  }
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

std::string spread(const std::vector<double>& v) {
  return fmt::format("{:7.1f} ms ({:.1f}-{:.1f})", median(v), *std::min_element(v.begin(), v.end()),
                     *std::max_element(v.begin(), v.end()));
}

struct Instance {
  std::string name;
  std::size_t assets = 0;
  std::size_t asset_size = 40;
  std::size_t extra_libraries = 0;
  std::size_t extra_library_size = 0;
};

// One instance: prepared once, then --runs warm launches, each followed by a direct start. False on failure.
bool bench_instance(const Instance& instance, int runs, const std::string& java, const std::string& jar,
                    std::string& summary, std::string& goals) {
  testsupport::McMirror::Options mirror_options;
  mirror_options.asset_objects = instance.assets;
  mirror_options.asset_object_size = instance.asset_size;
  mirror_options.extra_libraries = instance.extra_libraries;
  mirror_options.extra_library_size = instance.extra_library_size;
  testsupport::McMirror mirror(mirror_options);
  if (!mirror.start()) {
    std::fprintf(stderr, "cannot start the loopback mirror\n");
    return false;
  }
  testsupport::TempDir data("launcher-bench-launch-");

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
    return false;
  }
  std::uint64_t library_bytes = 0;
  for (const auto& f : mirror.library_files()) library_bytes += f.size;
  const std::size_t downloads = mirror.file_requests();

  std::vector<double> to_started;
  std::vector<double> recheck;
  std::vector<double> beyond_recheck;  // per launch: request -> Java process, less its re-check
  std::vector<double> to_finished;
  std::vector<double> direct;
  // Per step of the warm launches (by label, in the order of the first launch): start and length.
  std::vector<std::string> step_labels;
  std::vector<std::pair<std::vector<double>, std::vector<double>>> step_series;
  for (int i = 0; i < runs; ++i) {
    const Timings warm = run_launch(runtime, options, settings);
    if (!warm.ok) {
      std::fprintf(stderr, "a warm launch failed\n");
      return false;
    }
    to_started.push_back(warm.to_started_ms);
    recheck.push_back(warm.recheck_ms);
    beyond_recheck.push_back(warm.to_started_ms - warm.recheck_ms);
    to_finished.push_back(warm.to_finished_ms);
    for (const auto& step : warm.steps) {
      auto it = std::find(step_labels.begin(), step_labels.end(), step.label);
      if (it == step_labels.end()) {
        step_labels.push_back(step.label);
        step_series.emplace_back();
        it = step_labels.end() - 1;
      }
      auto& series = step_series[static_cast<std::size_t>(it - step_labels.begin())];
      series.first.push_back(step.start_ms);
      series.second.push_back(step.end_ms - step.start_ms);
    }
    direct.push_back(run_direct(java, jar));
  }
  const std::size_t warm_downloads = mirror.file_requests() - downloads;

  std::printf("\n%s instance: %zu libraries (%.1f MB), %zu asset objects; %d launches, medians (lowest-highest); "
              "cold launch %.1f ms to the game start\n",
              instance.name.c_str(), mirror.library_files().size(), static_cast<double>(library_bytes) / 1e6,
              instance.assets, runs, cold.to_started_ms);
  std::printf("  %-46s %s\n", "request -> Java process started", spread(to_started).c_str());
  std::printf("  %-46s %s\n", "  of which the pre-launch re-check (floor)", spread(recheck).c_str());
  std::printf("  %-46s %s\n", "  beyond the re-check", spread(beyond_recheck).c_str());
  std::printf("  %-46s %s\n", "request -> game ended (Finished)", spread(to_finished).c_str());
  std::printf("  %-46s %s\n", "direct start: same Java program, spawn -> exit", spread(direct).c_str());
  std::printf("  launcher overhead: %.1f ms from the request to the Java process, next to %.1f ms for a direct start\n",
              median(to_started), median(direct));
  std::printf("  files downloaded by the warm launches: %zu\n", warm_downloads);
  std::printf("  steps of the warm launches (medians, ms from the request):\n");
  for (std::size_t i = 0; i < step_labels.size(); ++i) {
    std::printf("    %-34s starts at %7.1f, lasts %7.1f\n", step_labels[i].c_str(), median(step_series[i].first),
                median(step_series[i].second));
  }
  summary += fmt::format("  {:<10} launcher overhead {:6.1f} ms (request -> Java process); re-check {:6.1f} ms; "
                         "direct start {:6.1f} ms\n",
                         instance.name, median(to_started), median(recheck), median(direct));
  if (instance.name == "realistic") {
    const double beyond = median(beyond_recheck);
    goals += fmt::format("goal: launch overhead, realistic instance: request -> Java process {:.1f} ms, of which the "
                         "pre-launch re-check {:.1f} ms (floor), {:.1f} ms beyond it, goal <= 10 ms beyond: {}\n",
                         median(to_started), median(recheck), beyond, beyond <= 10 ? "met" : "not met");
  }
  return true;
}

// ---- the page's road: game_launch -> "minecraft-game-started" ----

// An application without windows that notes when the launch's page events are sent.
class BenchApp final : public app::AppHandle {
 public:
  std::shared_ptr<app::Window> get_window(std::string_view) override { return nullptr; }
  app::WindowResult<> emit(std::string_view event, const core::json::OrderedJson&) override {
    std::lock_guard lock(mutex_);
    if (event == "minecraft-game-started" && started_) std::exchange(started_, nullptr)->set_value(SteadyClock::now());
    if ((event == "minecraft-game-closed" || event == "minecraft-download-error") && ended_) {
      std::exchange(ended_, nullptr)->set_value(event == "minecraft-game-closed");
    }
    return {};
  }
  bool run_on_ui_thread(std::function<void(app::AppHandle&)> job) override {
    job(*this);
    return true;
  }
  void exit(int) override {}
  void restart() override {}
  std::string version() const override { return "bench"; }
  app::ManagedStates& states() override { return states_; }
  std::string local_url(std::string_view path) const override { return std::string(path); }
  bool on_ui_thread() const override { return false; }

  // Promises for the next launch.
  std::pair<std::future<SteadyClock::time_point>, std::future<bool>> expect_launch() {
    std::lock_guard lock(mutex_);
    started_ = std::make_shared<std::promise<SteadyClock::time_point>>();
    ended_ = std::make_shared<std::promise<bool>>();
    return {started_->get_future(), ended_->get_future()};
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<std::promise<SteadyClock::time_point>> started_;
  std::shared_ptr<std::promise<bool>> ended_;
  app::ManagedStates states_;
};


bool bench_page_road(int runs, const std::string& java, const std::string& jar, std::string& summary) {
  testsupport::McMirror::Options mirror_options;
  mirror_options.asset_objects = 300;
  mirror_options.client_jar = jar;
  testsupport::McMirror mirror(mirror_options);
  if (!mirror.start()) {
    std::fprintf(stderr, "cannot start the loopback mirror\n");
    return false;
  }
  testsupport::TempDir dir("launcher-bench-road-");
  auto app = std::make_shared<BenchApp>();
  app::StoreState store(app::store::store_load(dir.path() / "app" / "ambervale.json",
                                               platform::make_key_file_data_protector(dir.path() / "keys")));
  core::TaskScope tasks("bench-road");
  std::vector<mcl::LaunchHandle> launches;

  namespace game = app::game;
  game::GameLaunchDeps deps;
  deps.slot = std::make_shared<app::GameProcState>();
  deps.perf = game::tracer_perf(std::make_shared<app::TracerState>());
  deps.check_account = [](app::StoreState&) -> core::Task<std::expected<game::CheckedAccount, app::CommandError>> {
    game::CheckedAccount account;
    account.account.access_token = "bench-access-token";
    account.account.uuid = "bench-uuid";
    account.account.name = "Bench";
    account.backend_token = "bench-backend-token";
    account.player_uuid = "benchuuid";
    account.player_name = "Bench";
    co_return account;
  };
  deps.fetch_config = [](core::http::Headers) -> core::Task<std::expected<app::instance_validation::ConfigReply, std::string>> {
    co_return app::instance_validation::ConfigReply{200, R"({"instances":[{"id":"survie"}]})"};
  };
  deps.request_launch_token =
      [](app::StoreState&) -> core::Task<std::expected<game::LaunchToken, game::LaunchTokenError>> {
    game::LaunchToken token{"bench-launch-token", "INST_BENCH"};
    co_return token;
  };
  deps.system.roaming_folder = [&dir] { return std::expected<fs::path, std::string>(dir.path() / "roaming"); };
  deps.system.memory = [] {
    return game::MemoryFigures{std::uint64_t{32} << 30, std::uint64_t{20} << 30};
  };
  deps.app_data_folder = [&dir]() -> std::expected<fs::path, std::string> { return dir.path() / "app"; };
  auto& services = deps.launch_settings.prepare.services;
  services.version_manifest_url = mirror.version_manifest_url();
  services.asset_object_base = mirror.asset_object_base();
  services.runtime_manifest_url = mirror.runtime_manifest_url();
  services.package_service_url = mirror.package_service_url();
  deps.spawn_game_task = [&tasks, &deps](game::GameTaskContext context) {
    game::GameTaskServices task_services{deps.slot, deps.perf, {}, {}};
    return tasks.spawn([context = std::move(context), task_services = std::move(task_services)]() mutable {
      return game::run_game_task(std::move(context), std::move(task_services));
    });
  };
  deps.keep_launch = [&launches](const mcl::LaunchHandle& h) { launches.push_back({h.abort, h.kill, {}, h.thread}); };

  const core::json::Json payload = {
      {"instanceConfig",
       {{"id", "survie"},
        {"name", "Survie"},
        {"loadder", {{"minecraft_version", std::string(testsupport::McMirror::kRelease)}}},
        {"url", mirror.custom_assets_url()}}},
      {"configClient",
       {{"java_config", {{"java_path", java}, {"java_memory", {{"min", 1}, {"max", 1}}},
                         {"jvm_args", {"FAKE_GAME_SILENT=1"}}}}}}};
  auto launch_once = [&](double& to_started) {
    auto [started, ended] = app->expect_launch();
    const auto request = SteadyClock::now();
    auto reply = testsupport::run_on(core::shared_runtime().executor(), game::game_launch(app, store, payload, deps));
    if (!reply || !(*reply)["success"].get<bool>()) {
      std::fprintf(stderr, "game_launch refused: %s\n", reply ? reply->dump().c_str() : reply.error().message.c_str());
      return false;
    }
    if (started.wait_for(std::chrono::minutes(2)) != std::future_status::ready || !ended.get()) return false;
    to_started = ms_since(request, started.get());
    // The slot is free once the launch's task has ended.
    while (deps.slot->busy.load()) std::this_thread::yield();
    return true;
  };
  double cold = 0;
  bool ok = launch_once(cold);
  std::vector<double> to_started;
  std::vector<double> direct;
  const std::size_t downloads = mirror.file_requests();
  for (int i = 0; ok && i < runs; ++i) {
    double t = 0;
    ok = launch_once(t);
    to_started.push_back(t);
    direct.push_back(run_direct(java, jar));
  }
  tasks.cancel_and_wait();
  for (auto& h : launches) mcl::join_launch(h);
  if (!ok) {
    std::fprintf(stderr, "a launch through game_launch failed\n");
    return false;
  }
  std::printf("\npage road, small instance (300 asset objects); %d launches, medians (lowest-highest); cold %.1f ms\n",
              runs, cold);
  std::printf("  %-46s %s\n", "game_launch -> \"minecraft-game-started\"", spread(to_started).c_str());
  std::printf("  %-46s %s\n", "direct start: same Java program, spawn -> exit", spread(direct).c_str());
  std::printf("  files downloaded by the warm launches: %zu\n", mirror.file_requests() - downloads);
  summary += fmt::format("  {:<10} game_launch -> game started {:6.1f} ms; direct start {:6.1f} ms\n", "page road",
                         median(to_started), median(direct));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  core::Runtimes runtimes;  // the benchmark owns its runtimes, as the launcher does
  int runs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "bench_launch: option %s ignored\n", key.c_str());
    }
  }
  spdlog::set_level(spdlog::level::err);
  const std::string java = BENCH_JAVA_EXECUTABLE;
  const std::string jar = FAKE_GAME_JAR;

  const Instance small{.name = "small", .assets = 300};
  // About 60 libraries of 30 MB in all (five fixed ones and 55 of about 545 KB) and 4,000 asset objects.
  const Instance realistic{.name = "realistic",
                           .assets = 4000,
                           .asset_size = 8000,
                           .extra_libraries = 55,
                           .extra_library_size = 545 * 1024};
  std::string summary;
  std::string goals;
  int status = 0;
  for (const auto& instance : {small, realistic}) {
    if (!bench_instance(instance, runs, java, jar, summary, goals)) {
      status = 1;
      if (instance.name == "realistic") {
        goals += "goal: launch overhead, realistic instance: the launch failed: not met\n";
      }
    }
  }
  if (!bench_page_road(runs, java, jar, summary)) status = 1;
  std::printf("\nsummary (medians)\n%s\n%s", summary.c_str(), goals.c_str());
  return status;
}
