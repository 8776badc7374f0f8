// Children awaited on the runtime: their exit codes, cancellation, their output, and no thread held per child.

#include "core/process/process.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_clock.hpp"
#include "tests/support/run_on.hpp"

namespace {

using ::testing::HasSubstr;
using testsupport::run_on;

platform::ProcessSpec shell(std::string script, platform::Stdio output = platform::Stdio::Null) {
  platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.arguments = {"-c", std::move(script)};
  spec.environment = {"PATH=/usr/bin:/bin"};
  spec.stdout_mode = spec.stderr_mode = output;
  return spec;
}

// The child is gone for good: reaped, so no zombie is left behind it.
bool reaped(pid_t pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

std::size_t thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(AwaitedChild, EndsWithTheChildsOwnExitCode) {
  core::Runtime runtime(1);
  struct Case {
    const char* script;
    int code;
  };
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 143}};
  for (const auto& c : cases) {
    auto child = platform::spawn(shell(c.script));
    ASSERT_TRUE(child.has_value()) << child.error().message();
    const core::CancellationToken never;
    const core::ChildExit end = run_on(runtime.executor(), core::wait_or_kill(*child, never));
    EXPECT_EQ(end.code, c.code) << c.script;
    EXPECT_FALSE(end.cancelled) << c.script;
    EXPECT_TRUE(reaped(static_cast<pid_t>(child->id()))) << c.script;
  }
}

TEST(AwaitedChild, CancellationKillsAndReapsTheChild) {
  core::Runtime runtime(1);
  for (const bool before_the_wait : {false, true}) {
    auto child = platform::spawn(shell("exec sleep 600"));
    ASSERT_TRUE(child.has_value());
    const core::CancellationToken stop;
    if (before_the_wait) stop.cancel();
    auto waited = asio::co_spawn(runtime.executor(), core::wait_or_kill(*child, stop), asio::use_future);
    stop.cancel();
    const core::ChildExit end = waited.get();
    EXPECT_TRUE(end.cancelled);
    EXPECT_EQ(end.code, 1) << "a kill of ours";
    EXPECT_TRUE(reaped(static_cast<pid_t>(child->id())));
  }
}

TEST(AwaitedChild, ManyChildrenAwaitedAtOnceHoldNoThread) {
  core::Runtime runtime(1);
  (void)core::blocking_pool();  // made on first use: made before the threads are counted
  const std::size_t threads_before = thread_count();

  // More children than the blocking pool has threads: a wait that kept a pool thread for the life of its child
  // would leave no thread for the probe below, which would then never end.
  const unsigned count = std::max(4U, std::thread::hardware_concurrency()) + 8;
  std::vector<platform::Process> children;
  for (unsigned i = 0; i < count; ++i) {
    auto child = platform::spawn(shell("exec sleep 600"));
    ASSERT_TRUE(child.has_value()) << child.error().message();
    children.push_back(std::move(*child));
  }
  const core::CancellationToken stop;
  std::vector<std::future<core::ChildExit>> waits;
  for (auto& child : children) {
    waits.push_back(asio::co_spawn(runtime.executor(), core::wait_or_kill(child, stop), asio::use_future));
  }
  // The runtime's one thread takes its work in order: a few rounds let every wait reach its first suspension.
  for (int round = 0; round < 16; ++round) {
    run_on(runtime.executor(), []() -> core::Task<void> { co_await asio::post(asio::use_awaitable); }());
  }
  EXPECT_TRUE(run_on(runtime.executor(), core::run_blocking([] { return true; })));
  EXPECT_EQ(thread_count(), threads_before) << "no thread was started for a child";
  for (auto& wait : waits) {
    EXPECT_EQ(wait.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "every child still runs";
  }

  stop.cancel();
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const core::ChildExit end = waits[i].get();
    EXPECT_TRUE(end.cancelled);
    EXPECT_EQ(end.code, 1);
    EXPECT_TRUE(reaped(static_cast<pid_t>(children[i].id())));
  }
}

TEST(OutputRelays, BothPipesAreReadToTheirEndAndDecodedWithReplacements) {
  core::Runtime runtime(2);
  testsupport::FakeClock clock;
  auto child = platform::spawn(shell("printf 'out\\n'; printf 'err \\377\\n' >&2; printf 'more\\n'",
                                     platform::Stdio::Pipe));
  ASSERT_TRUE(child.has_value());
  std::mutex lock;
  std::string text;
  int chunks = 0;
  core::OutputRelays output(runtime.executor(), *child, [&](std::string chunk) {
    const std::lock_guard<std::mutex> hold(lock);
    text += chunk;
    ++chunks;
  });
  const core::CancellationToken never;
  EXPECT_EQ(run_on(runtime.executor(), core::wait_or_kill(*child, never)).code, 0);
  // The fake clock never moves: the drain ends because both pipes reached their end, not by its limit.
  run_on(runtime.executor(), output.drain(clock, std::chrono::hours(1)));

  const std::lock_guard<std::mutex> hold(lock);
  EXPECT_THAT(text, HasSubstr("out\n"));
  EXPECT_THAT(text, HasSubstr("more\n"));
  EXPECT_THAT(text, HasSubstr("err \xEF\xBF\xBD\n"));
  EXPECT_EQ(text.size(), std::string("out\nmore\nerr \xEF\xBF\xBD\n").size());
  EXPECT_GE(chunks, 2) << "one pipe's chunk never joins the other's";
}

// Whole lines: a line written in two parts around the other stream's line still arrives whole and alone, a
// runaway line arrives cut (with a newline) and the rest of it is dropped, and a stream's last unfinished line
// arrives at its end.
TEST(OutputRelays, WholeLinesNeverMixStreamsAndRunawayLinesAreCut) {
  core::Runtime runtime(2);
  testsupport::FakeClock clock;
  auto child = platform::spawn(shell("printf 'half A'; printf 'err\\n' >&2; printf -- '-B\\n';"
                                     "head -c 200000 /dev/zero | tr '\\0' x; printf '\\nnext\\n'; printf tail",
                                     platform::Stdio::Pipe));
  ASSERT_TRUE(child.has_value());
  std::mutex lock;
  std::vector<std::string> events;
  core::OutputRelays output(
      runtime.executor(), *child,
      [&](std::string chunk) {
        const std::lock_guard<std::mutex> hold(lock);
        events.push_back(std::move(chunk));
      },
      core::OutputCut{true, 65536});
  const core::CancellationToken never;
  EXPECT_EQ(run_on(runtime.executor(), core::wait_or_kill(*child, never)).code, 0);
  run_on(runtime.executor(), output.drain(clock, std::chrono::hours(1)));

  const std::lock_guard<std::mutex> hold(lock);
  std::string out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i] == "err\n") continue;  // the other stream, an event of its own
    EXPECT_EQ(events[i].find("err"), std::string::npos) << "a line of both streams";
    if (events[i] != "tail") {
      EXPECT_EQ(events[i].back(), '\n') << "only the last line may lack its newline";
    }
    out += events[i];
  }
  EXPECT_EQ(std::count(events.begin(), events.end(), "err\n"), 1);
  ASSERT_TRUE(out.starts_with("half A-B\n")) << out.substr(0, 40);
  ASSERT_TRUE(out.ends_with("\nnext\ntail"));
  const std::size_t cut = out.size() - std::string("half A-B\n").size() - std::string("\nnext\ntail").size();
  EXPECT_GT(cut, 65536u);
  EXPECT_LE(cut, 65536u + core::kOutputChunkBytes);
  EXPECT_EQ(out.find_first_not_of('x', 9), 9 + cut) << "the cut line is x's, then its newline";
}

}  // namespace
