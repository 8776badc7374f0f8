#pragma once
// The resilience's place in the program: `ResilienceState` made and managed at step 14 with the front-end address
// the endpoint choice settled, and the 15 s start-up watchdog started at step 19.

#include <chrono>
#include <memory>

#include "src/endpoints/endpoint_module.hpp"
#include "src/module/module.hpp"
#include "src/resilience/resilience.hpp"
#include "src/splash/gate_module.hpp"

namespace app {

class ResilienceModule final : public Module {
 public:
  ResilienceModule(EndpointModule& endpoints, GateModule& gate,
                   std::chrono::milliseconds watchdog_delay = resilience::kWatchdogDelay);

  // Step 14.
  std::expected<void, std::string> start(Setup& setup) override;
  // Step 19: the watchdog, a task of this module.
  void start_watchdog(Setup& setup);

  // From step 14 on.
  const ResilienceState& state() const;

 private:
  EndpointModule& endpoints_;
  GateModule& gate_;
  const std::chrono::milliseconds watchdog_delay_;
  std::shared_ptr<ResilienceState> state_;
};

}  // namespace app
