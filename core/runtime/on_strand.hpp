#pragma once
// Running a coroutine on a strand of the awaiting coroutine's executor.
//
// The awaitable operators of the Asio this builds with (`||`, `&&`) register their cancellation handler only after
// they have started their operations. On an executor run by several threads an operation that completes at once can
// resume the coroutine on another thread while that registration is still under way, which corrupts the
// coroutine's cancellation slot. On a strand nothing of the group runs before the registration is done, so code
// that uses those operators runs its coroutine here.

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "core/runtime/runtime.hpp"

namespace core {

template <class T>
core::Task<T> on_strand(core::Task<T> task) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace core
