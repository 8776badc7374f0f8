#include "tests/support/fake_clock.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace testsupport {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

// Deadline first, then registration order.
using SleepKey = std::pair<steady_clock::time_point, std::uint64_t>;

enum class Outcome { Sleeping, Woken, Cancelled };

// One sleeping coroutine. It lives in that coroutine's frame; the clock only points at it while it is
// registered, and every field but the registration is touched under the clock's mutex.
//
// The wait itself is an asio timer that never expires on its own: waking means cancelling it, so the
// completion goes through the sleeper's execution context like any timer's, and a context destroyed with
// sleepers pending disposes of them as it does of its own timers.
struct Sleep {
  explicit Sleep(const asio::any_io_executor& executor) : timer(executor, steady_clock::time_point::max()) {}

  asio::steady_timer timer;
  Outcome outcome = Outcome::Sleeping;
  SleepKey key{};
  bool registered = false;
  // Declared after the timer so it is destroyed first: destroying it waits for a running cancel callback,
  // which may still be touching the timer.
  core::CancelRegistration registration;
};

steady_clock::time_point saturating_add(steady_clock::time_point t, nanoseconds d) {
  if (d <= nanoseconds::zero()) return t;
  const auto room = steady_clock::time_point::max() - t;
  if (d >= room) return steady_clock::time_point::max();
  return t + std::chrono::duration_cast<steady_clock::duration>(d);
}

}  // namespace

struct FakeClock::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  steady_clock::time_point now;
  system_clock::time_point wall;
  std::uint64_t next_id = 0;
  std::map<SleepKey, Sleep*> sleeping;

  // Ends one sleep (caller holds the mutex). The timer's completion resumes the sleeper on its executor.
  void finish(std::map<SleepKey, Sleep*>::iterator it, Outcome outcome) {
    Sleep* sleep = it->second;
    sleep->outcome = outcome;
    sleep->registered = false;
    sleeping.erase(it);
    sleep->timer.cancel();
  }

  static void cancel(const std::weak_ptr<State>& weak, SleepKey key) {
    const auto state = weak.lock();
    if (!state) return;
    {
      std::lock_guard lock(state->mutex);
      const auto it = state->sleeping.find(key);
      if (it == state->sleeping.end()) return;
      state->finish(it, Outcome::Cancelled);
    }
    state->changed.notify_all();
  }
};

namespace {

core::CancelRegistration cancel_on(const core::CancellationToken& token, const std::shared_ptr<FakeClock::State>& state,
                                   SleepKey key) {
  return token.on_cancel([weak = std::weak_ptr<FakeClock::State>(state), key] { FakeClock::State::cancel(weak, key); });
}

// Waits for the sleep's timer. The wait starts under the mutex, so a wake-up can never fall between the check and
// the wait: when the sleep already ended (woken or cancelled since it was registered), the timer completes at once.
// Built in a plain function on purpose: GCC 12 destroys twice a closure object created inside a co_await
// expression, so its by-value captures would be released one time too many.
template <class CompletionToken>
auto wait(FakeClock::State& state, Sleep& sleep, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(std::error_code)>(
      [&state, &sleep](auto handler) {
        std::lock_guard lock(state.mutex);
        if (sleep.outcome != Outcome::Sleeping) sleep.timer.expires_at(steady_clock::time_point::min());
        sleep.timer.async_wait(std::move(handler));
      },
      token);
}

}  // namespace

FakeClock::FakeClock()
    : FakeClock(steady_clock::time_point(std::chrono::hours(24)),
                system_clock::time_point(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1))) {}

FakeClock::FakeClock(steady_clock::time_point steady_start, system_clock::time_point wall_start)
    : state_(std::make_shared<State>()) {
  state_->now = steady_start;
  state_->wall = wall_start;
}

FakeClock::~FakeClock() = default;

steady_clock::time_point FakeClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

// Not a coroutine itself: the state and the token are copied now, before the caller's (possibly temporary)
// token can go away, and handed to the coroutine that does the sleeping.
core::Task<bool> FakeClock::sleep_for(nanoseconds d, const core::CancellationToken& token) {
  return sleep_until_woken(state_, d, token);
}

core::Task<bool> FakeClock::sleep_until_woken(std::shared_ptr<State> state, nanoseconds d,
                                              core::CancellationToken cancel_token) {
  if (cancel_token.is_cancelled()) co_return false;

  Sleep sleep(co_await asio::this_coro::executor);
  // However this frame ends (woken, cancelled, or destroyed with its context), the clock forgets it first.
  struct Forget {
    State& state;
    Sleep& sleep;
    ~Forget() {
      {
        std::lock_guard lock(state.mutex);
        if (sleep.registered) {
          state.sleeping.erase(sleep.key);
          sleep.registered = false;
        }
      }
      state.changed.notify_all();
    }
  } forget{*state, sleep};

  bool registered = false;
  {
    std::lock_guard lock(state->mutex);
    const auto deadline = saturating_add(state->now, d);
    if (deadline <= state->now) {
      sleep.outcome = Outcome::Woken;
    } else {
      sleep.key = SleepKey{deadline, ++state->next_id};
      state->sleeping.emplace(sleep.key, &sleep);
      sleep.registered = registered = true;
    }
  }
  state->changed.notify_all();

  if (registered) {
    // Runs at once when the token is already cancelled; takes the clock's mutex, so not registered under it.
    sleep.registration = cancel_on(cancel_token, state, sleep.key);
  }

  std::error_code ec;  // the outcome says why the wait ended; the timer's code adds nothing
  co_await wait(*state, sleep, asio::redirect_error(asio::use_awaitable, ec));

  std::lock_guard lock(state->mutex);
  // Still "sleeping" here means the wait was cancelled through asio (the sleep lost a race): not woken.
  co_return sleep.outcome == Outcome::Woken;
}

void FakeClock::advance(nanoseconds d) {
  if (d < nanoseconds::zero()) d = nanoseconds::zero();
  {
    std::lock_guard lock(state_->mutex);
    state_->now = saturating_add(state_->now, d);
    state_->wall += std::chrono::duration_cast<system_clock::duration>(d);
    // The map is ordered by deadline, then registration: cancelling in this order queues the completions in it.
    while (!state_->sleeping.empty() && state_->sleeping.begin()->first.first <= state_->now) {
      state_->finish(state_->sleeping.begin(), Outcome::Woken);
    }
  }
  state_->changed.notify_all();
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleeping.size();
}

bool FakeClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->sleeping.size() == count; });
}

}  // namespace testsupport
