/*
 * Reports to the backend at jittered intervals that the launcher is alive and whether a game is
 * running. loop() alternates send() and a sleep of interval() until the sleep is cancelled; a
 * failed send is only logged, so the next beat follows as usual.
 */
#include "src/backend/heartbeat.hpp"

#include <mutex>
#include <random>

#include <spdlog/spdlog.h>

#include "src/store/operations.hpp"

namespace app::backend {

std::function<double()> platform_seeded_uniform() {
  struct Generator {
    std::mutex mutex;
    std::mt19937_64 engine{std::random_device{}()};
    std::uniform_real_distribution<double> uniform{0.0, 1.0};
  };
  // Shared, because std::function may be copied: the copies draw from one engine, and the mutex
  // keeps concurrent draws apart.
  auto generator = std::make_shared<Generator>();
  return [generator] {
    std::lock_guard lock(generator->mutex);
    return generator->uniform(generator->engine);
  };
}

Heartbeat::Heartbeat(BackendConnection& backend, std::shared_ptr<StoreState> store, std::string version,
                     const std::atomic<bool>& game_running, core::Clock& clock, std::function<double()> random,
                     HeartbeatTiming timing)
    : backend_(backend),
      store_(std::move(store)),
      version_(std::move(version)),
      game_running_(game_running),
      clock_(clock),
      random_(random ? std::move(random) : platform_seeded_uniform()),
      timing_(timing) {}

core::Task<void> Heartbeat::loop(core::CancellationToken cancel) {
  spdlog::info("[heartbeat] battements launcher demarres");
  for (;;) {
    co_await send(cancel);
    const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(interval());
    if (!co_await clock_.sleep_for(delay, cancel)) co_return;
  }
}

core::Task<void> Heartbeat::send(core::CancellationToken cancel) {
  std::optional<std::string> token;
  std::optional<std::string> instance_id;
  {
    // The store lock is held only for these two reads and released at the end of the block, before
    // the request is awaited.
    auto store = core::lock_or_recover(*store_);
    token = store::get_auth_value(*store, "corv_token");
    instance_id = store::get_config_value(*store, "launcher_instance_id");
  }
  // Without a token this beat is skipped, but the loop goes on and reads the store again next
  // time.
  if (!token || token->empty()) co_return;

  Json body{{"game_running", game_running_.load()},
            {"instance_id", instance_id ? Json(*instance_id) : Json(nullptr)},
            {"launcher_version", version_}};
  auto sent = backend_.request("POST", std::string(kHeartbeatPath), std::move(token), std::move(body), std::move(cancel));
  auto reply = co_await std::move(sent);
  if (!reply) spdlog::debug("[heartbeat] echec envoi: {}", reply.error().message);
}

std::chrono::duration<double> Heartbeat::interval() {
  const double base = (game_running_.load() ? timing_.base_running : timing_.base_idle).count();
  const double r = random_();
  // Spreads the delay over 10% either side of the base: for a base of 60 s, r = 0 gives 54 s, 0.5
  // gives 60 s, and values near 1 approach 66 s.
  return std::chrono::duration<double>(base - 0.5 * (0.2 * base) + r * (0.2 * base));
}

}  // namespace app::backend
