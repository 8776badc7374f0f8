/*
 * Hands a callable to the blocking pool and suspends the awaiting coroutine until the job reports
 * back. Both branches take the same path: the initiation wraps the coroutine's handler in a shared
 * completion and posts a job, which completes it with an exception pointer, plus the value if
 * there is one. A non-null pointer becomes a throw at the co_await.
 */
#pragma once

// Template definitions of runtime.hpp.

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime/detail/pending.hpp"

namespace core {

template <class F>
Task<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "run_blocking: the callable must return a value");
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [&f](auto handler) {
          auto op = detail::Completion<std::exception_ptr>::create(std::move(handler));
          // Moves f out of the coroutine frame into the job, which then needs nothing from that
          // frame when it runs.
          asio::post(blocking_pool(), [op, f = std::move(f)]() mutable {
            std::exception_ptr ep;
            try {
              std::invoke(std::move(f));
            } catch (...) {
              ep = std::current_exception();
            }
            op->complete(std::move(ep));
          });
        },
        asio::use_awaitable);
  } else {
    std::optional<R> result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(std::exception_ptr, std::optional<R>)>(
            [&f](auto handler) {
              auto op = detail::Completion<std::exception_ptr, std::optional<R>>::create(
                  std::move(handler));
              asio::post(blocking_pool(), [op, f = std::move(f)]() mutable {
                std::exception_ptr ep;
                // Stays empty when f throws, so R needs no default constructor.
                std::optional<R> value;
                try {
                  value.emplace(std::invoke(std::move(f)));
                } catch (...) {
                  ep = std::current_exception();
                }
                op->complete(std::move(ep), std::move(value));
              });
            },
            asio::use_awaitable);
    // Reached only after a null exception pointer, so emplace succeeded and result holds a value.
    co_return std::move(*result);
  }
}

}  // namespace core
