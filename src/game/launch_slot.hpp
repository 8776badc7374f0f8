#pragma once
// The launch slot: at most one launch of the game at a time. `busy` is taken by `game_launch` before anything
// else (one compare-and-swap, so of two calls started together exactly one passes) and given back when the
// launch is over; `handle` holds the running launch's handle from the moment the launcher has started until the
// game task or the quit path takes it out.
//
//     if (!app::game::take_launch_slot(slot)) return refuse("Un lancement est deja en cours");
//     ...
//     app::game::store_launch_handle(slot, std::move(handle));
//     app::game::quit_active_launch(slot);     // quitting: the game is killed, no waiting
//
// The handle's lock is held only to put in, replace or take out the handle: a launch is stopped, and a taken
// handle dropped, after it is released. Whoever takes the handle out owns it; dropping it stops nothing.

#include <atomic>
#include <optional>

#include "core/lock/lock.hpp"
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

// Takes the slot: true when it was free.
bool take_launch_slot(GameProcState& slot);
// Gives the slot back (busy false); the handle is left as it is.
void free_launch_slot(GameProcState& slot);

// Puts the new handle in, dropping (not stopping) one already there.
void store_launch_handle(GameProcState& slot, mcl::LaunchHandle handle);
// The stored handle, taken out (the slot keeps none).
std::optional<mcl::LaunchHandle> take_launch_handle(GameProcState& slot);

// After a failed launch: takes the handle out and aborts its launch ("Launch aborted"), then frees the slot.
void release_launch_slot(GameProcState& slot);

// When the application quits: takes the handle out and kills its game ("Minecraft kill"), logging
// "[game] quit : arret du launch actif (kill JVM)"; nothing at all without a handle. `busy` stays as it is.
void quit_active_launch(GameProcState& slot);

}  // namespace app::game
