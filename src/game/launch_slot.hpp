#pragma once
// The launch slot: at most one launch of the game at a time. `game_launch` claims it before anything else (one
// compare-and-swap on `busy`, so of two calls started together exactly one passes); the claim is freed exactly
// once, by whoever holds it (game_launch when it fails, else the launch's game task), so a late release of an
// earlier launch can never free a later launch's claim. `handle` holds the running launch's handle from the
// moment the launcher has started until the game task or the quit path takes it out.
//
//     std::optional<LaunchSlotClaim> claim = app::game::claim_launch_slot(slot);
//     if (!claim) return refuse("Un lancement est deja en cours");
//     ...
//     app::game::store_launch_handle(*slot, std::move(handle));
//     app::game::quit_active_launch(*slot);     // quitting: the game is killed, no waiting
//
// The handle's lock is held only to put in, replace or take out the handle: a launch is stopped, and a taken
// handle dropped, after it is released. Whoever takes the handle out owns it.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/lock/lock.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/launcher/launcher.hpp"

namespace app {

// The managed state of the game's launch slot.
struct GameProcState {
  std::atomic<bool> busy{false};
  core::Guarded<std::optional<mcl::LaunchHandle>> handle;
};

}  // namespace app

template <>
struct core::LockTypeName<std::optional<mcl::LaunchHandle>> {
  static std::string_view value() { return "vexil_client_lib::game::GameProcState::handle"; }
};

namespace app::game {

// One claim of the slot. Only its holder frees it, once: release() (or the claim going) sets `busy` false the
// first time and does nothing after, and a claim that was moved from frees nothing.
class LaunchSlotClaim {
 public:
  LaunchSlotClaim() = default;  // holds nothing
  LaunchSlotClaim(LaunchSlotClaim&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  LaunchSlotClaim& operator=(LaunchSlotClaim&& other) noexcept;
  LaunchSlotClaim(const LaunchSlotClaim&) = delete;
  LaunchSlotClaim& operator=(const LaunchSlotClaim&) = delete;
  ~LaunchSlotClaim() { release(); }

  void release();
  bool held() const { return slot_ != nullptr; }

 private:
  friend std::optional<LaunchSlotClaim> claim_launch_slot(const std::shared_ptr<GameProcState>& slot);
  explicit LaunchSlotClaim(std::shared_ptr<GameProcState> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<GameProcState> slot_;
};

// Claims the slot: nothing when it is taken.
std::optional<LaunchSlotClaim> claim_launch_slot(const std::shared_ptr<GameProcState>& slot);

// Puts the new handle in, dropping (not stopping) one already there.
void store_launch_handle(GameProcState& slot, mcl::LaunchHandle handle);
// The stored handle, taken out (the slot keeps none).
std::optional<mcl::LaunchHandle> take_launch_handle(GameProcState& slot);

// After a failed launch: takes the handle out and aborts its launch ("Launch aborted"), then frees the claim.
void release_launch_slot(GameProcState& slot, LaunchSlotClaim& claim);

// Completes with true once every token is cancelled (the launcher threads they stand for have ended), with false
// when `limit` passes on `clock` first.
core::Task<bool> wait_launches_ended(std::vector<core::CancellationToken> ended, core::Clock& clock,
                                     std::chrono::nanoseconds limit);

// Stops the launch in the slot, if any: its game is killed ("Minecraft kill") and its preparation aborted
// ("Launch aborted"); then waits until the launcher thread of every launch in `launches` has ended, for at most
// `limit` on `clock`. False when one still runs then.
core::Task<bool> stop_launches_and_wait(GameProcState& slot, std::vector<mcl::LaunchHandle> launches,
                                        core::Clock& clock, std::chrono::nanoseconds limit);

// When the application quits: takes the handle out and kills its game ("Minecraft kill"), logging
// "[game] quit : arret du launch actif (kill JVM)"; nothing at all without a handle. `busy` stays as it is.
void quit_active_launch(GameProcState& slot);

}  // namespace app::game
