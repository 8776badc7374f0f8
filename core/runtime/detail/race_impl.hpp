#pragma once

// Template definitions of cancellation.hpp.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime/detail/pending.hpp"

namespace core::detail {

// What caused a race to be cancelled.
enum class RaceCancel { None, Token, Outer };

// What the task of one race shares with the racers. Everything but the strand is only touched on
// `strand`, where the task runs.
struct RaceShared {
  explicit RaceShared(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  bool task_finished = false;
  RaceCancel cancel = RaceCancel::None;
};

template <class T>
using RaceResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

template <class T>
using RaceCompletion = Completion<std::exception_ptr, RaceResult<T>>;

// Ends a cancelled race: nullopt/false for the token, operation_aborted for the race's own
// cancellation.
template <class T>
void complete_cancelled_race(const std::shared_ptr<RaceShared>& shared,
                             const std::shared_ptr<RaceCompletion<T>>& op) {
  if (shared->cancel == RaceCancel::Outer) {
    op->complete(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)),
                 RaceResult<T>{});
  } else {
    op->complete(nullptr, RaceResult<T>{});
  }
}

// Cancels the task from its strand, then ends the race in a later turn of the strand. A task
// whose operation had already completed (or that reacts to the cancellation at once) is resumed
// before that turn, so a value it already received is returned rather than lost; a task that
// does not react is abandoned.
template <class T>
void cancel_race(const std::shared_ptr<RaceShared>& shared,
                 const std::shared_ptr<RaceCompletion<T>>& op, RaceCancel why) {
  asio::post(shared->strand, [shared, op, why] {
    if (op->done()) return;
    if (shared->cancel == RaceCancel::None) shared->cancel = why;
    if (!shared->task_finished) shared->signal.emit(asio::cancellation_type::terminal);
    asio::post(shared->strand, [shared, op] { complete_cancelled_race<T>(shared, op); });
  });
}

// The task's side: runs the task on the strand and reports its outcome (dropped when the race
// already ended).
template <class T>
Task<void> race_task_body(std::shared_ptr<RaceShared> shared, Task<T> task,
                          std::shared_ptr<RaceCompletion<T>> op) {
  std::exception_ptr ep;
  RaceResult<T> result{};
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result = true;
    } else {
      result.emplace(co_await std::move(task));
    }
  } catch (...) {
    ep = std::current_exception();
  }
  shared->task_finished = true;
  if (ep && shared->cancel != RaceCancel::None) {
    // The task failed because it was cancelled (or while it was): the race ends as cancelled.
    complete_cancelled_race<T>(shared, op);
  } else {
    op->complete(std::move(ep), std::move(result));
  }
}

template <class T>
Task<RaceResult<T>> race_impl(CancellationToken token, Task<T> task) {
  if (token.is_cancelled()) co_return RaceResult<T>{};
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The initiation captures references only (see the note on temporaries in runtime.hpp).
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, RaceResult<T>)>(
      [&token, &task, &ex](auto handler) {
        // Once the task is spawned, the race may end, and this coroutine resume and be destroyed, on another
        // thread before this call returns: from there on only what the call holds itself is used.
        const CancellationToken held_token = token;
        auto shared = std::make_shared<RaceShared>(ex);
        auto op = RaceCompletion<T>::create(
            std::move(handler), [shared](const std::shared_ptr<RaceCompletion<T>>& self) {
              cancel_race<T>(shared, self, RaceCancel::Outer);
            });
        if (held_token.is_cancelled()) {
          op->complete(nullptr, RaceResult<T>{});
          return;
        }
        // The slot is bound before any cancellation can reach the strand. The completion
        // handler keeps the shared state (and with it the signal whose slot the spawned
        // coroutine uses) alive until the coroutine has fully unwound.
        asio::co_spawn(shared->strand, race_task_body<T>(shared, std::move(task), op),
                       asio::bind_cancellation_slot(
                           shared->signal.slot(), [shared](std::exception_ptr) mutable {
                             auto strand = shared->strand;
                             asio::post(strand, [keep = std::move(shared)] {});
                           }));
        auto registration = held_token.on_cancel(
            [op, shared] { cancel_race<T>(shared, op, RaceCancel::Token); });
        op->attach(std::make_shared<CancelRegistration>(std::move(registration)));
      },
      asio::use_awaitable);
}

}  // namespace core::detail

namespace core {

template <class T>
  requires(!std::is_void_v<T>)
Task<std::optional<T>> race(const CancellationToken& token, Task<T> task) {
  // Not a coroutine itself: the token is copied before the caller's reference can go away.
  return detail::race_impl<T>(token, std::move(task));
}

}  // namespace core
