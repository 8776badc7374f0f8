/*
 * Puts the update operations and the rank lookup in their place in the program: two background
 * tasks spawned in the module's scope, and command bodies that forward to free functions. start()
 * has to come first, because it creates the state that start_startup_update() copies into its
 * task. The tasks share ownership of the application, the state and the settings, while the
 * command bodies capture the module itself, which must outlive them.
 */
#include "src/update/update_module.hpp"

#include <utility>

namespace app {

namespace {

using core::json::Json;

// The conversion builds the value side, so a reply holding "success": false still travels as a
// value and not as a CommandError.
core::Task<std::expected<Json, CommandError>> as_result(core::Task<Json> reply) { co_return co_await std::move(reply); }

}  // namespace

UpdateModule::UpdateModule(BackendModule& backend, UpdateOptions options)
    : Module("update"),
      backend_(backend),
      options_(std::move(options)),
      updater_(std::make_shared<const update::UpdaterConfig>(options_.updater)),
      // The short client of the rank checks carries the backend client's default headers.
      rank_checker_(options_.ranks, backend::default_backend_headers()) {}

std::expected<void, std::string> UpdateModule::start(Setup& setup) {
  state_ = std::make_shared<UpdateState>();
  setup.app->states().manage(state_);
  // The coroutine takes its own copies of the pointers and the token; the clock is only borrowed
  // and must outlive the task.
  tasks().spawn([app = setup.app, state = state_, config = updater_, clock = &setup.clock.get(),
                 pause = options_.hourly_pause, token = tasks().token()] {
    return update::hourly_update_check(app, state, config, *clock, pause, token);
  });
  return {};
}

void UpdateModule::start_startup_update(Setup& setup, GateModule& gate) {
  tasks().spawn([app = setup.app, state = state_, gate = gate.shared_state(), config = updater_,
                 clock = &setup.clock.get(), deadline = options_.startup_deadline, token = tasks().token()] {
    return update::startup_update_task(app, state, gate, config, *clock, deadline, token);
  });
}

void UpdateModule::add_bodies(UpdateBodies& bodies) {
  bodies.update_check = [this](AppHandle& app, UpdateState& state) {
    return update::update_check(app, state, *updater_, tasks().token());
  };
  bodies.update_download = [this](AppHandle& app, UpdateState& state) {
    return as_result(update::update_download(app, state, *updater_, tasks().token()));
  };
  bodies.update_install = [this](AppHandle& app, UpdateState& state) {
    return as_result(update::update_install(app, state, *updater_));
  };
  bodies.update_provider_status = [] { return update::update_provider_status(); };
  bodies.luckperms_get_rank = [this](StoreState& store, SessionState& connexion) {
    return ranks::luckperms_get_rank(store, connexion, backend_.connection(), rank_checker_, tasks().token());
  };
}

}  // namespace app
