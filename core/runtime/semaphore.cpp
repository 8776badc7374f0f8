#include "core/runtime/semaphore.hpp"

#include <algorithm>
#include <deque>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "core/lock/lock.hpp"
#include "core/runtime/detail/pending.hpp"

namespace core::detail {

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  using Permit = AsyncSemaphore::Permit;
  using Waiter = Completion<asio::error_code, std::optional<Permit>>;

  struct Inner {
    std::size_t available = 0;
    std::deque<std::shared_ptr<Waiter>> waiters;  // arrival order
  };

  explicit SemaphoreState(std::size_t permits) : inner(Inner{permits, {}}) {}

  Permit make_permit() { return Permit(shared_from_this()); }

  // Adds `n` permits and serves waiters in order while permits remain.
  void add(std::size_t n) {
    auto g = lock_or_recover(inner);
    g->available += n;
    while (g->available > 0 && !g->waiters.empty()) {
      auto w = std::move(g->waiters.front());
      g->waiters.pop_front();
      // The permit is only made for a waiter that is still there to take it.
      if (w->complete_with([&] {
            return std::tuple<asio::error_code, std::optional<Permit>>(asio::error_code{},
                                                                       make_permit());
          })) {
        --g->available;
      }
    }
  }

  // Takes a permit at once when one is free and nobody waits before us; otherwise queues `w`.
  bool take_or_queue(const std::shared_ptr<Waiter>& w) {
    auto g = lock_or_recover(inner);
    if (g->waiters.empty() && g->available > 0) {
      --g->available;
      return true;
    }
    g->waiters.push_back(w);
    return false;
  }

  bool try_take() {
    auto g = lock_or_recover(inner);
    if (!g->waiters.empty() || g->available == 0) return false;
    --g->available;
    return true;
  }

  // Withdraws a waiter; false when it was already served.
  bool withdraw(const std::shared_ptr<Waiter>& w) {
    auto g = lock_or_recover(inner);
    auto it = std::find(g->waiters.begin(), g->waiters.end(), w);
    if (it == g->waiters.end()) return false;
    g->waiters.erase(it);
    return true;
  }

  std::deque<std::shared_ptr<Waiter>> take_waiters() {
    auto g = lock_or_recover(inner);
    return std::exchange(g->waiters, {});
  }

  Guarded<Inner> inner;
};

namespace {

using Permit = AsyncSemaphore::Permit;
using Waiter = SemaphoreState::Waiter;

// Waits for a permit; nullopt when `token` fired first, operation_aborted when the awaiting
// operation was cancelled.
Task<std::optional<Permit>> acquire_impl(std::shared_ptr<SemaphoreState> state,
                                         std::optional<CancellationToken> token) {
  if (token && token->is_cancelled()) co_return std::nullopt;
  if (state->try_take()) co_return state->make_permit();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(asio::error_code, std::optional<Permit>)>(
      [&state, &token](auto handler) {
        // Once the waiter is queued, a permit given on another thread may resume this coroutine and end it
        // before this call returns: from there on only what the call holds itself is used.
        std::shared_ptr<SemaphoreState> held_state = state;
        std::optional<CancellationToken> held_token = token;
        auto w = Waiter::create(std::move(handler), [held_state](const std::shared_ptr<Waiter>& self) {
          if (held_state->withdraw(self)) self->complete(asio::error::operation_aborted, std::nullopt);
        });
        if (held_state->take_or_queue(w)) {
          w->complete(asio::error_code{}, held_state->make_permit());
          return;
        }
        if (held_token) {
          auto registration = held_token->on_cancel([held_state, w] {
            if (held_state->withdraw(w)) w->complete(asio::error_code{}, std::nullopt);
          });
          w->attach(std::make_shared<CancelRegistration>(std::move(registration)));
        }
      },
      asio::use_awaitable);
}

Task<Permit> acquire_permit(std::shared_ptr<SemaphoreState> state) {
  auto permit = co_await acquire_impl(std::move(state), std::nullopt);
  co_return std::move(*permit);
}

}  // namespace
}  // namespace core::detail

namespace core {

AsyncSemaphore::Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() { release(); }

void AsyncSemaphore::Permit::release() {
  if (auto state = std::move(state_)) state->add(1);
}

AsyncSemaphore::AsyncSemaphore(asio::any_io_executor ex, std::size_t permits)
    : executor_(std::move(ex)), state_(std::make_shared<detail::SemaphoreState>(permits)) {}

AsyncSemaphore::~AsyncSemaphore() {
  // Nobody can serve the waiters any more: they end as aborted. Permits still out keep the
  // state alive and are given back to it harmlessly.
  for (auto& w : state_->take_waiters()) w->complete(asio::error::operation_aborted, std::nullopt);
}

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  return detail::acquire_permit(state_);
}

Task<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire(
    const CancellationToken& token) {
  return detail::acquire_impl(state_, token);
}

void AsyncSemaphore::add_permits(std::size_t n) { state_->add(n); }

std::size_t AsyncSemaphore::available() const {
  auto g = lock_or_recover(state_->inner);
  return g->available;
}

}  // namespace core
