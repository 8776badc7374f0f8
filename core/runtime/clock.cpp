#include "core/runtime/clock.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace core {

Clock::~Clock() = default;

namespace {

// Owns its timer, so it stays valid when a race abandons it.
Task<void> timer_wait(asio::any_io_executor ex, std::chrono::nanoseconds d) {
  asio::steady_timer timer(ex, std::chrono::duration_cast<asio::steady_timer::duration>(d));
  co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> real_sleep(std::chrono::nanoseconds d, CancellationToken token) {
  if (token.is_cancelled()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  co_return co_await race(token, timer_wait(ex, d));
}

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  Task<bool> sleep_for(std::chrono::nanoseconds d, const CancellationToken& token) override {
    // Not a coroutine itself: the awaitable owns a copy of the (possibly temporary) token.
    return real_sleep(d, token);
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace core
