#pragma once
// Runs a shell application's main loop for a test, with a watchdog that ends it after a generous time-out.
// Header-only: a test program that uses it links the shell.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/shell/application.hpp"

namespace testsupport {

// Runs the loop of `app`, `ready` first, until something ends it; after `timeout` the watchdog ends it with code
// 124. Returns the loop's exit code. The watchdog is stopped and joined however the loop ends: an exception
// thrown out of it reaches the test as a failure with its own message, not as the end of the program on a thread
// still joinable.
inline int run_with_watchdog(platform::shell::Application& app, std::function<void()> ready,
                             std::chrono::seconds timeout) {
  std::mutex m;
  std::condition_variable_any cv;
  std::jthread watchdog([&](std::stop_token stop) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, stop, timeout, [] { return false; }) && !stop.stop_requested()) app.exit(124);
  });
  return app.run(std::move(ready));
}

}  // namespace testsupport
