// Install processors: argument tokens and coordinates, the already-applied check, the main class of a manifest,
// and real runs of the fake processor jar through Java.

#include "mc-launcher/loaders/patcher.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/mc-launcher/loaders/forge_env.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace mcl::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::FailsWith;

// The early tests pass hand-written JSON profiles or manifest texts to the token, output-check and
// manifest functions and compare the returned values; only the output check needs files on disk.
// The ProcessorRun tests go the whole way: the fixture writes jars under a temporary libraries
// folder, run() builds a context on that folder, starts Java through run_install_processors and
// records the events. A processor that exits with an error or has no usable jar shows up as an
// error event while the run succeeds; a Java that cannot start and a cancellation fail the run
// itself. Tests change the fixture's java and separator before calling run(), which reads them at
// each call.
constexpr std::string_view kRoot = "/data/loader/forge";

// A default-constructed EventSender is enough here, because the tests that use this context look
// at returned values and not at events.
ProcessorContext context_for(std::string loader_name, std::string_view root = kRoot) {
  return new_processor_context(root, std::move(loader_name), EventSender());
}

// These paths are texts to compare with, and no test creates the files. ProcessorRun::run replaces
// java_path and keeps the rest. Designated initializers have to follow the order in which the
// members are declared.
ProcessorParams test_params() {
  return ProcessorParams{
      .java_path = "java",
      .client_jar_path = "/data/versions/1.20.1/1.20.1.jar",
      .version_json_path = "/data/versions/1.20.1/1.20.1.json",
      .minecraft_version = "1.20.1",
      .installer_path = "/data/loader/forge/libraries/net/minecraftforge/installer/forge-x-installer.jar",
  };
}

// ---- Tokens and coordinates -----------------------------------------------------------------------------

TEST(ProcessorArguments, TokensDataMembersAndCoordinates) {
  // The "path" coordinate decides where {BINPATCH} points: the expected path is built from it plus
  // "-clientdata.lzma", and the member's own "/data/client.lzma" appears in no expected value.
  // SERVER_ONLY and NUMBER are known members without a client text, so they give an empty
  // argument, unlike an unknown token, which stays as written.
  const Json forge_profile = Json::parse(R"({
    "path": "net.minecraftforge:forge:1.20.1-47.2.0",
    "data": {
      "BINPATCH": {"client": "/data/client.lzma"},
      "MAPPINGS": {"client": "[net.minecraft:client:1.20.1:mappings@txt]"},
      "MCP_VERSION": {"client": "'20230612.114412'"},
      "SERVER_ONLY": {"server": "x"},
      "NUMBER": {"client": 3}
    },
    "libraries": [{"name": "net.minecraftforge:forgespi:7.0.1"}]
  })");
  // Without "path" the coordinate has to come from the libraries. The entry whose name is a number
  // is passed over, and the legacy flag picks between the other two: true gives
  // net.neoforged:forge, false gives net.neoforged:neoforge. The fourth part, "universal", is kept
  // in the file name, hence neoforge-21.1.1-universal-clientdata.lzma.
  Json neoforge_profile = forge_profile;
  neoforge_profile.erase("path");
  neoforge_profile["libraries"] = Json::parse(
      R"([{"name": 4}, {"name": "net.neoforged:forge:1.20.1-47.1.3"}, {"name": "net.neoforged:neoforge:21.1.1:universal"}])");
  const std::string libraries = std::string(kRoot) + "/libraries";

  // The profile is held by pointer, so both profiles must outlive the table; as locals declared
  // before it, they do.
  struct Case {
    std::string loader;
    bool legacy_line;
    const Json* profile;
    std::string argument;
    std::string expected;  // "!" + the loader error's text
  };
  // For a coordinate such as [a:b:1@zip], group a, artifact b and version 1 give the folder a/b/1
  // and the file b-1.zip. Without "@" the extension is jar, and a fourth part is appended to the
  // name, as in b-1-c.jar. The brackets have to enclose the whole argument: x[a:b:1] passes
  // through unchanged. Built-in tokens, by contrast, are also replaced inside a longer text, and
  // at each occurrence.
  const std::vector<Case> cases = {
      {"forge", true, &forge_profile, "{BINPATCH}",
       libraries + "/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-clientdata.lzma"},
      {"neoforge", false, &neoforge_profile, "{BINPATCH}",
       libraries + "/net/neoforged/neoforge/21.1.1/neoforge-21.1.1-universal-clientdata.lzma"},
      {"neoforge", true, &neoforge_profile, "{BINPATCH}",
       libraries + "/net/neoforged/forge/1.20.1-47.1.3/forge-1.20.1-47.1.3-clientdata.lzma"},
      // A data member's client value, as it stands (a bracketed one becomes a library path).
      {"forge", true, &forge_profile, "{MAPPINGS}", libraries + "/net/minecraft/client/1.20.1/client-1.20.1-mappings.txt"},
      {"forge", true, &forge_profile, "{MCP_VERSION}", "'20230612.114412'"},
      {"forge", true, &forge_profile, "MCP_VERSION", "'20230612.114412'"},  // no braces, still the member
      {"forge", true, &forge_profile, "{SERVER_ONLY}", ""},
      {"forge", true, &forge_profile, "{NUMBER}", ""},
      // Built-in tokens.
      {"forge", true, &forge_profile, "{ROOT}/libraries/x", std::string(kRoot) + "/libraries/x"},
      {"forge", true, &forge_profile, "{SIDE}-{SIDE}", "client-client"},
      {"forge", true, &forge_profile, "{MINECRAFT_JAR}", "/data/versions/1.20.1/1.20.1.jar"},
      {"forge", true, &forge_profile, "{MINECRAFT_VERSION}", "1.20.1"},
      {"forge", true, &forge_profile, "{INSTALLER}", test_params().installer_path},
      {"forge", true, &forge_profile, "{LIBRARY_DIR}", libraries},
      {"forge", true, &forge_profile, "{UNKNOWN}", "{UNKNOWN}"},
      {"forge", true, &neoforge_profile, "--flag", "--flag"},
      // Coordinates in brackets.
      {"forge", true, &forge_profile, "[a:b:1@zip]", libraries + "/a/b/1/b-1.zip"},
      {"forge", true, &forge_profile, "[a:b:1:c]", libraries + "/a/b/1/b-1-c.jar"},
      {"forge", true, &forge_profile, "x[a:b:1]", "x[a:b:1]"},
      {"forge", true, &forge_profile, "", ""},
      {"forge", true, &forge_profile, "[a:..:1]", "!unsafe maven coordinate"},
      {"forge", true, &forge_profile, "[../../etc:passwd:1]", "!unsafe maven coordinate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loader + " " + c.argument);
    const ProcessorContext context = context_for(c.loader);
    // The 7 after the argument checks that values that are not text are left out. An empty
    // argument is different: it is kept, so the result still has one element. One unsafe
    // coordinate fails the whole mapping.
    auto mapped = map_processor_args(Json::array({c.argument, 7}), context, *c.profile, test_params(), c.legacy_line);
    if (c.expected.starts_with("!")) {
      EXPECT_THAT(mapped, FailsWith(LauncherError::loader(c.expected.substr(1))));
    } else {
      // The check must come before the dereference below. As a fatal assertion it also leaves the
      // test, so later cases are not run after a failure here.
      ASSERT_THAT(mapped, testsupport::Succeeded());
      EXPECT_THAT(*mapped, ElementsAre(c.expected));  // the number is dropped
    }
  }

  // Without "data" member named BINPATCH, the token is only a text.
  EXPECT_EQ(substitute_processor_tokens(context_for("forge"), "{BINPATCH}", Json::object(), test_params(), true),
            "{BINPATCH}");
  // Class path coordinates are read as they stand; one that leaves the folder is refused.
  EXPECT_EQ(map_processor_classpath(Json::parse(R"(["a:b:1", 3, "c:d:2"])"), kRoot),
            (std::vector<std::string>{libraries + "/a/b/1/b-1.jar", libraries + "/c/d/2/d-2.jar"}));
  // In the raw string both backslashes reach the JSON parser, which reads them as one, so the
  // group is "..\..". Climbing with backslashes is refused like climbing with slashes, and the
  // valid first entry does not save the list.
  EXPECT_THAT(map_processor_classpath(Json::parse(R"(["a:b:1", "..\\..:x:1"])"), kRoot),
              FailsWith(LauncherError::loader("unsafe maven coordinate")));
  // A root given with '\' is used with '/'.
  EXPECT_EQ(context_for("forge", "C:\\Games\\loader").root, "C:/Games/loader");
}

// ---- Outputs already on disk ----------------------------------------------------------------------------

TEST(ProcessorsAlreadyApplied, OnlyDeclaredClientOutputsCount) {
  // This check looks at the disk, so it needs a real root instead of kRoot. The coordinate a:out:1
  // maps to libraries/a/out/1/out-1.jar, the file written below.
  testsupport::TempDir dir;
  const std::string root = dir.path().string();
  write_all(dir / "libraries/a/out/1/out-1.jar", "x");
  fs::create_directories(dir / "libraries/a/folder/1/folder-1.jar");  // a folder counts too
  const ProcessorContext context = context_for("forge", root);

  // BINPATCH names a missing file on purpose: the case using it still expects true, which shows
  // that this member is left out of the check.
  const Json data = Json::parse(R"({
    "PRESENT": {"client": "[a:out:1]"}, "FOLDER": {"client": "a:folder:1"},
    "MISSING": {"client": "[a:missing:1]"}, "LITERAL": {"client": "'20230612'"},
    "ESCAPING": {"client": "[a:..:1]"}, "BINPATCH": {"client": "[a:missing:2]"},
    "SERVER": {"server": "[a:missing:3]"}
  })");
  struct Case {
    std::string name;
    Json processors;
    bool applied;
  };
  // The answer is true unless a client processor refers to an output that is missing or whose
  // value gives no usable path. With nothing to check it is therefore true, as for an empty
  // processor list. An empty "sides" array excludes the client.
  const std::vector<Case> cases = {
      {"outputs present (bracketed or not, repeated)", Json::parse(R"([{"args": ["{PRESENT}", "FOLDER", "{PRESENT}"]}])"), true},
      {"an output missing", Json::parse(R"([{"args": ["{PRESENT}"]}, {"args": ["--x", "{MISSING}"]}])"), false},
      {"a value that is no coordinate", Json::parse(R"([{"args": ["{LITERAL}"]}])"), false},
      {"a value that leaves the folder", Json::parse(R"([{"args": ["{ESCAPING}"]}])"), false},
      {"BINPATCH and members without a client text", Json::parse(R"([{"args": ["{BINPATCH}", "{SERVER}", "{NONE}"]}])"), true},
      {"server-only and side-less processors", Json::parse(R"([{"sides": ["server"], "args": ["{MISSING}"]}, {"sides": [], "args": ["{MISSING}"]}])"), true},
      {"a client among other sides", Json::parse(R"([{"sides": ["server", "client"], "args": ["{MISSING}"]}])"), false},
      {"arguments that are no array", Json::parse(R"([{"args": "{MISSING}"}, "not an object"])"), true},
      {"no processors", Json::array(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(processors_already_applied(context, Json{{"data", data}, {"processors", c.processors}}), c.applied);
  }
}

// The first occurrence keeps its place, so b, a, b, c, a becomes b, a, c. A sort followed by
// removing neighbours would give a, b, c and fail here.
TEST(ProcessorArguments, RepeatsAreDroppedInOrder) {
  std::vector<std::string> texts{"b", "a", "b", "c", "a"};
  dedup_strings(texts);
  EXPECT_THAT(texts, ElementsAre("b", "a", "c"));
}

// ---- Main class -----------------------------------------------------------------------------------------

TEST(ProcessorManifest, TheMainClassEndsAtTheFirstLineEnd) {
  // An empty optional means that the key was not found, while an empty string means that it was
  // found with nothing after it.
  struct Case {
    std::string manifest;
    std::optional<std::string> main_class;
  };
  // The key is matched as "Main-Class: ", with its case and exactly one space. Hence
  // "Main-Class:a.B" finds nothing, and a second space becomes part of the value. The value also
  // ends where the same key appears again, so "a.BMain-Class: c.D" gives a.B.
  const std::vector<Case> cases = {
      {"Manifest-Version: 1.0\r\nMain-Class: a.B\r\nCreated-By: x\r\n", "a.B"},
      {"Manifest-Version: 1.0\nMain-Class: a.B\nCreated-By: x\n", "a.B"},
      {"Manifest-Version: 1.0\rMain-Class: a.B\rCreated-By: x\r", "a.B"},
      {"Main-Class: a.B", "a.B"},
      {"Main-Class: a.Very\r\n LongName\r\n", "a.Very"},  // a continuation line is not read
      {"Main-Class: \r\n", ""},
      {"Main-Class:  a.B \r\n", " a.B "},  // not trimmed
      {"Main-Class: a.BMain-Class: c.D\r\n", "a.B"},
      {"main-class: a.B\r\n", std::nullopt},
      {"Main-Class:a.B\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // PrintToString writes line ends as escapes, so cases that differ only in \r and \n can be
    // told apart in a failure message.
    SCOPED_TRACE(::testing::PrintToString(c.manifest));
    EXPECT_EQ(main_class_of_manifest(c.manifest), c.main_class);
  }
}

// ---- Runs -----------------------------------------------------------------------------------------------

class ProcessorRun : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the temporary folder starts empty and the
  // processor jar has to be stored again.
  void SetUp() override { put_library(std::string(kProcessor), processor_jar()); }

  void put_library(const std::string& coordinate, const std::string& bytes) {
    write_all(dir / "libraries" / maven_relative(coordinate), bytes);
  }

  // The path is returned as text joined with "/", because tests compare it with arguments printed
  // by the processor and with error messages.
  std::string library(const std::string& coordinate) const {
    return (dir / "libraries").string() + "/" + maven_relative(coordinate);
  }

  // A processor of the fake jar with `args`.
  static Json processor(Json args, Json extra = Json::object()) {
    // Members of extra replace those set here, so a test can pass its own "jar" as well as add
    // "sides" or "classpath".
    Json out = {{"jar", kProcessor}, {"args", std::move(args)}};
    out.update(extra);
    return out;
  }

  std::expected<void, LauncherError> run(const Json& profile, Recorded& recorded, EventHook hook = {},
                                         core::CancellationToken cancel = {}) {
    // The lambda is a coroutine that captures by reference, and its captures live in the closure,
    // not in the coroutine frame. Both make and profile must therefore stay alive until the task
    // has finished, which is why the closure is a named local.
    auto make = [&](EventSender events, core::CancellationToken token) -> core::Task<std::expected<void, LauncherError>> {
      ProcessorContext context = new_processor_context(dir.path().string(), "forge", std::move(events));
      // The separator is set on the finished context, which lets a test try the Windows form on
      // another platform.
      context.classpath_separator = separator;
      // This is the token that an event hook can cancel; without it in the context the processor
      // run would not see the cancellation.
      context.cancel = std::move(token);
      ProcessorParams params = test_params();
      params.java_path = java;
      co_return co_await run_install_processors(context, profile, params, true);
    };
    return env.run_collecting<std::expected<void, LauncherError>>(make, recorded, std::move(hook), std::move(cancel));
  }

  testsupport::TempDir dir;
  PrepareEnv env;
  std::string java = std::string(TEST_JAVA_EXECUTABLE);
  std::string separator = ":";
};

// The file of the third processor is the proof that the run went on after exit code 1.
TEST_F(ProcessorRun, AFailingProcessorIsReportedAndTheNextOneStillRuns) {
  const Json profile = {{"processors",
                         {processor({"--out", "[org.test:first:1]"}), processor({"--exit", "1"}),
                          processor({"--out", "[org.test:third:1]"})}}};
  Recorded recorded;
  ASSERT_THAT(run(profile, recorded), testsupport::Succeeded());
  EXPECT_THAT(error_events(recorded), ElementsAre("loader error: Le patcher Forge s'est terminé avec le code 1"));
  EXPECT_TRUE(fs::is_regular_file(library("org.test:first:1")));
  EXPECT_TRUE(fs::is_regular_file(library("org.test:third:1")));

  // What they printed, standard error and bytes that are no UTF-8 included, reaches the channel.
  const std::string output = installer_output(recorded);
  // Argument 0 is "--out", so argument 1 is the coordinate after it was mapped to a library path.
  EXPECT_THAT(output, HasSubstr("PROCESSOR ARG 1=" + library("org.test:first:1")));
  EXPECT_THAT(output, HasSubstr("PROCESSOR STDERR"));
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character that stands in for the invalid
  // bytes.
  EXPECT_THAT(output, HasSubstr("<\xEF\xBF\xBD>"));
}

// Each processor exits with its own code, so the error events tell which ones ran. Codes 11 and 12
// are absent: a server-only list and an empty list both leave the client out.
TEST_F(ProcessorRun, SidesDecideWhichProcessorsRun) {
  const Json profile = {{"processors",
                         {processor({"--exit", "11"}, {{"sides", {"server"}}}),
                          processor({"--exit", "12"}, {{"sides", Json::array()}}),
                          processor({"--exit", "13"}, {{"sides", {"client", "server"}}}),
                          processor({"--exit", "14"}, {{"sides", "client"}}),  // no array: runs
                          processor({"--exit", "15"})}}};
  Recorded recorded;
  ASSERT_THAT(run(profile, recorded), testsupport::Succeeded());
  EXPECT_THAT(error_events(recorded), ElementsAre("loader error: Le patcher Forge s'est terminé avec le code 13",
                                                  "loader error: Le patcher Forge s'est terminé avec le code 14",
                                                  "loader error: Le patcher Forge s'est terminé avec le code 15"));
}

// org.test:absent:2 is never stored, yet it is expected in the class path: entries are listed
// without checking that they exist.
TEST_F(ProcessorRun, TheClassPathIsTheJarThenItsEntriesWithThePlatformSeparator) {
  put_library("org.test:support:1", library_jar("support"));
  const Json profile = {
      {"processors", {processor({"x"}, {{"classpath", {"org.test:support:1", "org.test:absent:2"}}})}}};
  for (const std::string sep : {":", ";"}) {
    SCOPED_TRACE(sep);
    separator = sep;
    Recorded recorded;
    ASSERT_THAT(run(profile, recorded), testsupport::Succeeded());
    if (sep == ":") {
      EXPECT_THAT(installer_output(recorded), HasSubstr("PROCESSOR CP " + library(std::string(kProcessor)) + ":" +
                                                        library("org.test:support:1") + ":" +
                                                        library("org.test:absent:2") + "\n"));
      EXPECT_THAT(error_events(recorded), IsEmpty());
    } else {
      // The Windows separator joins the whole list into one entry that Java cannot start from here.
      EXPECT_THAT(error_events(recorded), ElementsAre(HasSubstr("avec le code 1")));
    }
  }
}

// The processors that must not start ask for exit code 3, so one that did start would report that
// code instead of the expected text. Events come in processor order, and the last processor shows
// that the skipped ones do not stop the run.
TEST_F(ProcessorRun, ProcessorsWithoutAUsableJarAreSkippedWithAnErrorEvent) {
  write_all(dir / "libraries" / maven_relative("org.test:notzip:1"), "not a zip");
  put_library("org.test:nomain:1", library_jar("no main class"));
  const Json profile = {{"processors",
                         {Json{{"args", {"--exit", "3"}}},  // no "jar": the empty coordinate has no safe path
                          processor({"--exit", "3"}, {{"jar", "org.test:notzip:1"}}),
                          processor({"--exit", "3"}, {{"jar", "org.test:nomain:1"}}),
                          processor({"--exit", "3"}, {{"jar", "org.test:..:1"}}),
                          processor({"--exit", "3"}, {{"classpath", {"../x:y:1"}}}),
                          processor({"--out", "[../../escape:x:1]"}),
                          processor({"--out", "[org.test:ran:1]"})}}};
  Recorded recorded;
  ASSERT_THAT(run(profile, recorded), testsupport::Succeeded());
  const std::string prefix = "loader error: Impossible de déterminer la classe principale dans le JAR: ";
  EXPECT_THAT(error_events(recorded),
              ElementsAre("loader error: unsafe maven coordinate", prefix + library("org.test:notzip:1"),
                          prefix + library("org.test:nomain:1"), "loader error: unsafe maven coordinate",
                          "loader error: unsafe maven coordinate",
                          "loader error: unsafe maven coordinate"));
  EXPECT_TRUE(fs::is_regular_file(library("org.test:ran:1")));
  // From the libraries folder, "../../escape" climbs first to the temporary folder and then to its
  // parent, so that is where a stray file would appear.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape"));
}

// If only \r ended the value, the class name would take in the "Created-By" line and Java could
// not start it.
TEST_F(ProcessorRun, AManifestWithLineFeedsOnlyRuns) {
  put_library("org.test:lf:1", processor_jar_with_manifest("Manifest-Version: 1.0\nMain-Class: FakeProcessor\nCreated-By: test\n"));
  const Json profile = {{"processors", {processor({"--out", "[org.test:lf-out:1]"}, {{"jar", "org.test:lf:1"}})}}};
  Recorded recorded;
  ASSERT_THAT(run(profile, recorded), testsupport::Succeeded());
  EXPECT_THAT(error_events(recorded), IsEmpty());
  EXPECT_TRUE(fs::is_regular_file(library("org.test:lf-out:1")));
}

// The missing executable is shared by all processors, so this is a failure of the run and not an
// error event for one of them.
TEST_F(ProcessorRun, AProcessorThatCannotStartEndsTheRun) {
  java = (dir / "no-such-java").string();
  const Json profile = {{"processors", {processor({"--out", "[org.test:a:1]"}), processor({"--out", "[org.test:b:1]"})}}};
  Recorded recorded;
  EXPECT_THAT(run(profile, recorded), FailsWith(LauncherError::Process));
  EXPECT_FALSE(fs::exists(library("org.test:a:1")));
}

TEST_F(ProcessorRun, ASignalDeathReports128PlusTheSignal) {
  // A "java" that ends itself with SIGTERM.
  java = (dir / "java-killed").string();
  write_all(java, "#!/bin/sh\nkill -TERM $$\n");
  // The execute permission is needed for the script to be started as a program.
  fs::permissions(java, fs::perms::owner_all);
  const Json profile = {{"processors", {processor({"x"})}}};
  Recorded recorded;
  ASSERT_THAT(run(profile, recorded), testsupport::Succeeded());
  // SIGTERM is signal 15, and 128 + 15 = 143.
  EXPECT_THAT(error_events(recorded), ElementsAre("loader error: Le patcher Forge s'est terminé avec le code 143"));
}

TEST_F(ProcessorRun, CancellingKillsTheRunningProcessorAndEndsTheRun) {
  const Json profile = {{"processors", {processor({"--wait"}), processor({"--out", "[org.test:after:1]"})}}};
  Recorded recorded;
  // The hook cancels only once the processor has printed its waiting line, so the cancellation
  // meets a process that is already running. Other event kinds give a null pointer and are
  // ignored.
  auto ran = run(profile, recorded, [](const LauncherEvent& e, const core::CancellationToken& cancel) {
    const auto* output = e.get_if<LauncherEvent::InstallerOutput>();
    if (output != nullptr && output->line.find("PROCESSOR WAITING") != std::string::npos) cancel.cancel();
  });
  EXPECT_THAT(ran, FailsWith(LauncherError::Aborted));
  // The second processor would have written this file, so its absence shows that cancelling ends
  // the whole run and not just the current processor.
  EXPECT_FALSE(fs::exists(library("org.test:after:1")));
}

}  // namespace
}  // namespace mcl::testing
