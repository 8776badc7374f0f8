#pragma once

// Task scopes: the tasks one owner started, the token that stops them and a count of those still
// running, so the owner can tell them to stop and wait until every one has ended.
//
//     core::TaskScope tasks("heartbeat");              // the shared runtime unless told otherwise
//     tasks.spawn([app] { return heartbeat_loop(app); });
//     ...
//     tasks.cancel_and_wait();   // shutdown: each task saw a terminal cancellation and has ended
//
// A task of a scope is a coroutine of its own on a strand of the scope's executor. Cancelling the
// scope cancels its token and emits a terminal cancellation into each task's current wait (asio
// timers, channels, semaphores, races against a token and the runtime's other waits end in
// "operation aborted"); a task that is not waiting on something cancellable at that moment sees the
// cancellation at its next wait, and a task not started yet never starts. A job running on the
// blocking pool is not interrupted: its task ends when the job does.
//
// Closing a scope only refuses new tasks: the running ones go on to their end (the dispatcher's
// calls at shutdown, whose long waits race their own area's token).
//
// The count drops only once a task's coroutine frame is gone, together with what the callable that
// made it held (captured handles, states): after wait() nothing of the scope's tasks is left that
// could touch its owner.
//
// An exception escaping a task is logged, except the "operation aborted" of a cancelled scope.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"

namespace core {

namespace detail {

// What a scope shares with its tasks; outlives the TaskScope while a task still refers to it.
struct ScopeState {
  explicit ScopeState(std::string scope_name) : name(std::move(scope_name)) {}

  const std::string name;
  const CancellationToken token;
  // The tasks started and not yet ended, with kClosed set once the scope takes no more.
  std::atomic<std::uint64_t> count{0};
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;

  bool enter();
  void leave() noexcept;
  void close();
  void wait_idle();
};

// Tasks of every scope of the process started and not yet ended.
extern std::atomic<std::size_t> g_scoped_tasks;

// One task's cancellation path: its strand and the signal bound to its coroutine. `signal` and
// `finished` are only touched on the strand.
struct ScopedTask {
  explicit ScopedTask(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  bool finished = false;
  CancelRegistration registration;
};

void report_scope_failure(const ScopeState& scope, std::exception_ptr ep) noexcept;

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<Task<T>> : std::true_type {};

// Runs the task, then lets go of the callable that made it, all inside this frame: when the frame is
// gone, so is everything the task held.
template <class F>
Task<void> scoped_body(CancellationToken token, F make_task) {
  if (token.is_cancelled()) co_return;
  if constexpr (IsTask<std::decay_t<F>>::value) {
    co_await std::move(make_task);
  } else {
    std::optional<F> maker(std::move(make_task));
    {
      auto task = std::invoke(*maker);
      co_await std::move(task);
    }
    maker.reset();
  }
}

}  // namespace detail

class TaskScope {
 public:
  // `executor`: where spawn() runs tasks; empty: the shared runtime at the time of each spawn.
  explicit TaskScope(std::string name, asio::any_io_executor executor = {});
  // cancel_and_wait().
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Starts a task of this scope: `make_task` is a callable returning a Task<void> (kept, with what it
  // captured, until the task has ended) or a Task<void> itself. Returns false, and starts nothing, once
  // the scope is cancelled. Any thread.
  template <class F>
  bool spawn(F&& make_task) {
    return spawn_on(executor_ ? executor_ : shared_runtime().executor(), std::forward<F>(make_task));
  }
  template <class F>
  bool spawn_on(asio::any_io_executor executor, F&& make_task);

  // Cancelled by cancel(); threads and waits of the owner race against it too.
  const CancellationToken& token() const { return state_->token; }
  const std::string& name() const { return state_->name; }

  // Takes no new task; the running ones go on. Any thread.
  void close();
  // Takes no new task and cancels the token and every running task. Returns at once; any thread.
  void cancel();
  // Waits until every task of the scope has ended. Not from a thread its tasks run on.
  void wait();
  void cancel_and_wait() {
    cancel();
    wait();
  }
  // Tasks started and not yet ended.
  std::size_t running() const;
  // The same over every scope of the process.
  static std::size_t running_in_process();

 private:
  std::shared_ptr<detail::ScopeState> state_;
  asio::any_io_executor executor_;
};

template <class F>
bool TaskScope::spawn_on(asio::any_io_executor executor, F&& make_task) {
  if (!state_->enter()) return false;
  auto task = std::make_shared<detail::ScopedTask>(executor);
  // The slot is bound when the coroutine is spawned, before any cancellation can reach its strand.
  // The completion keeps the signal alive until the coroutine has fully unwound.
  asio::co_spawn(task->strand, detail::scoped_body(state_->token, std::forward<F>(make_task)),
                 asio::bind_cancellation_slot(
                     task->signal.slot(), [state = state_, task](std::exception_ptr ep) mutable {
                       task->finished = true;
                       if (ep) detail::report_scope_failure(*state, ep);
                       auto strand = task->strand;
                       asio::post(strand, [keep = std::move(task)] {});
                       state->leave();
                     }));
  std::weak_ptr<detail::ScopedTask> weak = task;
  task->registration = state_->token.on_cancel([weak] {
    if (auto alive = weak.lock()) {
      asio::post(alive->strand, [alive] {
        if (!alive->finished) alive->signal.emit(asio::cancellation_type::terminal);
      });
    }
  });
  return true;
}

}  // namespace core
