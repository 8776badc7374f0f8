// The launcher entry end to end: start_launch on its own thread, the option checks, kill and abort, and
// whole launches of the fake game prepared from the loopback mirror.

#include "mc-launcher/launcher/launcher.hpp"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/mc-launcher/launch/launch_env.hpp"
#include "tests/support/mc_mirror.hpp"
#include "tests/support/temp_dir.hpp"

namespace mcl {
namespace {

namespace fs = std::filesystem;

using launch_testing::EventLog;
using launch_testing::game_output;
using launch_testing::report_lines;
using launch_testing::trace;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Cases start from these values and overwrite just the fields under test, so a refusal can come
// from nothing else. The two memory values also differ in the case of their unit, because both "m"
// and "G" have to pass.
LaunchOptions valid_options() {
  LaunchOptions options;
  options.root_dir = "/nonexistent";
  options.minecraft_version = "1.20.1";
  options.min_memory = "4096m";
  options.max_memory = "8G";
  return options;
}

TEST(LaunchOptionsCheck, MemoryAndInstanceNameRules) {
  struct Case {
    // No value means that no instance was named, which passes. An empty string is a name that was
    // given, and it is refused.
    std::optional<std::string> instance;
    std::string min;
    std::string max;
    std::optional<std::string> error;
  };
  // The rows also pin the order of the checks. "a/b" with two bad memory values reports the name,
  // so the name is looked at first; "x" with "y" reports x, so the minimum comes before the
  // maximum. A number needs a unit directly behind it: "4096" has none and "8 G" has a space in
  // between.
  const Case cases[] = {
      {std::nullopt, "4096m", "8G", std::nullopt},
      {"Survie 1.20_b-2", "1M", "2g", std::nullopt},
      {std::nullopt, "4096", "8G", "invalid option: invalid memory value: 4096"},
      {std::nullopt, "4096M", "8 G", "invalid option: invalid memory value: 8 G"},
      {std::nullopt, "x", "y", "invalid option: invalid memory value: x"},
      {"a/b", "bad", "bad", "invalid option: invalid instance name: a/b"},
      {"", "4096M", "8G", "invalid option: invalid instance name: "},
  };
  for (const auto& c : cases) {
    LaunchOptions options = valid_options();
    options.instance_name = c.instance;
    options.min_memory = c.min;
    options.max_memory = c.max;
    const auto result = validate_launch_options(options);
    if (c.error) {
      // This has to stop the test when the options pass, because the next lines read error(),
      // which a successful result does not hold.
      ASSERT_FALSE(result.has_value()) << *c.error;
      EXPECT_EQ(result.error().kind(), LauncherError::InvalidOption);
      EXPECT_EQ(result.error().display(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << c.min << " " << c.max;
    }
  }
}

TEST(StartLaunch, InvalidOptionsEndWithOneErrorAndNothingElse) {
  struct Case {
    std::optional<std::string> instance;
    std::string min;
    std::string max;
    std::string error;
  };
  // The texts lack the "invalid option: " prefix that the check's display text carries, since
  // LauncherError::invalid_option takes the bare reason. The second row has a bad name and two bad
  // memory values, yet a single error about the name is expected.
  const Case cases[] = {
      {std::nullopt, "4096", "8G", "invalid memory value: 4096"},
      {"a/b", "4096", "x", "invalid instance name: a/b"},
      {std::nullopt, "1", "2", "invalid memory value: 1"},
  };
  for (const auto& c : cases) {
    LaunchOptions options = valid_options();
    options.instance_name = c.instance;
    options.min_memory = c.min;
    options.max_memory = c.max;
    auto [handle, receiver] = start_launch(std::move(options));
    EventLog log(std::move(receiver));
    {
      // Moving the handle into this inner scope destroys it at the closing brace. The handle owns
      // a sender of the channel, so while it lived the channel could not close and the wait below
      // would fail.
      const LaunchHandle dropped = std::move(handle);
    }
    // With the handle gone, the channel closes once the launcher thread has ended.
    ASSERT_TRUE(log.wait_closed());
    // The list is read after the channel has closed, so no later event can slip past the exact
    // match.
    EXPECT_THAT(log.events(), ElementsAre(LauncherEvent(LauncherEvent::Error{LauncherError::invalid_option(c.error)})));
  }
}

TEST(StartLaunch, KillAndAbortCancelBeforeTheyReport) {
  auto [handle, receiver] = start_launch(LaunchOptions{});  // invalid: ends at once
  // The callback needs a handle of its own. The copy shares its tokens with the original, which is
  // why a cancellation made through handle can be seen through shared.
  auto shared = std::make_shared<LaunchHandle>(handle);
  // Declared before the log because the callback writes to it by reference; locals are destroyed
  // in reverse order, so it outlives the log.
  std::vector<std::pair<std::string, bool>> seen;
  // For each log line the callback notes whether the matching token was already cancelled when the
  // line arrived. If kill_launch or abort_launch reported first and cancelled afterwards, a pair
  // could hold false.
  EventLog log(std::move(receiver), [shared, &seen](const LauncherEvent& e) {
    if (const auto* line = e.get_if<LauncherEvent::Log>()) {
      seen.emplace_back(line->line, line->line == "Minecraft kill" ? shared->kill.is_cancelled()
                                                                    : shared->abort.is_cancelled());
    }
  });
  kill_launch(handle);
  abort_launch(handle);
  // The abort is requested last, so its line arriving means that the kill line has gone through as
  // well and both can be compared.
  ASSERT_TRUE(log.wait_for_event([](const LauncherEvent& e) {
    const auto* line = e.get_if<LauncherEvent::Log>();
    return line != nullptr && line->line == "Launch aborted";
  }));
  EXPECT_THAT(seen, ElementsAre(std::pair<std::string, bool>{"Minecraft kill", true},
                                std::pair<std::string, bool>{"Launch aborted", true}));
  // The thread is collected before the test ends, whichever copy of the handle goes last.
  join_launch(handle);
  // This token belongs to the launcher thread's end and is separate from kill and abort, so it is
  // a check on join_launch.
  EXPECT_TRUE(launch_ended(handle).is_cancelled());
}

// The owner of a launch drops its last handle while the preparation waits on a server that never answers: the
// launch is stopped and its thread is gone when the drop returns.
TEST(StartLaunch, DroppingTheLastHandleStopsTheLaunchAndJoinsItsThread) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays zero from the value initialisation, so the system picks a free one. getsockname
  // then writes the chosen port back into the same structure, and the manifest URL is built from
  // it after ntohs.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // connections wait in the backlog, never answered
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  // The manifest address leads to the silent listener, so the preparation gets stuck there and
  // cannot end by itself during the test.
  LaunchSettings settings;
  settings.prepare.services.version_manifest_url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/manifest.json";
  LaunchOptions options;
  options.root_dir = testing::TempDir() + "/dropped-launch";
  options.minecraft_version = "1.21";
  options.min_memory = "32M";
  options.max_memory = "64M";
  auto [handle, receiver] = start_launch(std::move(options), std::nullopt, settings);
  // Both tokens are copied out before the handle is moved away. Copies share their state with the
  // launch, so they can still be asked after the handle has been destroyed.
  const core::CancellationToken ended = launch_ended(handle);
  const core::CancellationToken abort = handle.abort;
  EventLog log(std::move(receiver));
  // A first progress step shows that the launcher thread is at work. Without this wait the drop
  // could come before the preparation had begun, and the test would cover a different case.
  ASSERT_TRUE(log.wait_for_event([](const LauncherEvent& e) { return e.is<ProgressStep>(); }));
  EXPECT_FALSE(ended.is_cancelled());
  { const LaunchHandle last = std::move(handle); }
  // There is no waiting here on purpose: the drop itself has to join the thread, so the token must
  // already be cancelled on the next statement.
  EXPECT_TRUE(ended.is_cancelled()) << "the thread has ended";
  // The drop stops the launch through its abort token; nobody called abort_launch in this test.
  EXPECT_TRUE(abort.is_cancelled());
  ::close(listener);
}

TEST(StartLaunch, KillAndAbortAfterTheReceiverIsGoneOnlyCancel) {
  auto [handle, receiver] = start_launch(LaunchOptions{});
  { const EventReceiver dropped = std::move(receiver); }
  // The sender inside the handle notices that its receiver is gone. From here on the log lines of
  // kill and abort have no reader, and sending them must neither fail the call nor keep the tokens
  // from being cancelled.
  EXPECT_TRUE(handle.events.is_closed());
  kill_launch(handle);
  abort_launch(handle);
  EXPECT_TRUE(handle.kill.is_cancelled());
  EXPECT_TRUE(handle.abort.is_cancelled());
}

TEST(StartLaunch, JoiningWaitsForTheLauncherThreadsLastEvent) {
  auto [handle, receiver] = start_launch(LaunchOptions{});  // invalid: one Error, then the thread ends
  // The receiver is left alone until the join has returned, so the events wait in the channel and
  // do not depend on a reader running alongside.
  join_launch(handle);
  join_launch(handle);  // a second join has nothing left to wait for
  // The thread has ended: everything it had to say is already queued, its Error last.
  std::vector<LauncherEvent> queued;
  while (auto event = receiver.try_recv()) queued.push_back(std::move(*event));
  // The loop above takes what is queued and does not wait for more, so an event sent after the
  // join would be missing here. The check also protects back(), which is undefined on an empty
  // vector.
  ASSERT_FALSE(queued.empty());
  EXPECT_NE(queued.back().get_if<LauncherEvent::Error>(), nullptr);
}

TEST(StartLaunch, DroppingTheHandleStopsNothing) {
  // This handle is put together by hand from fresh tokens and a sender, with no launcher thread
  // behind it. Dropping it must leave the tokens alone, whereas the last handle returned by
  // start_launch cancels abort when it goes.
  LaunchHandle handle{core::CancellationToken(), core::CancellationToken(), EventSender()};
  const core::CancellationToken abort = handle.abort;
  const core::CancellationToken kill = handle.kill;
  { const LaunchHandle gone = std::move(handle); }
  EXPECT_FALSE(abort.is_cancelled());
  EXPECT_FALSE(kill.is_cancelled());
}

// Whole launches: the mirror serves the version, the fake game jar stands in for the client jar, the JDK of
// the tests is the player's Java.
class MirrorLaunch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mirror_.start()); }

  // Static because it runs in the initialiser of mirror_, at a time when the members of the
  // fixture are still being constructed.
  static testsupport::McMirror::Options mirror_options() {
    testsupport::McMirror::Options o;
    o.host_java = std::string(launch_testing::kJava);
    return o;
  }

  // Sends the preparation's services to the mirror. The custom assets address is not among them:
  // it travels in the launch options instead.
  LaunchSettings settings() const {
    LaunchSettings s;
    s.prepare.services.version_manifest_url = mirror_.version_manifest_url();
    s.prepare.services.asset_object_base = mirror_.asset_object_base();
    s.prepare.services.runtime_manifest_url = mirror_.runtime_manifest_url();
    s.prepare.services.package_service_url = mirror_.package_service_url();
    return s;
  }

  // Each call gives the same root inside the fixture's temporary folder, so tests can call
  // options() again to work out expected paths. The root contains a space, which the classpath,
  // the working directory and the runtime path all have to survive. The env pairs are how a test
  // steers the fake game.
  LaunchOptions options(std::vector<std::pair<std::string, std::string>> env = {}) const {
    LaunchOptions o;
    o.account = launch_testing::test_account();
    o.root_dir = (data_.path() / "Game Data").string();
    o.minecraft_version = std::string(testsupport::McMirror::kRelease);
    o.instance_name = "Survie";
    o.custom_assets_url = mirror_.custom_assets_url();
    o.download_concurrency = 8;
    o.java_path = std::string(launch_testing::kJava);
    o.client_jar = std::string(launch_testing::kFakeGameJar);
    o.min_memory = "32M";
    o.max_memory = "128M";
    o.width = 1280;
    o.height = 720;
    o.jvm_args = {"-Dlauncher.token=" + std::string(launch_testing::kLaunchToken)};
    o.env_vars = std::move(env);
    return o;
  }

  // The trace from the pre-launch re-check on (what comes before is the preparation's own).
  static std::vector<std::string> launch_trace(const std::vector<LauncherEvent>& events) {
    auto t = trace(events);
    // When the re-check line never came, find returns the end and the trace is empty, so the
    // comparisons against a full list fail instead of reading past it.
    const auto start =
        std::find(t.begin(), t.end(), "Log:Vérification finale de l'intégrité des fichiers avant le lancement...");
    return std::vector<std::string>(start, t.end());
  }

  testsupport::McMirror mirror_{mirror_options()};
  testsupport::TempDir data_{"launch-e2e-"};
};

TEST_F(MirrorLaunch, NormalExit) {
  ::setenv("_JAVA_OPTIONS", "-Dinjected=1", 1);
  // _JAVA_OPTIONS is in the environment just while start_launch runs. The game must not inherit
  // it, which the checks on its output confirm further down.
  auto [handle, receiver] = start_launch(options({{"FAKE_GAME_EXIT", "0"}}), std::nullopt, settings());
  ::unsetenv("_JAVA_OPTIONS");
  EventLog log(std::move(receiver));
  ASSERT_TRUE(log.wait_for_finished());
  // Output is awaited separately from the Finished event, so that the snapshot taken next holds
  // the game's report as well.
  ASSERT_TRUE(log.wait_for_output("FAKE-GAME STDERR"));
  const auto events = log.events();

  // The list is exact, so a reordered or additional step fails. The game's output does not appear
  // in it although the game has printed, because trace leaves those events out.
  EXPECT_THAT(launch_trace(events),
              ElementsAre("Log:Vérification finale de l'intégrité des fichiers avant le lancement...",
                          "Step+Re-vérif pré-launch", "Step-ok", "Log:Vérification de l'intégrité réussie",
                          "Log:Launching with arguments", "Step+JVM spawn", "Step-ok", "GameStarted",
                          "Finished:0:ended"));
  // Before that, only the preparation's progress.
  const auto t = trace(events);
  EXPECT_EQ(t.front(), "Step+Résolution version");
  // Counted over the whole trace, so a GameStarted sent too early by the preparation would be
  // noticed too.
  EXPECT_EQ(std::count(t.begin(), t.end(), "GameStarted"), 1);

  const std::string output = game_output(events);
  // The game reports its arguments as index=value. Ten entries, 0 to 9, must match, so nothing may
  // be added after the height; 1280 and 720 come from the options.
  EXPECT_THAT(report_lines(output, "ARG "),
              ElementsAre("0=--username", "1=Joueur", "2=--version", "3=1.20.1", "4=--accessToken",
                          "5=" + std::string(launch_testing::kAccessToken), "6=--width", "7=1280", "8=--height",
                          "9=720"));
  EXPECT_THAT(report_lines(output, "CWD "), ElementsAre(options().root_dir + "/instances/Survie"));
  EXPECT_THAT(report_lines(output, "PROP "), ElementsAre("launcher.token=LT-SECRET-9999"));
  // A JVM that finds this variable prints a line on stderr with its name and value. Looking for
  // both in the output therefore shows whether it reached the game.
  EXPECT_THAT(output, Not(HasSubstr("_JAVA_OPTIONS")));
  EXPECT_THAT(output, Not(HasSubstr("injected")));

  // The launch has ended: once the handle goes, so does the channel.
  { const LaunchHandle gone = std::move(handle); }
  EXPECT_TRUE(log.wait_closed());
}

TEST_F(MirrorLaunch, TheManagedRuntimeStartsTheGameWithEveryArgument) {
  // No Java of the player's and no JVM option: the runtime comes from the runtime manifest, and the only
  // secret (the access token) comes after the main class.
  LaunchOptions o = options();
  o.java_path.reset();
  o.jvm_args.clear();
  auto [handle, receiver] = start_launch(std::move(o), std::nullopt, settings());
  EventLog log(std::move(receiver));
  // Unlike the wait for Finished, this one also returns when the launch ends in an error. A failed
  // runtime download is then reported with its trace by the next line.
  ASSERT_TRUE(log.wait_for_end());
  ASSERT_TRUE(log.wait_for_output("FAKE-GAME STDERR")) << ::testing::PrintToString(trace(log.events()));
  const auto events = log.events();
  const auto* finished = launch_testing::find_finished(events);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->exit_code, 0);

  const fs::path java = fs::path(options().root_dir) / mirror_.runtime_java_path();
  // The expected bits add up to 0755: the owner may do everything, the group and others may read
  // and execute. The mask drops set-id and sticky bits before comparing. Without the execute bits
  // the downloaded Java could not be started.
  EXPECT_EQ(fs::status(java).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  const std::string output = game_output(events);
  // The same ten arguments as with the player's own Java: the choice of runtime must not change
  // what the game receives.
  EXPECT_THAT(report_lines(output, "ARG "),
              ElementsAre("0=--username", "1=Joueur", "2=--version", "3=1.20.1", "4=--accessToken",
                          "5=" + std::string(launch_testing::kAccessToken), "6=--width", "7=1280", "8=--height",
                          "9=720"));
}

TEST_F(MirrorLaunch, KillWhileTheGameRuns) {
  auto [handle, receiver] = start_launch(options({{"FAKE_GAME_WAIT", "1"}}), std::nullopt, settings());
  EventLog log(std::move(receiver));
  // The kill has to hit a running process, so the test waits until the game itself says that it is
  // waiting. A kill sent earlier would land in the preparation or the spawn.
  ASSERT_TRUE(log.wait_for_output("FAKE-GAME WAITING"));
  kill_launch(handle);
  ASSERT_TRUE(log.wait_for_finished());
  abort_launch(handle);  // the slot's release after the end changes nothing
  // The abort line comes after Finished, so the snapshot below would lack its last entry without
  // this second wait.
  ASSERT_TRUE(log.wait_for_event([](const LauncherEvent& e) {
    const auto* line = e.get_if<LauncherEvent::Log>();
    return line != nullptr && line->line == "Launch aborted";
  }));
  const auto t = launch_trace(log.events());
  // A killed game is still reported as ended, here with exit code 1, and not as aborted. The late
  // abort adds its log line and no second Finished.
  EXPECT_THAT(t, ElementsAre("Log:Vérification finale de l'intégrité des fichiers avant le lancement...",
                             "Step+Re-vérif pré-launch", "Step-ok", "Log:Vérification de l'intégrité réussie",
                             "Log:Launching with arguments", "Step+JVM spawn", "Step-ok", "GameStarted",
                             "Log:Minecraft kill", "Finished:1:ended", "Log:Launch aborted"));
}

TEST_F(MirrorLaunch, AbortDuringPreparation) {
  auto [handle, receiver] = start_launch(options(), std::nullopt, settings());
  auto shared = std::make_shared<LaunchHandle>(handle);
  // Aborting from the event callback ties the abort to the start of the first step, so the launch
  // is stopped while preparing and not at a random moment. The callback keeps a copy of the
  // handle, and with it a sender, so the test waits for the end event and not for the channel to
  // close.
  EventLog log(std::move(receiver), [shared](const LauncherEvent& e) {
    const auto* step = e.get_if<ProgressStep>();
    if (step != nullptr && step->phase == "start" && step->label == "Résolution version") abort_launch(*shared);
  });
  ASSERT_TRUE(log.wait_for_end());
  const auto events = log.events();
  const auto t = trace(events);
  EXPECT_EQ(t.front(), "Step+Résolution version");
  // There is no exit code because no process was started, hence "none"; the reason tells this end
  // apart from a game that has exited.
  EXPECT_EQ(t.back(), "Finished:none:aborted");
  EXPECT_THAT(t, Contains("Log:Launch aborted"));
  EXPECT_THAT(t, Not(Contains("GameStarted")));
  EXPECT_THAT(t, Not(Contains("Step+Re-vérif pré-launch")));
  // An abort is an outcome the player asked for, so it must not also show up as an error.
  for (const auto& item : t) EXPECT_FALSE(item.starts_with("Error:")) << item;
}

TEST_F(MirrorLaunch, BadJavaPath) {
  LaunchOptions o = options();
  // The path lies in the test's own temporary folder, where nothing creates it, so the spawn is
  // certain to find no file.
  o.java_path = (data_.path() / "no-java" / "bin" / "java").string();
  auto [handle, receiver] = start_launch(std::move(o), std::nullopt, settings());
  EventLog log(std::move(receiver));
  ASSERT_TRUE(log.wait_for_end());
  { const LaunchHandle gone = std::move(handle); }
  ASSERT_TRUE(log.wait_closed());
  // The bad path goes unnoticed until the spawn. That step is opened and never gets its "Step-ok",
  // and the launch ends with the error alone: neither GameStarted nor Finished follows.
  EXPECT_THAT(launch_trace(log.events()),
              ElementsAre("Log:Vérification finale de l'intégrité des fichiers avant le lancement...",
                          "Step+Re-vérif pré-launch", "Step-ok", "Log:Vérification de l'intégrité réussie",
                          "Log:Launching with arguments", "Step+JVM spawn",
                          "Error:process error: No such file or directory"));
}

TEST_F(MirrorLaunch, AChildLeftHoldingTheOutputDoesNotKeepTheLaunchAlive) {
  auto [handle, receiver] = start_launch(options({{"FAKE_GAME_GRANDCHILD", "1"}}), std::nullopt, settings());
  EventLog log(std::move(receiver));
  ASSERT_TRUE(log.wait_for_finished());
  ASSERT_TRUE(log.wait_for_output("FAKE-GAME GRANDCHILD "));
  // The text after the prefix is the child's process id, which is used as a number further down.
  const auto grandchild = report_lines(game_output(log.events()), "FAKE-GAME GRANDCHILD ");
  ASSERT_EQ(grandchild.size(), 1U);
  // The launcher thread ends (after the drain limit) although the child still runs with the pipes open.
  { const LaunchHandle gone = std::move(handle); }
  // The child keeps the write ends of the pipes open, so a reader waiting for end of file would
  // wait as long as the child lives. The channel closing shows that the launcher gave up on the
  // output.
  EXPECT_TRUE(log.wait_closed());
  // Signal 0 delivers nothing and just tells whether the process exists. If the child had already
  // gone, the pipes would have closed by themselves and the test would prove nothing. It is killed
  // afterwards so that it does not outlive the test run.
  EXPECT_EQ(::kill(std::stoi(grandchild[0]), 0), 0) << "the child was expected to outlive the game";
  ::kill(std::stoi(grandchild[0]), SIGKILL);
}

TEST_F(MirrorLaunch, WithoutAHookTheArgumentsComeFromTheOptionsAlone) {
  // The same launch with a hook: its arguments are added; without one, nothing is.
  auto hook_calls = std::make_shared<int>(0);
  // The first list of the result holds JVM arguments and the second game arguments, so this hook
  // adds a single game argument. The counter sits behind a shared pointer because the hook is
  // copied into the launch.
  PreparedHook hook = [hook_calls](PreparedHookArgs) -> std::expected<PreparedHookResult, LauncherError> {
    ++*hook_calls;
    return PreparedHookResult{{}, {"--fromHook"}};
  };
  for (const bool with_hook : {false, true}) {
    auto [handle, receiver] = start_launch(options(), with_hook ? std::optional<PreparedHook>(hook) : std::nullopt,
                                           settings());
    EventLog log(std::move(receiver));
    ASSERT_TRUE(log.wait_for_finished());
    ASSERT_TRUE(log.wait_for_output("FAKE-GAME STDERR"));
    const auto args = report_lines(game_output(log.events()), "ARG ");
    if (with_hook) {
      // The options alone give arguments 0 to 9, so the hook's argument, being appended, gets
      // index 10.
      EXPECT_THAT(args, Contains("10=--fromHook"));
    } else {
      EXPECT_EQ(args.size(), 10U);
    }
  }
  // Two launches ran and one call was counted, so the launch without a hook did not reuse the hook
  // of another one.
  EXPECT_EQ(*hook_calls, 1);
}

}  // namespace
}  // namespace mcl
