#pragma once
// game_launch in the test program: the launch road with its real launcher, the loopback mirror of the game's
// services (its client jar is the fake game, so a launch really starts Java 17), a store in a private folder,
// the recording application and perf tracer, and the collaborators of the road scripted by each test.

#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/task_scope.hpp"
#include "mc-launcher/launcher/launcher.hpp"
#include "platform/protect/protect.hpp"
#include "src/game/game_launch.hpp"
#include "src/store/store.hpp"
#include "tests/src/game/game_fakes.hpp"
#include "tests/support/mc_mirror.hpp"
#include "tests/support/run_on.hpp"
#include "tests/support/temp_dir.hpp"

namespace game_testing {

namespace fs = std::filesystem;
namespace game = app::game;
namespace instance_validation = app::instance_validation;

// The two tokens differ, so a test can tell which one turned up in a text.
inline constexpr std::string_view kAccessToken = "AT-SECRET-ACCESS-42";
inline constexpr std::string_view kLaunchToken = "LT-SECRET-LAUNCH-42";
inline constexpr std::string_view kJava = TEST_JAVA_EXECUTABLE;
inline constexpr std::string_view kFakeGameJar = FAKE_GAME_JAR;
// 64 bits wide, because the byte counts built from it go past 32 bits.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

class LaunchFixture : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so no test runs without its mirror.
  void SetUp() override { ASSERT_TRUE(mirror_.start()); }
  void TearDown() override {
    // Whatever a test left running is stopped, its supervision drained and its threads joined.
    for (auto& launch : launches_) {
      // Both signals go out before the wait below, which might otherwise last as long as the game
      // does. The threads are joined last, once the supervision tasks have ended.
      launch.abort.cancel();
      launch.kill.cancel();
    }
    tasks_.cancel_and_wait();
    for (auto& launch : launches_) mcl::join_launch(launch);
  }

  // Static because it runs in the initialiser of mirror_, the first member, before the rest of the
  // fixture exists.
  static testsupport::McMirror::Options mirror_options() {
    testsupport::McMirror::Options o;
    o.asset_objects = 20;
    o.client_jar = std::string(kFakeGameJar);
    return o;
  }

  fs::path roaming() const { return dir_ / "roaming"; }
  fs::path data() const { return roaming() / ".AmbervaleMC Launcher"; }
  // The last part is the instance name used by payload(), so the two must change together.
  fs::path instance() const { return data() / "instances" / "Survie"; }

  // The machine's memory, one reading per check (the last one repeats).
  void memory_readings(std::vector<std::pair<double, double>> gb) {
    // The reading callback takes the same lock, as it may run on another thread. Give at least one
    // reading: the callback takes the front without checking for an empty queue.
    std::lock_guard lock(memory_mutex_);
    memory_ = std::deque<std::pair<double, double>>(gb.begin(), gb.end());
  }

  // The callbacks hold a pointer to the fixture and must not outlive it. They read the script
  // fields when called, not when built, so a field set before launch() takes effect.
  game::GameLaunchDeps deps() {
    game::GameLaunchDeps d;
    d.slot = slot_;
    d.perf = perf_;
    d.set_game_running = [this](bool running) { running_.push(running); };
    d.check_account = [this](app::StoreState&) -> core::Task<std::expected<game::CheckedAccount, app::CommandError>> {
      if (account_refusal) co_return std::unexpected(*account_refusal);
      game::CheckedAccount account;
      account.account.access_token = std::string(kAccessToken);
      account.account.client_token = "ct";
      account.account.uuid = "0a1b2c3d";
      account.account.name = "Joueur";
      account.account.meta.type = "Xbox";
      account.backend_token = "backend-token";
      account.player_uuid = "0a1b2c3d";
      account.player_name = "Joueur";
      co_return account;
    };
    // The request headers are ignored; the scripted reply is copied, so it serves any number of
    // calls.
    d.fetch_config = [this](core::http::Headers) -> core::Task<std::expected<instance_validation::ConfigReply, std::string>> {
      co_return config_reply;
    };
    d.request_launch_token =
        [this](app::StoreState&) -> core::Task<std::expected<game::LaunchToken, game::LaunchTokenError>> {
      if (token_failure) {
        co_return std::unexpected(game::LaunchTokenError{game::LaunchTokenError::Kind::NoToken, *token_failure});
      }
      game::LaunchToken token{std::string(kLaunchToken), "INST_TEST"};
      co_return token;
    };
    d.system.roaming_folder = [this] { return std::expected<fs::path, std::string>(roaming()); };
    d.system.memory = [this] {
      std::lock_guard lock(memory_mutex_);
      // The pair is copied, not referenced, so it stays valid after the pop. The last reading is
      // never removed and so repeats.
      const auto [total, available] = memory_.front();
      if (memory_.size() > 1) memory_.pop_front();
      // The default 32.0 and 20.0 become 34359738368 bytes in total and 21474836480 available.
      return game::MemoryFigures{static_cast<std::uint64_t>(total * kGiB), static_cast<std::uint64_t>(available * kGiB)};
    };
    d.app_data_folder = [this]() -> std::expected<fs::path, std::string> {
      if (app_data_failure) return std::unexpected(*app_data_failure);
      return dir_ / "app";
    };
    // The service addresses come from the mirror, which SetUp has already started when a test
    // calls this.
    d.launch_settings.prepare.services.version_manifest_url = mirror_.version_manifest_url();
    d.launch_settings.prepare.services.asset_object_base = mirror_.asset_object_base();
    d.launch_settings.prepare.services.runtime_manifest_url = mirror_.runtime_manifest_url();
    d.launch_settings.prepare.services.package_service_url = mirror_.package_service_url();
    d.spawn_game_task = [this](game::GameTaskContext context) {
      game::GameTaskServices services{slot_, perf_, [this](bool running) { running_.push(running); }, {}};
      // Mutable, because context and services are moved out of the lambda; it can therefore run
      // only once. Spawning in tasks_ is what lets TearDown wait for it.
      return tasks_.spawn([context = std::move(context), services = std::move(services)]() mutable {
        return game::run_game_task(std::move(context), std::move(services));
      });
    };
    d.keep_launch = [this](const mcl::LaunchHandle& handle) {
      // Keeps the abort and kill signals and the thread for TearDown, and leaves the third member
      // empty.
      launches_.push_back(mcl::LaunchHandle{handle.abort, handle.kill, {}, handle.thread});
    };
    return d;
  }

  // The page's payload: the release of the mirror, the player's Java, 1 to 3 GB, the environment pairs given.
  Json payload(std::vector<std::string> extra_jvm_args = {}) const {
    Json jvm = Json::array();
    // The extra arguments end up in jvm_args of the Java settings, in the order given.
    for (auto& a : extra_jvm_args) jvm.push_back(a);
    return Json{{"instanceConfig",
                 {{"id", "survie"},
                  {"name", "Survie"},
                  {"loadder", {{"minecraft_version", std::string(testsupport::McMirror::kRelease)}}},
                  {"url", mirror_.custom_assets_url()}}},
                {"configClient",
                 {{"java_config", {{"java_path", std::string(kJava)}, {"java_memory", {{"min", 1}, {"max", 3}}},
                                   {"jvm_args", jvm}}},
                  {"launcher_config", {{"download_multi", 8}}}}}};
  }

  std::expected<Json, app::CommandError> launch(Json request) {
    // Held in a local so that it lives until run_on has brought back the result.
    const game::GameLaunchDeps d = deps();
    return testsupport::run_on(core::shared_runtime().executor(), game::game_launch(app_, *store_, std::move(request), d));
  }

  // Waits until the page got an event of that name.
  bool wait_for_event(std::string_view name, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    return app_->sent.wait_until(
        [name](const std::vector<Sent>& sent) {
          // Goes through the whole list, so an event sent before the wait began counts too.
          for (const auto& s : sent) {
            if (s.name == name) return true;
          }
          return false;
        },
        timeout);
  }
  bool wait_slot_free(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 5 ms. The slot is looked at before the clock, so one that is already free gives
    // true whatever the timeout.
    while (slot_->busy.load()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Everything the game wrote to the page's launch log.
  std::string page_log() const {
    std::string out;
    // Joins the pieces in the order recorded, since one line of output may be spread over several
    // events.
    for (const auto& e : app_->events("minecraft-log")) out += e["text"].get<std::string>();
    return out;
  }

  testsupport::McMirror mirror_{mirror_options()};
  testsupport::TempDir dir_{"game-launch-"};
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  // Uses dir_, so it must stay declared after it. The store file lies in the same "app" folder
  // that deps() gives as application data.
  std::shared_ptr<app::StoreState> store_ = std::make_shared<app::StoreState>(app::store::store_load(
      dir_ / "app" / "ambervale.json", platform::make_key_file_data_protector(dir_ / "keys")));
  std::shared_ptr<app::GameProcState> slot_ = std::make_shared<app::GameProcState>();
  std::shared_ptr<RecordingPerf> perf_ = std::make_shared<RecordingPerf>();
  // Receives the running states from both the launch and the game task, in one sequence.
  testsupport::EventRecorder<bool> running_;


 public:
  // The scripted collaborators.
  std::optional<app::CommandError> account_refusal;
  // Unless a test changes it, the config service answers 200 with an empty JSON object.
  std::expected<instance_validation::ConfigReply, std::string> config_reply = instance_validation::ConfigReply{200, "{}"};
  std::optional<std::string> token_failure;
  std::optional<std::string> app_data_failure;

 protected:
  core::TaskScope tasks_{"game-test"};
  std::vector<mcl::LaunchHandle> launches_;
  // Guards memory_, which the test fills and the launch consumes.
  std::mutex memory_mutex_;
  std::deque<std::pair<double, double>> memory_{{32.0, 20.0}};
};

}  // namespace game_testing
