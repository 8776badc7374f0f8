/*
 * Samples a running batch at a fixed period, publishes speed and remaining time, and widens the
 * number of parallel downloads while that seems to pay off. run_download_ticker owns the timing
 * and the side effects; DownloadTickerRules only decides, from the time and counters it is handed,
 * and keeps the history between ticks. Permits are added here but never taken away.
 */
#include <cmath>
#include <limits>
#include <numeric>

#include "mc-launcher/download/engine.hpp"

namespace mcl {

namespace {
constexpr std::size_t kMaxSamples = 5;
constexpr auto kAdjustmentInterval = std::chrono::milliseconds(2000);
constexpr double kMinSampleGapSeconds = 0.1;
constexpr double kRiseThreshold = 0.10;
constexpr double kFallThreshold = -0.15;
constexpr std::uint32_t kSteadyPointsBeforeWidening = 3;
}  // namespace

// Casting NaN or an out-of-range double to an integer is undefined, hence the guards; the upper
// bound is 2^64, which a double holds exactly.
std::uint64_t saturating_u64(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

DownloadTickerRules::DownloadTickerRules(TimePoint start, std::uint64_t total_bytes, std::size_t count,
                                         std::size_t cap)
    : total_bytes_(total_bytes), count_(count), cap_(cap), last_sample_time_(start), last_adjustment_(start) {}

DownloadTickerRules::Tick DownloadTickerRules::on_tick(TimePoint now, std::uint64_t bytes, std::size_t next_index,
                                                       std::size_t permits) {
  Tick tick;
  const double elapsed = std::chrono::duration<double>(now - last_sample_time_).count();
  // Returns before the last sample is updated, so the gap keeps growing: after a sample at 0 s, a
  // tick at 0.05 s is dropped and one at 0.12 s is measured over the full 0.12 s.
  if (elapsed < kMinSampleGapSeconds) return tick;  // a late tick of a burst

  // A counter that went backwards counts as no progress instead of wrapping to a huge number.
  const std::uint64_t delta = bytes >= last_sample_bytes_ ? bytes - last_sample_bytes_ : 0;
  if (samples_.size() == kMaxSamples) samples_.pop_front();
  samples_.push_back(static_cast<double>(delta) / elapsed);
  // The mean of up to five rates, each with equal weight: 1000 and 3000 bytes/s give 2000.
  const double speed = std::accumulate(samples_.begin(), samples_.end(), 0.0) / static_cast<double>(samples_.size());

  tick.sampled = true;
  tick.speed = saturating_u64(speed);
  // At zero speed the remaining time stays unset, which also avoids a division by zero.
  if (speed > 0.0) {
    const std::uint64_t remaining = total_bytes_ > bytes ? total_bytes_ - bytes : 0;
    tick.eta = saturating_u64(static_cast<double>(remaining) / speed);
  }

  if (now - last_adjustment_ > kAdjustmentInterval && next_index < count_) {
    // Without an earlier speed above zero there is nothing to compare with, so this round only
    // records one.
    if (previous_speed_ > 0.0) {
      const double change = (speed - previous_speed_) / previous_speed_;
      // From 1000 to 1150 is +0.15 and adds two permits, or one when only one is left below the
      // cap.
      if (change > kRiseThreshold && permits < cap_) {
        tick.add_permits = std::min<std::size_t>(cap_ - permits, 2);
        steady_ = 0;
      } else if (change < kFallThreshold) {
        steady_ = 0;
      } else {
        ++steady_;
        // Counted from a reset, the fourth steady decision adds one permit and the count starts
        // again.
        if (steady_ > kSteadyPointsBeforeWidening && permits < cap_) {
          tick.add_permits = 1;
          steady_ = 0;
        }
      }
    }
    // Updated after a fall as well, so each decision compares with the one before it, not with the
    // best speed seen.
    previous_speed_ = speed;
    last_adjustment_ = now;
  }

  last_sample_time_ = now;
  last_sample_bytes_ = bytes;
  return tick;
}

core::Task<void> run_download_ticker(std::shared_ptr<BatchState> state) {
  core::Clock& clock = *state->clock;
  const auto start = clock.now();
  DownloadTickerRules rules(start, state->total_bytes, state->count, state->cap);
  // The timer's first tick completes at once and is consumed here: the first sample comes one period later.
  auto next_tick = start + kTickerPeriod;
  for (;;) {
    if (state->stop.is_cancelled()) co_return;
    const auto now = clock.now();
    // The sleep yields false when `stop` cuts it short, which ends the ticker.
    if (next_tick > now && !co_await clock.sleep_for(next_tick - now, state->stop)) co_return;
    if (state->stop.is_cancelled()) co_return;
    // Ticks missed while busy come one after the other; the rules drop those too close to the last sample.
    next_tick += kTickerPeriod;

    const auto tick = rules.on_tick(clock.now(), state->downloaded.load(), state->next_index.load(),
                                    state->permit_count.load());
    if (!tick.sampled) continue;
    state->events.send(LauncherEvent::Speed{tick.speed});
    if (tick.eta) state->events.send(LauncherEvent::Eta{*tick.eta});
    if (tick.add_permits > 0) {
      state->semaphore.add_permits(tick.add_permits);
      // on_tick compares this count with the cap, so it must follow the semaphore or widening
      // would run past the cap.
      state->permit_count.fetch_add(tick.add_permits);
    }
  }
}

}  // namespace mcl
