/*
 * Keeps shared ownership of pending operations in a locked registry until they are removed or the
 * execution context shuts down and abandons the rest.
 */
#include "core/runtime/detail/pending.hpp"

#include <vector>

namespace core::detail {

asio::execution_context::id PendingOps::id;

PendingOps::PendingOps(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

PendingOps::~PendingOps() = default;

bool PendingOps::add(std::shared_ptr<PendingOp> op) {
  auto g = lock_or_recover(registry_);
  if (g->down) return false;
  const PendingOp* key = op.get();
  g->ops.emplace(key, std::move(op));
  return true;
}

std::shared_ptr<PendingOp> PendingOps::remove(const PendingOp* op) {
  auto g = lock_or_recover(registry_);
  auto it = g->ops.find(op);
  if (it == g->ops.end()) return nullptr;
  auto kept = std::move(it->second);
  g->ops.erase(it);
  return kept;
}

void PendingOps::shutdown() {
  std::vector<std::shared_ptr<PendingOp>> ops;
  {
    auto g = lock_or_recover(registry_);
    // Set under the same lock as the drain, so a concurrent add() is either collected here or
    // refused.
    g->down = true;
    ops.reserve(g->ops.size());
    for (auto& [key, op] : g->ops) ops.push_back(std::move(op));
    g->ops.clear();
  }
  // Runs with the lock released, so abandon() may lead back into remove(), which then finds
  // nothing.
  for (auto& op : ops) op->abandon();
}

}  // namespace core::detail
