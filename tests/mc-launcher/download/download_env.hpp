#pragma once
// What the download tests share: a runtime, a fake clock, the launch's event channel and token, and helpers
// to read the events back.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/download/download.hpp"
#include "tests/support/fake_clock.hpp"

namespace testsupport {

struct DownloadEnv {
  core::Runtime runtime{2};
  FakeClock clock;
  core::CancellationToken token;
  mcl::EventSender tx;
  mcl::EventReceiver rx;
  std::vector<mcl::LauncherEvent> seen;

  DownloadEnv() {
    auto [s, r] = core::make_channel<mcl::LauncherEvent>();
    tx = std::move(s);
    rx = std::move(r);
  }

  mcl::Downloader downloader(std::uint64_t retry_base_ms = 0) {
    return mcl::Downloader{mcl::new_default_client(runtime.executor()), tx, token, retry_base_ms, &clock};
  }

  template <class T>
  std::future<T> spawn(core::Task<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
  }

  // Every event received so far (kept across calls).
  const std::vector<mcl::LauncherEvent>& events() {
    while (auto e = rx.try_recv()) seen.push_back(std::move(*e));
    return seen;
  }

  template <class T>
  std::vector<T> events_of() {
    std::vector<T> out;
    for (const auto& e : events()) {
      if (const T* v = e.get_if<T>()) {
        // The engine reports a failed file and goes on: its Error never ends a launch by itself.
        if constexpr (std::is_same_v<T, mcl::LauncherEvent::Error>) {
          EXPECT_EQ(e.origin, mcl::LauncherEvent::Origin::Part);
        }
        out.push_back(*v);
      }
    }
    return out;
  }

  // Polls the channel until `pred(events)` holds; false after `timeout`.
  bool wait_events(const std::function<bool(const std::vector<mcl::LauncherEvent>&)>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred(events())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  template <class T>
  bool wait_count(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_events(
        [n](const auto& events) {
          std::size_t c = 0;
          for (const auto& e : events) c += e.template is<T>() ? 1 : 0;
          return c >= n;
        },
        timeout);
  }
};

// Polls `pred` until it holds; false after `timeout`.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
