#pragma once
// The start-up gate's place in the program: the gate decided at its step (15), the 20 s fallback started at step
// 21, and the body of `frontend_ready`.

#include <chrono>
#include <memory>

#include "src/dispatch/commands/gate.hpp"
#include "src/module/module.hpp"
#include "src/splash/splash.hpp"

namespace app {

class GateModule final : public Module {
 public:
  explicit GateModule(std::chrono::milliseconds fallback_delay = splash::kFallbackDelay);

  // Step 15: a start with "--hidden" keeps the main window hidden until the user opens it; any other start
  // reveals it as soon as the page reports ready. Logs which.
  std::expected<void, std::string> start(Setup& setup) override;
  // Step 21: the fallback, a task of this module.
  void start_fallback(Setup& setup);

  // The gate's flags (a normal start's until the step has run).
  SplashState& state() { return *state_; }
  const std::shared_ptr<SplashState>& shared_state() const { return state_; }

  void add_bodies(GateBodies& bodies);

 private:
  const std::chrono::milliseconds fallback_delay_;
  // Made with the module, so that the page's command has it from the first call; set at the step.
  std::shared_ptr<SplashState> state_;
};

// Whether any argument (the program's path included) is exactly "--hidden".
bool started_hidden(const std::vector<std::string>& args);

}  // namespace app
