#pragma once

// Injectable time source. Code that reads the time or sleeps takes a Clock& so tests can drive
// time by hand.

#include <chrono>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"

namespace core {

class Clock {
 public:
  virtual ~Clock();
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Sleeps on the calling coroutine's executor; returns false when `token` was cancelled first.
  virtual Task<bool> sleep_for(std::chrono::nanoseconds d, const CancellationToken& token = {}) = 0;
};

// The system clocks; sleeps use asio::steady_timer.
Clock& real_clock();

}  // namespace core
