/*
 * Ties the front-end address and the start-up watchdog to the module's life. start() copies the
 * address into the shared state that state() hands out, so it must run before state() is called;
 * start_watchdog() spawns the delayed check among the module's own tasks.
 */
#include "src/resilience/resilience_module.hpp"

#include "core/check/check.hpp"

namespace app {

ResilienceModule::ResilienceModule(EndpointModule& endpoints, GateModule& gate,
                                   std::chrono::milliseconds watchdog_delay)
    : Module("resilience"), endpoints_(endpoints), gate_(gate), watchdog_delay_(watchdog_delay) {}

std::expected<void, std::string> ResilienceModule::start(Setup& setup) {
  state_ = std::make_shared<ResilienceState>(ResilienceState{endpoints_.frontend_url()});
  setup.app->states().manage(state_);
  return {};
}

void ResilienceModule::start_watchdog(Setup& setup) {
  // Captures copies, since setup is merely borrowed; the clock is held by pointer and must outlive
  // the task.
  tasks().spawn([app = setup.app, gate = gate_.shared_state(), clock = &setup.clock.get(), delay = watchdog_delay_] {
    return resilience::startup_watchdog_task(app, gate, *clock, delay);
  });
}

const ResilienceState& ResilienceModule::state() const {
  CORV_DCHECK(state_ != nullptr);
  return *state_;
}

}  // namespace app
