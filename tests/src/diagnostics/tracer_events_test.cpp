// The tracer's events in a running shell: a worker recording while the UI thread waits for the tracer's lock
// finishes (its events are queued, never waited for), and the page then receives them in order.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/diagnostics/diagnostics_module.hpp"
#include "src/program/shell_app.hpp"
#include "tests/platform/shell/shell_fixture.hpp"

namespace {

using platform::shell::CommandCall;

class TracerEventsTest : public testsupport::ShellFixture {};

TEST_F(TracerEventsTest, AWorkerRecordingWhileTheUiThreadWaitsForTheTracerFinishes) {
  constexpr int kSpans = 20;
  ASSERT_TRUE(make_app({{"/index.html", std::string("<!doctype html><html><head><meta charset=\"utf-8\"><script>") +
                                            testsupport::kReportScript + R"JS(
    window.__CORV_IPC__.listen('perf:span', function (e) { report('span', e.payload.name); });
    window.__CORV_IPC__.invoke('ready', {});
  )JS" + "</script></head><body>page</body></html>"}}));
  auto shell = std::make_shared<app::ShellApp>(*app);
  app::TracerState tracer;
  std::string session;
  {
    auto held = core::lock_or_recover(tracer);
    app::perf::set_perf_event_sink(*held, app::application_event_sink(shell));
    session = app::perf::start_perf_session(*held, "launch");
  }

  std::thread worker;
  std::atomic<bool> worker_done{false};
  on_call = [&](CommandCall& call) -> std::optional<bool> {
    // On the UI thread: a worker takes the tracer's lock and records, while this thread waits for the lock.
    std::mutex m;
    std::condition_variable cv;
    bool holding = false;
    worker = std::thread([&] {
      auto held = core::lock_or_recover(tracer);
      {
        std::lock_guard lock(m);
        holding = true;
      }
      cv.notify_all();
      for (int i = 0; i < kSpans; ++i) {
        (void)app::perf::start_perf_span(*held, session, "step " + std::to_string(i), "other");
      }
      worker_done = true;
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return holding; });
    }
    // Blocks until the worker lets go: had its events waited for this thread, neither would go on.
    auto held = core::lock_or_recover(tracer);
    EXPECT_TRUE(worker_done.load());
    EXPECT_EQ(held->sessions.front().spans.size(), static_cast<std::size_t>(kSpans));
    call.reply.resolve("null");
    return true;
  };
  const bool finished = run_until(
      [&] {
        platform::shell::WindowOptions window;
        window.label = "main";
        window.url = app->local_url("/index.html");
        window.visible = false;
        ASSERT_TRUE(app->create_window(std::move(window)));
      },
      [&] { return report_calls.size() >= static_cast<std::size_t>(kSpans); });
  if (worker.joinable()) worker.join();
  ASSERT_TRUE(finished);
  const auto seen = reports();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kSpans));
  for (int i = 0; i < kSpans; ++i) EXPECT_EQ(seen[i]["value"], "step " + std::to_string(i));
  shell->release_shell();
}

}  // namespace
