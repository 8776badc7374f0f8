#include "src/game/launch_slot.hpp"

#include <utility>

#include <spdlog/spdlog.h>

namespace app::game {

bool take_launch_slot(GameProcState& slot) {
  bool expected = false;
  return slot.busy.compare_exchange_strong(expected, true, std::memory_order_seq_cst);
}

void free_launch_slot(GameProcState& slot) { (void)slot.busy.exchange(false, std::memory_order_seq_cst); }

void store_launch_handle(GameProcState& slot, mcl::LaunchHandle handle) {
  auto guard = core::lock_or_recover(slot.handle);
  *guard = std::move(handle);
}

std::optional<mcl::LaunchHandle> take_launch_handle(GameProcState& slot) {
  auto guard = core::lock_or_recover(slot.handle);
  return std::exchange(*guard, std::nullopt);
}

void release_launch_slot(GameProcState& slot) {
  if (std::optional<mcl::LaunchHandle> handle = take_launch_handle(slot)) mcl::abort_launch(*handle);
  free_launch_slot(slot);
}

void quit_active_launch(GameProcState& slot) {
  std::optional<mcl::LaunchHandle> handle = take_launch_handle(slot);
  if (!handle) return;
  spdlog::info("[game] quit : arret du launch actif (kill JVM)");
  mcl::kill_launch(*handle);
}

}  // namespace app::game
