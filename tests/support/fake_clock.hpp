#pragma once
// A clock whose time moves only when the test says so.
//
//     testsupport::FakeClock clock;
//     start_code_that_sleeps(clock);
//     ASSERT_TRUE(clock.wait_for_sleepers(1));   // the coroutine is now asleep
//     clock.advance(std::chrono::seconds(30));   // ... and wakes if its deadline passed
//
// sleep_for() suspends the calling coroutine until advance() moves the time to or past its deadline (it then
// returns true) or until its cancellation token fires (false). The coroutine is resumed through its own
// executor, never inside advance() or cancel(); sleepers woken by one advance() are resumed in deadline order
// (registration order for equal deadlines). A sleep of zero or less returns true without waiting; an already
// cancelled token returns false without waiting. The sleep also ends (false) when the awaiting operation is
// cancelled through asio, e.g. by losing a race.
//
// All members are safe to call from any thread. A sleeping coroutine belongs to its executor's context:
// destroying that context with sleepers pending simply drops them.

#include <chrono>
#include <cstddef>
#include <memory>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"

namespace testsupport {

class FakeClock final : public core::Clock {
 public:
  // Default start: steady time 24 h after the steady epoch, wall time 2025-01-01T00:00:00Z.
  FakeClock();
  FakeClock(std::chrono::steady_clock::time_point steady_start, std::chrono::system_clock::time_point wall_start);
  ~FakeClock() override;

  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  core::Task<bool> sleep_for(std::chrono::nanoseconds d, const core::CancellationToken& token = {}) override;

  // Moves both clocks forward by `d` (negative values count as zero) and wakes every sleeper whose deadline is
  // now reached.
  void advance(std::chrono::nanoseconds d);

  // Coroutines currently asleep (not yet woken or cancelled).
  std::size_t sleepers() const;

  // Blocks until exactly `count` coroutines are asleep; false when `timeout` passed first.
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct State;

 private:
  static core::Task<bool> sleep_until_woken(std::shared_ptr<State> state, std::chrono::nanoseconds d,
                                            core::CancellationToken token);

  std::shared_ptr<State> state_;
};

}  // namespace testsupport
