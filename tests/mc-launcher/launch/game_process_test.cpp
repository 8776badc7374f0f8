// The launch from a prepared instance to the end of the game: re-check, hook, command line, the Java process
// of the fake game, its output and its end.

#include "mc-launcher/launcher/game_process.hpp"
#include "mc-launcher/launcher/java_args.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/process/process.hpp"
#include "tests/mc-launcher/launch/launch_env.hpp"
#include "tests/support/fake_clock.hpp"

namespace mcl {
namespace {

using launch_testing::DirectLaunch;
using launch_testing::FakeInstance;
using launch_testing::game_output;
using launch_testing::report_lines;
using launch_testing::trace;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Sets an environment variable of the launcher for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not survive the change.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // A variable that did not exist before is removed rather than set to an empty string, since a
  // child process can tell the two apart.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Picks files by name prefix, so other content of the folder is not counted. The order is that of
// the directory iterator and is unspecified.
std::vector<std::string> argument_files() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(java_argument_file_folder())) {
    if (entry.path().filename().string().starts_with("java-args-")) out.push_back(entry.path().string());
  }
  return out;
}

// Follows one launch from the re-check to the exit code. The trace is compared as a whole, so an
// extra, missing or reordered event fails the test.
TEST(GameProcess, NormalExitSendsTheFullSequenceAndRelaysTheOutput) {
  FakeInstance instance;
  instance.options.env_vars = {{"FAKE_GAME_EXIT", "0"}};
  DirectLaunch launch(instance.options);
  launch.start(instance.prepared);
  ASSERT_TRUE(launch.result().has_value());
  // The stderr text is awaited before the events are copied, because the checks below work on that
  // copy and would not see a line arriving later.
  ASSERT_TRUE(launch.log().wait_for_output("FAKE-GAME STDERR"));
  const auto events = launch.log().events();

  EXPECT_THAT(trace(events),
              ElementsAre("Log:Vérification finale de l'intégrité des fichiers avant le lancement...",
                          "Step+Re-vérif pré-launch", "Step-ok", "Log:Vérification de l'intégrité réussie",
                          "Log:Launching with arguments",
                          "Step+JVM spawn", "Step-ok", "GameStarted", "Finished:0:ended"));

  // The step records carry the counts and the process id.
  std::vector<ProgressStep> steps;
  std::optional<std::uint32_t> pid;
  for (const auto& e : events) {
    if (const auto* s = e.get_if<ProgressStep>()) steps.push_back(*s);
    if (const auto* g = e.get_if<LauncherEvent::GameStarted>()) pid = g->pid;
  }
  // Two steps with a start and an end record each: indexes 0 and 1 belong to the re-check, 2 and 3
  // to the spawn. The end records carry the detail.
  ASSERT_EQ(steps.size(), 4U);
  EXPECT_EQ(steps[0].category, "verify");
  EXPECT_EQ(steps[1].detail, (Json{{"files", 1}, {"corrupted", 0}}));
  EXPECT_EQ(steps[2].category, "spawn");
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(steps[3].detail, (Json{{"pid", *pid}}));

  // The game ran in the instance folder with the version's arguments.
  const std::string output = game_output(events);
  EXPECT_THAT(report_lines(output, "CWD "), ElementsAre(instance.game_dir()));
  // The fake game numbers its arguments, so this checks their order and count as well as their
  // text. The hook and loader tests rely on these 14 entries when they expect additions from index
  // 14.
  EXPECT_THAT(report_lines(output, "ARG "),
              ElementsAre("0=--username", "1=Joueur", "2=--accessToken", "3=at-SECRET-4242", "4=--uuid",
                          "5=0a1b2c3d4e5f", "6=--gameDir", "7=" + instance.game_dir(), "8=--versionType",
                          "9=release", "10=--width", "11=854", "12=--height", "13=480"));
  // The launch token reaches the game as a Java system property, not as a game argument.
  EXPECT_THAT(report_lines(output, "PROP "), ElementsAre("launcher.token=LT-SECRET-9999"));
  EXPECT_THAT(report_lines(output, "JVM "), AllOf(Contains("-Xms32M"), Contains("-Xmx128M"),
                                                  Contains("-Dlauncher.instance=INST_00")));
  EXPECT_THAT(output, HasSubstr("FAKE-GAME REPORT END\n"));
}

// The launch line is written to the log, so it must stay readable without giving away credentials
// or the user's folders.
TEST(GameProcess, TheLoggedCommandLineHidesCredentialsAndShortensPaths) {
  FakeInstance instance;
  DirectLaunch launch(instance.options);
  launch.start(instance.prepared);
  ASSERT_TRUE(launch.result().has_value());
  const auto line = launch_testing::launch_line(launch.log().events());
  ASSERT_TRUE(line.has_value());
  for (std::string_view secret : {launch_testing::kAccessToken, launch_testing::kUuid, launch_testing::kLaunchToken}) {
    EXPECT_THAT(*line, Not(HasSubstr(std::string(secret))));
  }
  // The mask has a fixed width: the 14 characters of the access token and the 12 of the uuid both
  // become eight question marks, so the log does not reveal their length.
  EXPECT_THAT(*line, HasSubstr("--accessToken ???????? --uuid ????????"));
  EXPECT_THAT(*line, HasSubstr("-Dlauncher.token=????????"));
  // Paths below the root are shown relative to it, so the root folder itself appears nowhere in
  // the line.
  EXPECT_THAT(*line, HasSubstr("-cp versions/fake-1/fake-1.jar FakeGame"));
  EXPECT_THAT(*line, HasSubstr("--gameDir instances/Survie"));
  EXPECT_THAT(*line, Not(HasSubstr(instance.root)));
}

// Other processes may be able to read a command line through /proc, so the arguments go through a
// file that java expands from an "@path" argument. The game is kept waiting because its /proc
// entry and the file must be inspected while it runs.
TEST(GameProcess, CredentialsStayOffTheVisibleCommandLine) {
  FakeInstance instance;
  instance.options.env_vars = {{"FAKE_GAME_WAIT", "1"}};
  DirectLaunch launch(instance.options);
  launch.start(instance.prepared);
  ASSERT_TRUE(launch.log().wait_for_output("FAKE-GAME WAITING"));

  std::optional<std::uint32_t> pid;
  for (const auto& e : launch.log().events()) {
    if (const auto* g = e.get_if<LauncherEvent::GameStarted>()) pid = g->pid;
  }
  ASSERT_TRUE(pid.has_value());
  std::string cmdline = launch_testing::read_file("/proc/" + std::to_string(*pid) + "/cmdline");
  EXPECT_THAT(cmdline, Not(HasSubstr(std::string(launch_testing::kAccessToken))));
  EXPECT_THAT(cmdline, Not(HasSubstr(std::string(launch_testing::kLaunchToken))));
  EXPECT_THAT(cmdline, HasSubstr(std::string("@") + java_argument_file_folder().string() + "/java-args-"));

  // The argument file is the user's alone while the game runs, and gone once it ended.
  const auto files = argument_files();
  ASSERT_EQ(files.size(), 1U);
  // The permissions are compared for equality, so a bit for group or others would fail the test as
  // well.
  EXPECT_EQ(std::filesystem::status(files[0]).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The waiting game does not end by itself. The kill ends it, and the result is awaited first so
  // that the removal of the file has happened before the folder is listed.
  launch.kill.cancel();
  ASSERT_TRUE(launch.result().has_value());
  EXPECT_THAT(argument_files(), IsEmpty());
  // The game still received every argument unchanged.
  const std::string output = game_output(launch.log().events());
  EXPECT_THAT(report_lines(output, "ARG "), Contains("3=at-SECRET-4242"));
  EXPECT_THAT(report_lines(output, "PROP "), ElementsAre("launcher.token=LT-SECRET-9999"));
}

// A kill and an abort of a running game both report code 1 and differ in the last word, ended or
// aborted. In both cases the launch itself counts as a success, because the game had started.
TEST(GameProcess, ExitCodesAndStopsAreReported) {
  struct Case {
    const char* name;
    const char* exit;
    bool wait;
    bool kill;
    bool abort;
    const char* finished;
  };
  const Case cases[] = {
      {"exit 0", "0", false, false, false, "Finished:0:ended"},
      {"exit 3", "3", false, false, false, "Finished:3:ended"},
      {"killed", "0", true, true, false, "Finished:1:ended"},
      {"aborted", "0", true, false, true, "Finished:1:aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInstance instance;
    instance.options.env_vars = {{"FAKE_GAME_EXIT", c.exit}, {"FAKE_GAME_WAIT", c.wait ? "1" : "0"}};
    DirectLaunch launch(instance.options);
    launch.start(instance.prepared);
    if (c.wait) {
      // The game must be running before the token is cancelled. An abort that comes before the
      // re-check ends in an error without any Finished event.
      ASSERT_TRUE(launch.log().wait_for_output("FAKE-GAME WAITING"));
    }
    if (c.kill) launch.kill.cancel();
    if (c.abort) launch.abort.cancel();
    ASSERT_TRUE(launch.result().has_value());
    const auto t = trace(launch.log().events());
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), c.finished);
  }
}

// The kill token does not hold back the launch: the game is still spawned and announced, and then
// ends as a killed one does. Listeners therefore get the usual pair of GameStarted and Finished.
TEST(GameProcess, AKillRequestedBeforeTheGameStartsKillsItAtOnce) {
  FakeInstance instance;
  instance.options.env_vars = {{"FAKE_GAME_WAIT", "1"}};
  DirectLaunch launch(instance.options);
  launch.kill.cancel();
  launch.start(instance.prepared);
  ASSERT_TRUE(launch.result().has_value());
  const auto t = trace(launch.log().events());
  EXPECT_THAT(t, Contains("GameStarted"));
  EXPECT_EQ(t.back(), "Finished:1:ended");
}

// Relaying no output must not delay or drop the end event. The last four trace entries are
// compared, since the re-check entries before them are covered elsewhere.
TEST(GameProcess, AGameThatWritesNothingSendsOnlyItsStepStartAndEnd) {
  FakeInstance instance;
  instance.options.env_vars = {{"FAKE_GAME_SILENT", "1"}, {"FAKE_GAME_EXIT", "5"}};
  DirectLaunch launch(instance.options);
  launch.start(instance.prepared);
  ASSERT_TRUE(launch.result().has_value());
  const auto events = launch.log().events();
  EXPECT_EQ(game_output(events), "");
  const auto t = trace(events);
  EXPECT_THAT(std::vector<std::string>(t.end() - 4, t.end()),
              ElementsAre("Step+JVM spawn", "Step-ok", "GameStarted", "Finished:5:ended"));
}

// The output arrives as whole lines, decoded with replacement characters, all of it before Finished; a runaway
// line arrives cut, ended with a newline, and the rest of it never comes.
TEST(GameProcess, OutputIsRelayedInWholeLinesBeforeFinished) {
  struct Case {
    std::string bulk;
    bool bad_utf8;
  };
  // The first case stays below the line limit and must arrive complete, including its two invalid
  // bytes; the second is far longer and must be cut.
  for (const Case& c : {Case{"20000", true}, Case{"200000", false}}) {
    FakeInstance instance;
    instance.options.env_vars = {{"FAKE_GAME_BULK", c.bulk}};
    if (c.bad_utf8) instance.options.env_vars.emplace_back("FAKE_GAME_BAD_UTF8", "1");
    DirectLaunch launch(instance.options);
    launch.start(instance.prepared);
    ASSERT_TRUE(launch.result().has_value());
    ASSERT_TRUE(launch.log().wait_for_finished());
    const auto events = launch.log().events();
    EXPECT_TRUE(events.back().is<LauncherEvent::Finished>()) << "no output after Finished";

    std::vector<std::string> lines;
    for (const auto& e : events) {
      const auto* log = e.get_if<LauncherEvent::Log>();
      // The filler line is recognised by its leading x. If the rest of a cut line were relayed as
      // a line of its own, it would start with x too and raise the count above one.
      if (log == nullptr || !log->line.starts_with("x")) continue;
      lines.push_back(log->line);
    }
    ASSERT_EQ(lines.size(), 1U) << c.bulk;
    if (c.bad_utf8) {
      EXPECT_EQ(lines[0], std::string(20000, 'x') + "<\xEF\xBF\xBDok\xEF\xBF\xBD>\n");
    } else {
      // The cut comes after the limit is passed but within one read chunk of it, so the length is
      // a range and not an exact number. The extra 1 is the newline added at the end.
      EXPECT_GT(lines[0].size(), kMaxOutputLine + 1);
      EXPECT_LE(lines[0].size(), kMaxOutputLine + core::kOutputChunkBytes + 1);
      // The first character that is not an x is the last one, so nothing was inserted at the cut
      // except the newline.
      EXPECT_EQ(lines[0].find_first_not_of('x'), lines[0].size() - 1);
      EXPECT_EQ(lines[0].back(), '\n');
    }
  }
}

// Java reads extra options from these variables, which would change the game's JVM from outside.
// They are removed whether they are inherited or come from the instance options, and the
// lower-case spelling is removed too.
TEST(GameProcess, TheGameSeesAScrubbedEnvironment) {
  ScopedEnv a("_JAVA_OPTIONS", "-Dinjected.a=1");
  ScopedEnv b("JAVA_TOOL_OPTIONS", "-Dinjected.b=1");
  ScopedEnv c("JDK_JAVA_OPTIONS", "-Dinjected.c=1");
  ScopedEnv kept("LAUNCH_TEST_KEPT", "yes");
  FakeInstance instance;
  // FOO appears twice and the later value wins. LAUNCH_TEST_KEPT is also set in the launcher's own
  // environment, and the instance's value replaces it.
  instance.options.env_vars = {{"FOO", "a=b"}, {"jdk_java_options", "-Dinjected.d=1"}, {"LAUNCH_TEST_KEPT", "no"},
                               {"FOO", "second"}};
  DirectLaunch launch(instance.options);
  launch.start(instance.prepared);
  ASSERT_TRUE(launch.result().has_value());
  const std::string output = game_output(launch.log().events());
  const auto env = report_lines(output, "ENV ");
  EXPECT_THAT(env, Contains("FOO=second"));
  EXPECT_THAT(env, Contains("LAUNCH_TEST_KEPT=no"));
  // The first pattern covers both _JAVA_OPTIONS and JDK_JAVA_OPTIONS; JAVA_TOOL_OPTIONS does not
  // contain it and needs its own check.
  for (const auto& line : env) {
    EXPECT_THAT(line, Not(HasSubstr("JAVA_OPTIONS")));
    EXPECT_THAT(line, Not(HasSubstr("java_options")));
    EXPECT_THAT(line, Not(HasSubstr("JAVA_TOOL_OPTIONS")));
  }
  // The whole output is searched because a JVM that picks up such a variable prints its value on
  // stderr, outside the ENV lines.
  EXPECT_THAT(output, Not(HasSubstr("injected")));
}

// The spawn step is announced before java is started, so a failed start leaves it as the last
// event, with no end record and no Finished. The argument file already written must be removed on
// this path too.
TEST(GameProcess, AMissingJavaEndsInAProcessErrorAfterTheSpawnStepStarted) {
  FakeInstance instance;
  instance.options.java_path = instance.root + "/no-such-java";
  DirectLaunch launch(instance.options);
  launch.start(instance.prepared);
  const auto result = launch.result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "process error: No such file or directory");
  const auto t = trace(launch.log().events());
  EXPECT_EQ(t.back(), "Step+JVM spawn");
  EXPECT_THAT(t, Not(Contains("GameStarted")));
  EXPECT_THAT(argument_files(), IsEmpty());
}

// A pipe reaches its end when the last process holding it closes it, so a surviving child could
// keep the launch waiting for ever. The drain limit bounds that wait, and the fake clock lets the
// test pass it without real time.
TEST(GameProcess, OutputLeftOpenByAProcessTheGameStartedStopsAfterTheDrainLimit) {
  testsupport::FakeClock clock;
  LaunchSettings settings;
  settings.clock = &clock;
  FakeInstance instance;
  instance.options.env_vars = {{"FAKE_GAME_GRANDCHILD", "1"}};
  DirectLaunch launch(instance.options, std::nullopt, settings);
  launch.start(instance.prepared);
  ASSERT_TRUE(launch.log().wait_for_output("FAKE-GAME GRANDCHILD "));
  // Output is relayed in whole lines, so the process id after the prefix is complete once the text
  // has been seen.
  const auto grandchild = report_lines(game_output(launch.log().events()), "FAKE-GAME GRANDCHILD ");
  ASSERT_EQ(grandchild.size(), 1U);
  const pid_t pid = std::stoi(grandchild[0]);

  // The game is gone, its child still holds the pipes: the launch waits for the drain limit only.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(launch.completed());
  EXPECT_THAT(trace(launch.log().events()), Not(Contains(HasSubstr("Finished")))) << "Finished follows the output";
  // Passing the limit gives up on the open pipes, and the launch still reports the game's own exit
  // code, 0.
  clock.advance(kOutputDrainLimit);
  EXPECT_TRUE(launch.result().has_value());
  EXPECT_EQ(trace(launch.log().events()).back(), "Finished:0:ended");
  ::kill(pid, SIGKILL);
}

TEST(GameProcess, TheHookRunsOnceWithTheInstanceAndAddsItsArguments) {
  FakeInstance instance;
  // Shared ownership keeps the record reachable from both the test and the hook, which is handed
  // over to the launch.
  auto seen = std::make_shared<std::vector<PreparedHookArgs>>();
  PreparedHook hook = [seen](PreparedHookArgs args) -> std::expected<PreparedHookResult, LauncherError> {
    seen->push_back(std::move(args));
    return PreparedHookResult{{"-Dhook.jvm=1"}, {"--hookArg", "with space"}};
  };
  DirectLaunch launch(instance.options, hook);
  launch.start(instance.prepared);
  ASSERT_TRUE(launch.result().has_value());
  ASSERT_EQ(seen->size(), 1U);
  EXPECT_EQ((*seen)[0], (PreparedHookArgs{instance.root, instance.game_dir(), "fake-1", std::string(launch_testing::kUuid),
                                          "Survie"}));
  const std::string output = game_output(launch.log().events());
  EXPECT_THAT(report_lines(output, "JVM "), Contains("-Dhook.jvm=1"));
  const auto args = report_lines(output, "ARG ");
  ASSERT_GE(args.size(), 2U);
  // The hook's game arguments follow the 14 standard ones, at 14 and 15. "with space" stays one
  // argument, which shows that the argument file quotes it properly.
  EXPECT_EQ(args[args.size() - 2], "14=--hookArg");
  EXPECT_EQ(args.back(), "15=with space");
}

// The hook's error is returned unchanged, and neither the launch line nor the spawn step appears,
// so the hook has to finish before the command line is built.
TEST(GameProcess, AHookErrorEndsTheLaunchBeforeAnyCommandLine) {
  FakeInstance instance;
  PreparedHook hook = [](PreparedHookArgs) -> std::expected<PreparedHookResult, LauncherError> {
    return std::unexpected(LauncherError::loader("pack refusé"));
  };
  DirectLaunch launch(instance.options, hook);
  launch.start(instance.prepared);
  const auto result = launch.result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), LauncherError::loader("pack refusé"));
  EXPECT_FALSE(launch_testing::launch_line(launch.log().events()).has_value());
  EXPECT_THAT(trace(launch.log().events()), Not(Contains("Step+JVM spawn")));
}

TEST(GameProcess, AChangedFileFailsTheRecheckAndNothingStarts) {
  FakeInstance instance;
  // Appending changes both the size and the hash of the jar after the instance was prepared, which
  // is the gap the re-check exists to close.
  std::ofstream(instance.client_jar(), std::ios::app) << "tampered";
  DirectLaunch launch(instance.options);
  launch.start(instance.prepared);
  const auto result = launch.result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), LauncherError::integrity({instance.client_jar()}));
  EXPECT_THAT(trace(launch.log().events()),
              ElementsAre("Log:Vérification finale de l'intégrité des fichiers avant le lancement...",
                          "Step+Re-vérif pré-launch", "Step-error"));
}

// The game or the player rewrites these files between launches, so checking them would block a
// healthy instance. options.txt and the saves folder are exempt by default; notes.txt is exempt
// because the options name it.
TEST(GameProcess, ThePlayersOwnFilesAreNotCheckedAgain) {
  FakeInstance instance;
  // Files of the game directory the player owns, listed with a SHA-1 they no longer match.
  for (const char* name : {"options.txt", "saves/monde/level.dat", "notes.txt"}) {
    const auto path = std::filesystem::path(instance.game_dir()) / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "changed by the player";
    BundleFile entry;
    entry.path = path.string();
    // The listed size is 3 while the text written is 21 bytes long, so a check of any of these
    // entries would fail.
    entry.size = 3;
    entry.sha1 = std::string(40, '0');
    instance.prepared.files.push_back(entry);
  }
  instance.options.ignored_names = {"notes.txt"};
  DirectLaunch launch(instance.options);
  launch.start(instance.prepared);
  ASSERT_TRUE(launch.result().has_value());
  std::optional<Json> detail;
  for (const auto& e : launch.log().events()) {
    const auto* s = e.get_if<ProgressStep>();
    // Keeps the first end record, that of the re-check; the spawn step's end record comes later
    // and carries the process id instead.
    if (s != nullptr && s->phase == "end" && !detail) detail = s->detail;
  }
  // The count is the client jar plus the three added entries, so exempt files are still counted
  // although they are not compared.
  EXPECT_EQ(detail, (Json{{"files", 4}, {"corrupted", 0}}));
  EXPECT_EQ(trace(launch.log().events()).back(), "Finished:0:ended");
}

// The profile's arguments are added to the version's own, and placeholders in them are filled in.
// The version name becomes fake-1, not the profile's own id, and the library folder keeps the "./"
// of loader_dir because the path is joined without being normalised.
TEST(GameProcess, ALoaderProfileAddsItsArguments) {
  FakeInstance instance;
  instance.prepared.loader_profile = Json{
      {"id", "fake-1-loader"},
      {"mainClass", "FakeGame"},
      {"arguments",
       {{"game", {"--loaderGame"}},
        {"jvm", {"-Dloader.libraries=${library_directory}", "-Dloader.version=${version_name}"}}}},
  };
  instance.options.loader_kind = 2;
  instance.options.install_loader = true;
  instance.options.loader_dir = "./loader";
  {
    // The inner scope ends the first launch completely before the options are changed for the
    // second one.
    DirectLaunch launch(instance.options);
    launch.start(instance.prepared);
    ASSERT_TRUE(launch.result().has_value());
    const std::string output = game_output(launch.log().events());
    EXPECT_THAT(report_lines(output, "JVM "), AllOf(Contains("-Dloader.libraries=" + instance.root + "/./loader/libraries"),
                                                    Contains("-Dloader.version=fake-1")));
    EXPECT_EQ(report_lines(output, "ARG ").back(), "14=--loaderGame");
  }
  // A profile without a configured loader kind cannot be read.
  instance.options.loader_kind = 255;
  instance.options.install_loader = false;
  DirectLaunch launch(instance.options);
  launch.start(instance.prepared);
  const auto result = launch.result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "invalid option: loader type not set");
  EXPECT_THAT(trace(launch.log().events()), Not(Contains("Step+JVM spawn")));
}

// With the abort already requested, not even the first log line of the re-check is sent. The
// launch ends in an aborted error, unlike an abort of a running game, which is reported through
// Finished.
TEST(GameProcess, AnAbortBeforeTheRecheckStopsTheLaunch) {
  FakeInstance instance;
  DirectLaunch launch(instance.options);
  launch.abort.cancel();
  launch.start(instance.prepared);
  const auto result = launch.result();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_aborted());
  EXPECT_THAT(trace(launch.log().events()), IsEmpty());
}

// A replaced variable keeps its inherited position, as HOME does, and a new one goes to the end
// once with its latest value, as NEW=2 does. A pair without a name is dropped, while an empty
// value is kept. JDK_JAVA_OPTIONS goes even though it is empty.
TEST(GameEnvironment, DropsJavaOptionVariablesAndAppliesPairsInOrder) {
  const std::vector<std::string> inherited = {"PATH=/bin", "_JAVA_OPTIONS=-Xmx1G", "Java_Tool_Options=x",
                                              "JDK_JAVA_OPTIONS=", "HOME=/home/p", "JAVA_HOME=/opt/jdk"};
  const std::vector<std::pair<std::string, std::string>> extra = {
      {"HOME", "/tmp/h"}, {"NEW", "1"}, {"_java_options", "-Dx"}, {"", "nameless"}, {"NEW", "2"}, {"EMPTY", ""}};
  EXPECT_THAT(game_environment(inherited, extra),
              ElementsAre("PATH=/bin", "HOME=/tmp/h", "JAVA_HOME=/opt/jdk", "NEW=2", "EMPTY="));
}

// The whole name is compared without regard to case. JAVA_OPTIONS without its leading underscore,
// or a name with something appended, is an ordinary variable and is passed on.
TEST(GameEnvironment, JavaOptionVariableNames) {
  for (const char* name : {"_JAVA_OPTIONS", "JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "jdk_java_options"}) {
    EXPECT_TRUE(is_java_options_variable(name)) << name;
  }
  for (const char* name : {"", "JAVA_OPTIONS", "JAVA_HOME", "_JAVA_OPTIONS_", "MAVEN_OPTS"}) {
    EXPECT_FALSE(is_java_options_variable(name)) << name;
  }
}

// A sequence that starts validly and is cut short becomes one replacement character, while bytes
// that can never form a valid sequence become one each: E2 82 gives one, ED A0 80 gives three.
TEST(OutputDecoding, InvalidSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // The literal after \xFF is split because a hex escape would otherwise take the b as another
  // digit. The NUL case passes its length, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"plain\n", "plain\n"},
      {"é€😀", "é€😀"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                                     // cut at the end of a chunk
      {"\xE2\x82", r},                                 // two bytes of three
      {"\xE2\x82(", r + "("},                          // broken by a plain byte, which is kept
      {"\xC0\xAF", r + r},                             // overlong form
      {"\xED\xA0\x80", r + r + r},                     // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},             // beyond U+10FFFF
      {"\xF0\x9F\x98", r},                             // emoji cut short
      {std::string("\0x", 2), std::string("\0x", 2)},  // NUL is valid
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mcl
