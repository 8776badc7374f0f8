#pragma once
// Small helpers shared by the runtime tests.

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/runtime/runtime.hpp"
#include "tests/support/run_on.hpp"

namespace runtime_test {

// On a single-threaded context: returns once everything posted before the call has run.
inline void drain(asio::any_io_executor ex) {
  testsupport::run_on(std::move(ex), []() -> core::Task<void> { co_return; }());
}

// Spawns the coroutine made by `make` (kept alive while it runs); the future yields its result.
template <class F>
auto spawn_future(asio::any_io_executor ex, F make) {
  return asio::co_spawn(std::move(ex), std::move(make), asio::use_future);
}

// Polls `pred` for up to ten seconds (for facts only observable from outside, like an object
// owned by another thread going away).
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace runtime_test
