/*
 * Counts running tasks and refuses new ones through one atomic word whose top bit means closed. A
 * successful enter() must be paired with one leave(), which also keeps the process-wide total in
 * step; wait_idle() sleeps until the task bits are zero.
 */
#include "core/runtime/task_scope.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <spdlog/spdlog.h>


namespace core {

namespace detail {

std::atomic<std::size_t> g_scoped_tasks{0};

bool ScopeState::enter() {
  std::uint64_t seen = count.load();
  // Closed test and increment form one exchange: if close() lands in between, the exchange fails,
  // `seen` is reloaded and the bit is noticed.
  do {
    if ((seen & kClosed) != 0) return false;
  } while (!count.compare_exchange_weak(seen, seen + 1));
  g_scoped_tasks.fetch_add(1);
  return true;
}

void ScopeState::leave() noexcept {
  g_scoped_tasks.fetch_sub(1);
  const std::uint64_t now = count.fetch_sub(1) - 1;
  // The closed bit is masked out, so kClosed + 1 dropping to kClosed wakes the waiters too.
  if ((now & ~kClosed) == 0) count.notify_all();
}

void ScopeState::close() { count.fetch_or(kClosed); }

void ScopeState::wait_idle() {
  for (std::uint64_t seen = count.load(); (seen & ~kClosed) != 0; seen = count.load()) count.wait(seen);
}

void report_scope_failure(const ScopeState& scope, std::exception_ptr ep) noexcept {
  try {
    // Rethrowing recovers the exception's type. An operation_aborted while the token is not
    // cancelled is still logged.
    std::rethrow_exception(ep);
  } catch (const asio::system_error& e) {
    // How a cancelled task ends: nothing to report.
    if (e.code() == asio::error::operation_aborted && scope.token.is_cancelled()) return;
    spdlog::error("[runtime] tache {} terminee par une exception : {}", scope.name, e.what());
  } catch (const std::exception& e) {
    spdlog::error("[runtime] tache {} terminee par une exception : {}", scope.name, e.what());
  } catch (...) {
    spdlog::error("[runtime] tache {} terminee par une exception inconnue", scope.name);
  }
}

}  // namespace detail

TaskScope::TaskScope(std::string name, asio::any_io_executor executor)
    : state_(std::make_shared<detail::ScopeState>(std::move(name))), executor_(std::move(executor)) {}

TaskScope::~TaskScope() { cancel_and_wait(); }

void TaskScope::close() { state_->close(); }

void TaskScope::cancel() {
  // Closing first means no task can enter once the token is cancelled.
  state_->close();
  state_->token.cancel();
}

void TaskScope::wait() { state_->wait_idle(); }

std::size_t TaskScope::running_in_process() { return detail::g_scoped_tasks.load(); }

std::size_t TaskScope::running() const {
  return static_cast<std::size_t>(state_->count.load() & ~detail::ScopeState::kClosed);
}

}  // namespace core
