#pragma once
// Runs a coroutine to completion from a test's (non-runtime) thread.

#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/runtime/runtime.hpp"

namespace testsupport {

// Spawns `task` on `executor`, blocks until it finishes and returns its value (an exception thrown by the task
// is rethrown here). Someone must be running the executor's context, and the calling thread must not be one
// of its threads.
template <class T>
T run_on(asio::any_io_executor executor, core::Task<T> task) {
  return asio::co_spawn(std::move(executor), std::move(task), asio::use_future).get();
}

}  // namespace testsupport
