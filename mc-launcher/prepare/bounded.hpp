#pragma once
// Runs many blocking jobs on the blocking pool with a bound on how many are in flight, and collects their
// results in completion order. Internal to the preparation.

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/lock/lock.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"

namespace mcl::detail {

template <class R>
struct Completed {
  std::size_t index = 0;
  R value{};
};

template <class R, class F>
struct BoundedState {
  BoundedState(std::size_t n, F f) : count(n), job(std::move(f)) {}
  const std::size_t count;
  const F job;  // called as job(index) on a blocking thread; returns R; must not throw (a throw gives R{})
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> running{0};
  core::Guarded<std::vector<Completed<R>>> results;
  core::CancellationToken done;  // fired by the last worker to finish
};

template <class R, class F>
core::Task<void> bounded_worker(std::shared_ptr<BoundedState<R, F>> state) {
  for (;;) {
    const std::size_t index = state->next.fetch_add(1);
    if (index >= state->count) break;
    R value{};
    try {
      // Named before the await (see the note on temporaries in core/runtime/runtime.hpp).
      auto call = [state, index] { return state->job(index); };
      value = co_await core::run_blocking(std::move(call));
    } catch (...) {
      value = R{};  // a failed blocking task counts like a failed job
    }
    auto results = core::lock_or_recover(state->results);
    results->push_back(Completed<R>{index, std::move(value)});
  }
}

// Calls `job(i)` for every i in [0, count) on the blocking pool, at most `limit` at once (0 counts as 1),
// starting them in index order. Yields one result per index, in the order the jobs finished.
template <class R, class F>
core::Task<std::vector<Completed<R>>> run_bounded(std::size_t count, std::size_t limit, F job) {
  std::vector<Completed<R>> out;
  if (count == 0) co_return out;
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<BoundedState<R, F>>(count, std::move(job));
  const std::size_t workers = std::min(count, std::max<std::size_t>(limit, 1));
  state->running.store(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    asio::co_spawn(executor, bounded_worker<R, F>(state), [state](std::exception_ptr) {
      if (state->running.fetch_sub(1) == 1) state->done.cancel();
    });
  }
  co_await state->done.wait();
  auto results = core::lock_or_recover(state->results);
  out = std::move(*results);
  co_return out;
}

}  // namespace mcl::detail
