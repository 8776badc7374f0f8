#pragma once
// The start-up gate: when the hidden main window is revealed.
//
// The window is revealed once per run: when the page reports that it has loaded (command `frontend_ready`)
// while the start-up update step is over, by the start-up watchdog together with the offline page, or by the
// fallback after 20 s at the latest. A start with "--hidden" closes the gate for the whole run (switched is
// true from the start): the user opens the window (tray, second start).

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "src/dispatch/commands/gate.hpp"
#include "src/dispatch/handles.hpp"

namespace app {

// Held by the gate's module for the whole run. No flag is ever cleared.
struct SplashState {
  SplashState(bool frontend_ready_at_start, bool update_done_at_start, bool switched_at_start)
      : frontend_ready(frontend_ready_at_start), update_done(update_done_at_start), switched(switched_at_start) {}

  std::atomic<bool> frontend_ready;
  std::atomic<bool> update_done;
  std::atomic<bool> switched;

  // A normal start: revealed as soon as the page reports ready.
  static std::shared_ptr<SplashState> normal_start() { return std::make_shared<SplashState>(false, true, false); }
  // A "--hidden" start: never revealed by the gate.
  static std::shared_ptr<SplashState> hidden_start() { return std::make_shared<SplashState>(false, false, true); }
};

namespace splash {

inline constexpr std::chrono::milliseconds kFallbackDelay{20000};
inline constexpr std::chrono::milliseconds kSplashCloseDelay{250};
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kSplashWindow = "splash";

// Body of the page command `frontend_ready`: marks the page ready and answers {"success": true}.
core::json::Json frontend_ready(AppHandle& app, SplashState& state);
// Fills the start-up gate's command slot.
void add_gate_bodies(GateBodies& bodies, std::shared_ptr<SplashState> state);

// Sets the flag, then opens the gate when both flags are set. Any thread.
void mark_frontend_ready(AppHandle& app, SplashState& state);
void mark_splash_update_done(AppHandle& app, SplashState& state);

// Reveals the main window (show, then focus, on the UI thread), at most once per run; later calls, and every
// call in a "--hidden" start, do nothing. Any thread.
void switch_to_main_window(AppHandle& app, SplashState& state);

// After `delay`, reveals the window when nothing did yet, with the warning
// "bascule forcee apres <ms>ms d ecran de demarrage".
core::Task<void> splash_fallback_task(std::shared_ptr<AppHandle> app, std::shared_ptr<SplashState> state,
                                      core::Clock& clock, std::chrono::milliseconds delay = kFallbackDelay);

// Closes the window labelled `label` after `delay` (failures ignored). `app` lives for the whole run.
core::Task<void> close_splash_after_delay(AppHandle& app, std::string label, core::Clock& clock,
                                          std::chrono::milliseconds delay = kSplashCloseDelay);

}  // namespace splash
}  // namespace app
