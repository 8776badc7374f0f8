/*
 * Connects the game commands to the session, backend and heartbeat modules, and keeps every
 * launcher thread until it is joined. start() builds the dependencies that each game_launch call
 * borrows, so it must come before the first launch. A started launch is listed in launches_ and
 * watched by a task; either that task or stop() takes the record out, and whichever does joins the
 * thread. cancel() only signals the listed launches.
 */
#include "src/game/game_module.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

#include "src/game/account_check.hpp"
#include "src/game/check_installed.hpp"
#include "src/game/launch_token.hpp"
#include "src/shell/config.hpp"

namespace app {

GameModule::GameModule(SessionModule& session, BackendModule& backend, HeartbeatModule& heartbeat,
                       DiagnosticsModule& diagnostics, GameSettings settings)
    : Module("game"),
      session_(session),
      backend_(backend),
      heartbeat_(heartbeat),
      settings_(std::move(settings)),
      perf_(game::tracer_perf(diagnostics.shared_tracer())) {}

std::expected<void, std::string> GameModule::start(Setup& setup) {
  app_ = setup.app;
  deps_ = std::make_unique<game::GameLaunchDeps>(launch_deps());
  return {};
}

// The functions built here capture `this` and read app_ and deps_ when they are called, not now,
// so the module must outlive them. deps_ is still unset while this runs for start().
game::GameLaunchDeps GameModule::launch_deps() {
  game::GameLaunchDeps deps;
  deps.slot = slot_;
  deps.perf = perf_;
  deps.set_game_running = [this](bool running) { heartbeat_.set_game_running(running); };
  deps.check_account = [this](StoreState& store) {
    return game::check_launch_account(store, session_.state(), settings_.auth);
  };
  deps.fetch_config = instance_validation::backend_config_fetch(backend_.connection());
  deps.request_launch_token = [this](StoreState& store) {
    return game::request_launch_token(store, backend_.connection(), app_->version());
  };
  deps.system = settings_.system;
  deps.launch_settings = settings_.launch;
  deps.app_data_folder = []() -> std::expected<std::filesystem::path, std::string> {
    if (auto folder = shell::app_data_dir()) return *folder;
    return std::unexpected(std::string("unknown path"));
  };
  deps.spawn_game_task = [this](game::GameTaskContext context) {
    game::GameTaskServices services{slot_, perf_, deps_->set_game_running, {}};
    // The closure owns the context, slot claim included, so a refused spawn destroys both and
    // frees the claim.
    return tasks().spawn([context = std::move(context), services = std::move(services)]() mutable {
      return game::run_game_task(std::move(context), std::move(services));
    });
  };
  deps.keep_launch = [this](const mcl::LaunchHandle& handle) { keep_launch(handle); };
  return deps;
}

void GameModule::keep_launch(const mcl::LaunchHandle& handle) {
  {
    // The record is listed before the watching task is spawned: the task then finds it even if the
    // launch ends at once, and stop() finds it if the spawn is refused. The third field is left
    // empty, so this list does not prolong what the handle holds there.
    auto launches = core::lock_or_recover(launches_);
    launches->push_back(mcl::LaunchHandle{handle.abort, handle.kill, {}, handle.thread});
  }
  // Refused while shutting down: stop() joins it then.
  (void)tasks().spawn([this, thread = handle.thread, ended = mcl::launch_ended(handle)]() mutable {
    return join_when_ended(std::move(thread), std::move(ended));
  });
}

// `thread` is taken by value and serves as the key: it identifies this launch's record among those
// kept.
core::Task<void> GameModule::join_when_ended(std::shared_ptr<mcl::LaunchThread> thread, core::CancellationToken ended) {
  co_await ended.wait();
  std::optional<mcl::LaunchHandle> done;
  {
    auto launches = core::lock_or_recover(launches_);
    auto it = std::find_if(launches->begin(), launches->end(),
                           [&thread](const mcl::LaunchHandle& kept) { return kept.thread == thread; });
    // No record means stop() has already taken the list and does the join itself; this keeps a
    // thread from being joined twice.
    if (it == launches->end()) co_return;
    // The record is moved out and erased under the lock, but joined after it is released, so other
    // users of the list do not wait for the join.
    done = std::move(*it);
    launches->erase(it);
  }
  // The thread has done its work; the join only collects it.
  auto join = [done = std::move(done)]() mutable { mcl::join_launch(*done); };
  co_await core::run_blocking(std::move(join));
}

void GameModule::stop_active_launch(AppHandle&) { game::quit_active_launch(*slot_); }

core::Task<bool> GameModule::stop_launches_and_wait() {
  // This is a copy: the records stay listed for their watching tasks and stop(). The lock ends
  // with this statement, before the wait.
  std::vector<mcl::LaunchHandle> launches = *core::lock_or_recover(launches_);
  co_return co_await game::stop_launches_and_wait(*slot_, std::move(launches), *settings_.clock, settings_.stop_wait);
}

void GameModule::cancel() {
  Module::cancel();
  // Both signals go to every listed launch, without waiting for a thread to end.
  auto launches = core::lock_or_recover(launches_);
  for (mcl::LaunchHandle& launch : *launches) {
    launch.abort.cancel();
    launch.kill.cancel();
  }
}

void GameModule::stop() {
  Module::stop();
  // The whole list is taken in one step and the lock released before the joins, so a watching task
  // that wakes meanwhile gets the lock, finds nothing and returns.
  std::vector<mcl::LaunchHandle> launches = std::exchange(*core::lock_or_recover(launches_), {});
  for (mcl::LaunchHandle& launch : launches) mcl::join_launch(launch);
  // The dependencies and the app handle are let go only after the joins above have returned.
  deps_.reset();
  app_.reset();
}

void GameModule::add_bodies(GameBodies& bodies) {
  bodies.game_check_installed = [this](AppHandle&, core::json::Json payload) {
    return game::game_check_installed(payload, [this] { return session_.require_session(); }, settings_.system);
  };
  bodies.game_launch = [this](AppHandle&, StoreState& store,
                              core::json::Json payload) -> core::Task<std::expected<core::json::Json, CommandError>> {
    // game_launch keeps a reference to *deps_ across its waits, so deps_ must not be reset while a
    // call is running. It gets the shared app_ in place of the plain reference, because the
    // launch's hook and game task keep the handle after the reply.
    co_return co_await game::game_launch(app_, store, std::move(payload), *deps_);
  };
}

}  // namespace app
