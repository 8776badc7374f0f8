#pragma once
// The heartbeat: while the launcher runs it tells the backend that this installation is alive and whether the
// game is running, once at start and then every 270 to 330 s (108 to 132 s while the game runs), and once more at
// every change of the game's state. Only with a stored backend session token (`corv_token`): without one nothing
// is sent and nothing logged.
//
//     app::backend::Heartbeat beat(backend, store, "1.0.17", running_flag, clock);
//     scope.spawn([&] { return beat.loop(); });       // for as long as the program runs
//
// Failures are logged at debug level only; the next beat is the next attempt.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "src/backend/backend.hpp"
#include "src/dispatch/handles.hpp"

namespace app::backend {

inline constexpr std::string_view kHeartbeatPath = "/api/launcher/heartbeat";

struct HeartbeatTiming {
  std::chrono::duration<double> base_running{120.0};  // seconds, while the game runs
  std::chrono::duration<double> base_idle{300.0};     // otherwise
};

class Heartbeat {
 public:
  // `random`: uniform numbers in [0, 1); empty: a generator seeded by the platform. `game_running` is the
  // process-wide flag of set_game_running; it outlives this object.
  Heartbeat(BackendConnection& backend, std::shared_ptr<StoreState> store, std::string version,
            const std::atomic<bool>& game_running, core::Clock& clock, std::function<double()> random = {},
            HeartbeatTiming timing = {});

  // heartbeat_loop: logs "[heartbeat] battements launcher demarres", then beats and sleeps until `cancel` fires
  // (or the awaiting task is cancelled).
  core::Task<void> loop(core::CancellationToken cancel = {});
  // send_heartbeat: at most one POST of {"game_running", "instance_id", "launcher_version"} with the stored token.
  core::Task<void> send(core::CancellationToken cancel = {});
  // heartbeat_interval: base × 0.9 + r × base × 0.2, base 120 s while the game runs, else 300 s.
  std::chrono::duration<double> interval();

 private:
  BackendConnection& backend_;
  const std::shared_ptr<StoreState> store_;
  const std::string version_;
  const std::atomic<bool>& game_running_;
  core::Clock& clock_;
  std::function<double()> random_;
  const HeartbeatTiming timing_;
};

// A generator of uniform numbers in [0, 1), seeded by the platform.
std::function<double()> platform_seeded_uniform();

}  // namespace app::backend
