/*
 * Runs the launch slot on two separate pieces of state: the `busy` flag, owned through a claim,
 * and the launch handle behind its lock. Taking the handle does not free the flag, and freeing the
 * claim does not clear the handle; release_launch_slot does both. The stopping paths obtain the
 * handle through take_launch_handle, so when two of them race, one gets it and the other finds
 * nothing.
 */
#include "src/game/launch_slot.hpp"

#include <memory>
#include <utility>

#include <spdlog/spdlog.h>

namespace app::game {

LaunchSlotClaim& LaunchSlotClaim::operator=(LaunchSlotClaim&& other) noexcept {
  // Without this test a self-move would free the claim and leave it empty.
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

void LaunchSlotClaim::release() {
  if (std::shared_ptr<GameProcState> slot = std::exchange(slot_, nullptr)) {
    (void)slot->busy.exchange(false, std::memory_order_seq_cst);
  }
}

std::optional<LaunchSlotClaim> claim_launch_slot(const std::shared_ptr<GameProcState>& slot) {
  bool expected = false;
  if (!slot->busy.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) return std::nullopt;
  return LaunchSlotClaim(slot);
}

void store_launch_handle(GameProcState& slot, mcl::LaunchHandle handle) {
  auto guard = core::lock_or_recover(slot.handle);
  *guard = std::move(handle);
}

std::optional<mcl::LaunchHandle> take_launch_handle(GameProcState& slot) {
  auto guard = core::lock_or_recover(slot.handle);
  // The exchange leaves the slot truly empty; a plain move would leave the optional engaged with a
  // moved-from handle.
  return std::exchange(*guard, std::nullopt);
}

void release_launch_slot(GameProcState& slot, LaunchSlotClaim& claim) {
  // The handle goes before the claim: once `busy` is false a new launch may store its own handle,
  // which this would then take and abort.
  if (std::optional<mcl::LaunchHandle> handle = take_launch_handle(slot)) mcl::abort_launch(*handle);
  claim.release();
}

core::Task<bool> wait_launches_ended(std::vector<core::CancellationToken> ended, core::Clock& clock,
                                     std::chrono::nanoseconds limit) {
  // One token for all of them, cancelled by the last to end.
  core::CancellationToken all;
  // The extra count belongs to this function and is dropped after the loop, so `all` cannot fire
  // during registration. Two tokens start it at 3; an empty list starts it at 1, and the call
  // below completes it at once.
  auto left = std::make_shared<std::atomic<std::size_t>>(ended.size() + 1);
  auto one_ended = [left, all] {
    if (left->fetch_sub(1) == 1) all.cancel();
  };
  std::vector<core::CancelRegistration> watching;
  watching.reserve(ended.size());
  for (const auto& token : ended) watching.push_back(token.on_cancel(one_ended));
  one_ended();
  if (all.is_cancelled()) co_return true;
  // Cancelling `all` cuts the sleep short, so a true result means the limit passed first.
  const bool expired = co_await clock.sleep_for(limit, all);
  co_return !expired;
}

core::Task<bool> stop_launches_and_wait(GameProcState& slot, std::vector<mcl::LaunchHandle> launches,
                                        core::Clock& clock, std::chrono::nanoseconds limit) {
  if (std::optional<mcl::LaunchHandle> handle = take_launch_handle(slot)) {
    spdlog::info("[game] arret du launch actif (preparation et JVM)");
    mcl::kill_launch(*handle);
    mcl::abort_launch(*handle);
  }
  // The handle taken from the slot is not added here; its end is awaited only if the caller also
  // lists it in `launches`.
  std::vector<core::CancellationToken> running;
  running.reserve(launches.size());
  for (const mcl::LaunchHandle& launch : launches) running.push_back(mcl::launch_ended(launch));
  const bool ended = co_await wait_launches_ended(std::move(running), clock, limit);
  if (!ended) spdlog::warn("[game] un lancement tourne encore apres l'attente de son arret");
  co_return ended;
}

void quit_active_launch(GameProcState& slot) {
  std::optional<mcl::LaunchHandle> handle = take_launch_handle(slot);
  if (!handle) return;
  spdlog::info("[game] quit : arret du launch actif (kill JVM)");
  mcl::kill_launch(*handle);
}

}  // namespace app::game
