/*
 * The module owns one SplashState from construction, and start() changes its flags in place. The
 * page command and the fallback task hold copies of that pointer, so all of them act on one gate.
 */
#include "src/splash/gate_module.hpp"

#include <spdlog/spdlog.h>

#include "core/runtime/clock.hpp"

namespace app {

bool started_hidden(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--hidden") return true;
  }
  return false;
}

GateModule::GateModule(std::chrono::milliseconds fallback_delay)
    : Module("gate"), fallback_delay_(fallback_delay), state_(SplashState::normal_start()) {}

std::expected<void, std::string> GateModule::start(Setup& setup) {
  if (started_hidden(setup.args)) {
    spdlog::info("demarrage automatique (--hidden) : pas d ecran de demarrage");
    // Written into the existing object, because add_bodies may already have handed out the
    // pointer; swapping in hidden_start() would leave those copies open.
    state_->update_done.store(false);
    state_->switched.store(true);
  } else {
    spdlog::info("marque sans ecran de demarrage : la fenetre principale s affiche des que l interface repond");
  }
  return {};
}

void GateModule::start_fallback(Setup& setup) {
  tasks().spawn([app = setup.app, state = state_, clock = &setup.clock.get(), delay = fallback_delay_] {
    return splash::splash_fallback_task(app, state, *clock, delay);
  });
}

void GateModule::add_bodies(GateBodies& bodies) { splash::add_gate_bodies(bodies, state_); }

}  // namespace app
