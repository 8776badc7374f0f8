#pragma once

// Cancellation tokens and racing a task against one.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>

#include "core/runtime/runtime.hpp"

namespace core {

// Keeps a cancellation callback registered; destroying it unregisters the callback (waiting for
// it to return when it is running on another thread at that moment).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
  void reset() { callback_.reset(); }

 private:
  friend class CancellationToken;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit CancelRegistration(std::unique_ptr<Callback> cb) : callback_(std::move(cb)) {}
  std::unique_ptr<Callback> callback_;
};

// Shared cancellation state, cheap to copy; copies observe the same cancellation.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // A token cancelled when this one is; cancelling the child leaves this one alone.
  CancellationToken child() const;

  // Completes when the token is cancelled, on the awaiting coroutine's executor. When the
  // awaiting operation itself is cancelled (cancellation slot), it ends with
  // asio::error::operation_aborted (thrown as asio::system_error).
  Task<void> wait() const;

  // Runs `fn` once when the token is cancelled (at once, on this thread, when it already is),
  // on the thread calling cancel(), for as long as the returned registration lives.
  // `fn` must not block.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Races `task` against cancellation of `token`.
// Returns the task's value, or nullopt when the token fired first; an exception thrown by the
// task is rethrown. The task runs as its own coroutine, on a strand of the caller's executor.
// When the token fires, the task gets a terminal cancellation; the race then ends with nullopt
// unless the task had already finished (a value it already received is returned, not lost). A
// task that does not react to the cancellation is abandoned: it may go on until it finishes and
// its result is dropped. The task must therefore own what it uses (no references to the
// caller's locals).
// When the awaiting operation is itself cancelled (cancellation slot), the task is cancelled the
// same way and the race ends with asio::error::operation_aborted.
template <class T>
  requires(!std::is_void_v<T>)
Task<std::optional<T>> race(const CancellationToken& token, Task<T> task);

// As above; true when the task completed, false when the token fired first.
Task<bool> race(const CancellationToken& token, Task<void> task);

}  // namespace core

#include "core/runtime/detail/race_impl.hpp"
