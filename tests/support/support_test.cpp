/*
 * Exercises the test helpers against real files, sockets, threads and the process-wide logger,
 * starting with the environment prepared before the tests run. The asynchronous tests mostly share
 * one path: start work on a runtime, wait until the helper reports that the work has arrived,
 * trigger it, then wait on a recorder before comparing values. Without those waits an assertion
 * could run before another thread has done its part. In the clock tests the runtime is declared
 * after the clock and the recorder, so it is destroyed first, while the objects its coroutines
 * refer to still exist.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/spdlog.h>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/event_recorder.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_on.hpp"
#include "tests/support/temp_dir.hpp"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;

// Compares the paths as text, without following links. For root "/tmp", "/tmp/a" gives "a" and
// counts as inside, while "/home" gives "../home" and does not. The root itself gives "." and
// counts as inside; an empty result means that no relative path exists, for example between an
// absolute and a relative one.
bool is_inside(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// ---------------------------------------------------------------------------------------------------------------
// The environment main() prepares

TEST(TestEnvironment, HomeAndXdgFoldersAreExistingPrivateFoldersInsideOneTemporaryFolder) {
  const char* home_env = std::getenv("HOME");
  // Stops the test here, because building a path from a null pointer is undefined.
  ASSERT_NE(home_env, nullptr);
  // HOME is one level below the shared folder, so its parent is the root that the other variables
  // are checked against.
  const fs::path root = fs::path(home_env).parent_path();
  EXPECT_THAT(root.filename().string(), testing::StartsWith("launcher-tests-"));
  EXPECT_TRUE(is_inside(root, fs::temp_directory_path()));

  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                           "XDG_RUNTIME_DIR"}) {
    SCOPED_TRACE(name);
    const char* value = std::getenv(name);
    ASSERT_NE(value, nullptr);
    EXPECT_TRUE(is_inside(value, root));
    EXPECT_TRUE(fs::is_directory(value));
  }
  // Equality, not a mask test: any group, other or special bit would fail it.
  EXPECT_EQ(fs::status(std::getenv("XDG_RUNTIME_DIR")).permissions(), fs::perms::owner_all);
}

TEST(TestEnvironment, LibraryLoggingGoesNowhereUnlessCaptured) {
  ASSERT_NE(spdlog::default_logger(), nullptr);
  // Critical is the highest level a message can have, so a logger that refuses it refuses the
  // lower ones too.
  EXPECT_FALSE(spdlog::default_logger()->should_log(spdlog::level::critical));
}

// ---------------------------------------------------------------------------------------------------------------
// TempDir

TEST(TempDir, CreatesDistinctEmptyPrivateFolders) {
  // Both objects are alive together, so the second name has to differ from one that is still in
  // use.
  TempDir a;
  TempDir b;
  EXPECT_NE(a.path(), b.path());
  for (const TempDir* dir : {&a, &b}) {
    EXPECT_TRUE(fs::is_directory(dir->path()));
    EXPECT_TRUE(fs::is_empty(dir->path()));
    EXPECT_EQ(fs::status(dir->path()).permissions(), fs::perms::owner_all);
  }
}

TEST(TempDir, RemovesEverythingInsideEvenFoldersLeftWithoutWriteAccess) {
  // Declared outside the block so that the path can still be checked after the TempDir has gone.
  fs::path kept;
  {
    TempDir dir;
    kept = dir.path();
    fs::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "file.txt") << "content";
    std::ofstream(dir / "top.txt") << "content";
    // The link points inside the tree; removal has to unlink the link itself, whether or not its
    // target is already gone.
    fs::create_symlink(dir / "top.txt", dir / "link");
    // A folder the test made read-only: its entries cannot be unlinked until access is given back.
    fs::permissions(dir / "a" / "b", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    // With both levels read-only, file.txt cannot be unlinked from b, nor b from a, by an ordinary
    // user. The destructor therefore has to restore access on more than one level.
    fs::permissions(dir / "a", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  }
  // symlink_status looks at the path itself, so even a dangling link left under that name would
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(kept)));
}

// ---------------------------------------------------------------------------------------------------------------
// FakeHttpServer

TEST(FakeHttpServer, ServesDeclaredRoutesOnLoopbackUntilStopped) {
  FakeHttpServer fake;
  fake.server().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Seen-Query", req.get_param_value("name"));
    res.set_content("bonjour", "text/plain");
  });
  fake.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    // A status other than the default 200 shows that the handler's own choice reaches the client.
    res.status = 201;
    res.set_content(req.body, "application/octet-stream");
  });
  ASSERT_TRUE(fake.start());
  ASSERT_GT(fake.port(), 0);
  EXPECT_EQ(fake.base_url(), "http://127.0.0.1:" + std::to_string(fake.port()));

  httplib::Client client(fake.base_url());
  auto hello = client.Get("/hello?name=alex");
  ASSERT_TRUE(hello) << httplib::to_string(hello.error());
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, "bonjour");
  EXPECT_EQ(hello->get_header_value("X-Seen-Query"), "alex");

  auto echo = client.Post("/echo", "payload", "text/plain");
  ASSERT_TRUE(echo) << httplib::to_string(echo.error());
  EXPECT_EQ(echo->status, 201);
  EXPECT_EQ(echo->body, "payload");

  auto missing = client.Get("/not-declared");
  // The result is true as soon as a response arrives, whatever its status, so a 404 passes here
  // and is told apart from a connection failure.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  fake.stop();
  fake.stop();  // harmless
  // A new client has no open connection to reuse, so this request must connect again. base_url()
  // is still read after the stop.
  httplib::Client after(fake.base_url());
  after.set_connection_timeout(5s);
  // False means no response at all, unlike the 404 above.
  EXPECT_FALSE(after.Get("/hello"));
}

TEST(FakeHttpServer, StopWithoutStartIsHarmless) {
  FakeHttpServer fake;
  EXPECT_EQ(fake.port(), 0);
  fake.stop();
}

// ---------------------------------------------------------------------------------------------------------------
// FakeClock

// A coroutine that sleeps on the fake clock and records `label` (or "<label> cancelled") when it resumes.
void spawn_sleeper(asio::any_io_executor ex, FakeClock& clock, std::chrono::nanoseconds d, std::string label,
                   EventRecorder<std::string>& woke, core::CancellationToken token = {}) {
  // The lambda is handed over uncalled: co_spawn keeps the function object while its coroutine
  // runs, so the captured label and token stay valid across the suspension. The clock and the
  // recorder are held by reference and must outlive the coroutine.
  asio::co_spawn(
      ex,
      [&clock, d, label = std::move(label), &woke, token]() -> core::Task<void> {
        // True when the deadline was reached, false when the token was cancelled first.
        const bool on_time = co_await clock.sleep_for(d, token);
        woke.push(on_time ? label : label + " cancelled");
      },
      asio::detached);
}

TEST(FakeClock, TimeMovesOnlyWhenAdvanced) {
  FakeClock clock;
  const auto steady = clock.now();
  const auto wall = clock.wall_now();
  clock.advance(90s);
  EXPECT_EQ(clock.now() - steady, 90s);
  EXPECT_EQ(clock.wall_now() - wall, 90s);
  clock.advance(-5s);
  // Steady time ignores the step back: it stays at 90 s instead of falling to 85 s.
  EXPECT_EQ(clock.now() - steady, 90s);
}

TEST(FakeClock, WakesSleepersInDeadlineOrderOnceTheirDeadlinePassed) {
  FakeClock clock;
  EventRecorder<std::string> woke;
  core::PrivateRuntime runtime("fake-clock");

  // Registered out of deadline order; "20s second" shares its deadline with "20s first" and registered later.
  std::size_t expected_sleepers = 0;
  for (const auto& [delay, label] : std::vector<std::pair<std::chrono::seconds, std::string>>{
           {30s, "30s"}, {10s, "10s"}, {20s, "20s first"}, {20s, "20s second"}}) {
    spawn_sleeper(runtime.executor(), clock, delay, label, woke);
    // Waiting after each spawn fixes the registration order. Without it the two 20 s sleepers
    // could register either way round and the order expected below would be a matter of chance.
    ASSERT_TRUE(clock.wait_for_sleepers(++expected_sleepers));
  }

  clock.advance(15s);
  // At 15 s the 10 s deadline has passed; the two at 20 s and the one at 30 s remain. The count is
  // read straight after advance(), whereas the label is pushed by the resumed coroutine and has to
  // be waited for.
  EXPECT_EQ(clock.sleepers(), 3u);
  ASSERT_TRUE(woke.wait_for_count(1));
  EXPECT_THAT(woke.snapshot(), ElementsAre("10s"));

  clock.advance(5s);  // exactly at the 20 s deadline
  // A deadline equal to the current time counts as passed, so both 20 s sleepers leave and the 30
  // s one stays.
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1h);
  EXPECT_EQ(clock.sleepers(), 0u);
  ASSERT_TRUE(woke.wait_for_count(4));
  EXPECT_THAT(woke.snapshot(), ElementsAre("10s", "20s first", "20s second", "30s"));
}

TEST(FakeClock, CancellingTheTokenWakesOnlyThatSleeperWithFalse) {
  FakeClock clock;
  EventRecorder<std::string> woke;
  core::PrivateRuntime runtime("fake-clock");
  core::CancellationToken token;

  // No token is passed, so this sleeper gets a default one of its own that the cancellation below
  // does not touch.
  spawn_sleeper(runtime.executor(), clock, 1h, "kept", woke);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  spawn_sleeper(runtime.executor(), clock, 1h, "dropped", woke, token);
  ASSERT_TRUE(clock.wait_for_sleepers(2));

  // spawn_sleeper took the token by value, yet cancelling this copy reaches the coroutine's copy.
  // Both sleepers are known to be waiting by now, so this tests waking a sleeper and not refusing
  // a new one.
  token.cancel();
  ASSERT_TRUE(woke.wait_for_count(1));
  EXPECT_THAT(woke.snapshot(), ElementsAre("dropped cancelled"));
  EXPECT_EQ(clock.sleepers(), 1u);

  clock.advance(1h);
  ASSERT_TRUE(woke.wait_for_count(2));
  EXPECT_THAT(woke.snapshot(), ElementsAre("dropped cancelled", "kept"));
}

TEST(FakeClock, SleepsThatNeedNoWaitReturnAtOnce) {
  FakeClock clock;
  core::PrivateRuntime runtime("fake-clock");
  core::CancellationToken cancelled;
  cancelled.cancel();

  // Nobody advances the clock in this test, so a sleep that really waited would block run_on for
  // good. Zero and negative delays count as reached and return true; the already cancelled token
  // gives false despite the hour asked for.
  EXPECT_TRUE(run_on(runtime.executor(), clock.sleep_for(0s)));
  EXPECT_TRUE(run_on(runtime.executor(), clock.sleep_for(-1s)));
  EXPECT_FALSE(run_on(runtime.executor(), clock.sleep_for(1h, cancelled)));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClock, ASleepThatLosesARaceIsForgotten) {
  FakeClock clock;
  core::CancellationToken token;
  EventRecorder<bool> sleep_finished_first;
  core::PrivateRuntime runtime("fake-clock");

  asio::co_spawn(
      runtime.executor(),
      [&]() -> core::Task<void> {
        // The sleep itself gets no token. Cancellation ends the race, which then yields an empty
        // optional, and the abandoned sleep has to remove its own entry from the clock.
        const std::optional<bool> slept = co_await core::race(token, clock.sleep_for(1h));
        sleep_finished_first.push(slept.has_value());
      },
      asio::detached);
  // The token must be cancelled while the sleep is registered, or there would be no entry to
  // forget.
  ASSERT_TRUE(clock.wait_for_sleepers(1));

  token.cancel();
  ASSERT_TRUE(sleep_finished_first.wait_for_count(1));
  EXPECT_FALSE(sleep_finished_first.snapshot().front());
  EXPECT_TRUE(clock.wait_for_sleepers(0));
}

TEST(FakeClock, SleepersOnAMultiThreadedRuntimeAllWake) {
  FakeClock clock;
  EventRecorder<std::string> woke;
  // Several threads let sleepers register at the same time as each other and as the advances made
  // by the test's thread.
  core::Runtime runtime(4);
  constexpr int kSleepers = 50;
  // Delays run from 1 ms to 50 ms, and unlike the ordering test nothing waits between spawns. The
  // labels are identical because just the number of wake-ups matters here.
  for (int i = 0; i < kSleepers; ++i) spawn_sleeper(runtime.executor(), clock, std::chrono::milliseconds(i + 1), "x", woke);
  // Advance while they are still falling asleep: none may miss its wake-up.
  while (woke.size() < kSleepers && clock.sleepers() + woke.size() < kSleepers) clock.advance(1ms);
  // An hour is far beyond the longest delay of 50 ms, so it covers sleepers that registered late
  // and count from an already advanced time.
  clock.advance(1h);
  ASSERT_TRUE(woke.wait_for_count(kSleepers));
  EXPECT_EQ(clock.sleepers(), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// EventRecorder and run_on

TEST(EventRecorder, WaitsForValuesPushedFromOtherThreads) {
  EventRecorder<int> recorder;
  // A zero time-out on an empty recorder gives up at once and reports false.
  EXPECT_FALSE(recorder.wait_for_count(1, 0ms));
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) recorder.push(i);
  });
  EXPECT_TRUE(recorder.wait_for_count(3));
  EXPECT_TRUE(recorder.wait_until([](const std::vector<int>& v) { return v.back() == 2; }));
  // Joining before the snapshot ensures that no push is still under way; a single producer makes
  // the order 0, 1, 2 certain.
  producer.join();
  EXPECT_THAT(recorder.snapshot(), ElementsAre(0, 1, 2));
}

TEST(RunOn, ReturnsTheTaskValueAndRethrowsItsException) {
  core::PrivateRuntime runtime("run-on");
  // The lambda is called on the spot, so run_on receives the task it returns, not the lambda.
  EXPECT_EQ(run_on(runtime.executor(), []() -> core::Task<int> { co_return 42; }()), 42);
  EXPECT_THROW(run_on(runtime.executor(),
                      []() -> core::Task<void> {
                        throw std::runtime_error("boom");
                        // Not reached, but the keyword makes the lambda a coroutine. Without it
                        // the exception would leave the call itself, before run_on had a task to
                        // run.
                        co_return;
                      }()),
               std::runtime_error);
}

// ---------------------------------------------------------------------------------------------------------------
// LogCapture

TEST(LogCapture, RecordsLinesInTheLogFileFormatAtInfoAndAbove) {
  // Kept to check that the end of the capture puts back this very logger object, not an equivalent
  // one.
  const auto before = spdlog::default_logger();
  {
    LogCapture logs;
    spdlog::info("[test] bonjour {}", 42);
    spdlog::debug("[test] not kept");
    spdlog::warn("[test] attention");
    spdlog::error("[test] erreur");

    EXPECT_THAT(logs.messages(), ElementsAre("[test] bonjour 42", "[test] attention", "[test] erreur"));
    const auto lines = logs.lines();
    // Stops the test before the indexing below if a line is missing.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], testing::MatchesRegex(
                              R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] \[INFO\] \[test\] bonjour 42)"));
    EXPECT_THAT(lines[1], testing::EndsWith("] [WARN] [test] attention"));
    EXPECT_THAT(lines[2], testing::EndsWith("] [ERROR] [test] erreur"));
    EXPECT_TRUE(logs.contains("attention"));
    EXPECT_FALSE(logs.contains("not kept"));
  }
  EXPECT_EQ(spdlog::default_logger(), before);
}

TEST(LogCapture, WaitsForALineLoggedByAnotherThread) {
  LogCapture logs;
  std::thread worker([] { spdlog::info("[worker] termine"); });
  // The line may come before or after this call starts waiting; both must succeed. The worker's
  // message is captured because the default logger is shared by the whole process.
  EXPECT_TRUE(logs.wait_for("[worker] termine"));
  worker.join();
}

}  // namespace
}  // namespace testsupport
