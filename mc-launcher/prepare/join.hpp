#pragma once
// Runs the three preparation tasks (custom assets, asset index, Java runtime) at the same time on the
// caller's executor and hands back their three results once all of them have finished, whatever their
// outcome: a failing task neither stops nor cancels the others. Internal to the preparation.

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"

namespace mcl::detail {

template <class A, class B, class C>
struct JoinState {
  std::optional<A> a;
  std::optional<B> b;
  std::optional<C> c;
  // A task that threw (a bug, never an expected outcome): rethrown to the awaiting coroutine.
  std::exception_ptr failure_a, failure_b, failure_c;
  std::atomic<int> left{3};
  core::CancellationToken done;

  void finish() {
    if (left.fetch_sub(1) == 1) done.cancel();
  }
};

template <class A, class B, class C>
core::Task<std::tuple<A, B, C>> join_preparation_tasks(core::Task<A> first, core::Task<B> second, core::Task<C> third) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<JoinState<A, B, C>>();
  asio::co_spawn(executor, std::move(first), [state](std::exception_ptr ep, A value) {
    state->failure_a = ep;
    state->a.emplace(std::move(value));
    state->finish();
  });
  asio::co_spawn(executor, std::move(second), [state](std::exception_ptr ep, B value) {
    state->failure_b = ep;
    state->b.emplace(std::move(value));
    state->finish();
  });
  asio::co_spawn(executor, std::move(third), [state](std::exception_ptr ep, C value) {
    state->failure_c = ep;
    state->c.emplace(std::move(value));
    state->finish();
  });
  co_await state->done.wait();
  for (const auto& failure : {state->failure_a, state->failure_b, state->failure_c}) {
    if (failure) std::rethrow_exception(failure);
  }
  co_return std::tuple<A, B, C>(std::move(*state->a), std::move(*state->b), std::move(*state->c));
}

}  // namespace mcl::detail
