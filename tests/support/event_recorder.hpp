#pragma once
// Collects values pushed from any thread, in arrival order, and lets a test wait for them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace testsupport {

// A plain std::mutex paired with a condition variable: waiting needs a lock the condition variable can release,
// and a recorder shared between a test and the code under test has no state worth recovering after a failure.
template <class T>
class EventRecorder {
 public:
  void push(T value) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(value));
    // Notified under the lock: a waiter cannot return (and destroy the recorder) before push() let go of it.
    changed_.notify_all();
  }

  // A copy of everything recorded so far, oldest first.
  std::vector<T> snapshot() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // True once at least `count` values were recorded; false when `timeout` passed first.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_until([count](const std::vector<T>& events) { return events.size() >= count; }, timeout);
  }

  // True once `pred(events)` holds for the recorded values; false when `timeout` passed first.
  // `pred` runs with the recorder locked: it must not push.
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(std::as_const(events_)); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<T> events_;
};

}  // namespace testsupport
