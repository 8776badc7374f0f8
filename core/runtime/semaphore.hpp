#pragma once

// An async counting semaphore: waiters are served first come, first served, and permits can be
// added while it is in use.

#include <cstddef>
#include <memory>
#include <optional>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"

namespace core {

namespace detail {
struct SemaphoreState;
}

class AsyncSemaphore {
 public:
  // One permit taken from the semaphore; releasing it (release() or destruction) gives it back.
  // A permit keeps the semaphore's state alive, so it may outlive the semaphore object.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    void release();
    bool holds() const { return state_ != nullptr; }

   private:
    friend struct detail::SemaphoreState;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SemaphoreState> state_;
  };

  // `ex` is kept for the semaphore's own use; waiters resume on their own executors.
  AsyncSemaphore(asio::any_io_executor ex, std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit; waiters are served in arrival order. Cancelling the awaiting operation
  // (cancellation slot) ends it with asio::error::operation_aborted without taking a permit.
  Task<Permit> acquire();
  // As acquire(); nullopt when `token` is cancelled before a permit was granted (no permit is
  // consumed then).
  Task<std::optional<Permit>> acquire(const CancellationToken& token);

  // Adds `n` permits for good, waking waiters in order.
  void add_permits(std::size_t n);
  // Permits free right now.
  std::size_t available() const;

  asio::any_io_executor executor() const { return executor_; }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace core
