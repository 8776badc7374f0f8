// Java argument files: the runtime's version, which arguments move into the file, and that Java reads the file
// back into exactly the arguments it was given.

#include "mc-launcher/launcher/java_args.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process/process.hpp"
#include "tests/mc-launcher/launch/launch_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace mcl {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A leading "1." is the old numbering, so the feature version is the number after it: "1.8.0_402"
// gives 8, while "17.0.15" gives 17. A suffix such as "-ea" is cut off, and "1." with nothing
// behind it has no version rather than version 1.
TEST(JavaVersion, FeatureVersionFromVersionTexts) {
  struct Case {
    const char* text;
    std::optional<unsigned> version;
  };
  const Case cases[] = {
      {"1.8.0_402", 8u}, {"17.0.15", 17u}, {"21", 21u}, {"22-ea", 22u}, {"9.0.4", 9u},
      {"", std::nullopt}, {"abc", std::nullopt}, {"1.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_java_feature_version(c.text), c.version) << c.text;
}

TEST(JavaVersion, ReadFromTheReleaseFileOfTheRuntime) {
  testsupport::TempDir dir;
  // Lays out `<name>/bin/java` with `release` beside `bin`, and returns the executable's path
  // because that is what java_feature_version takes.
  const auto write_runtime = [&](const std::string& name, const std::string& release) {
    const fs::path home = dir / name;
    fs::create_directories(home / "bin");
    std::ofstream(home / "bin" / "java") << "";
    // Empty text leaves the file out, so "bare" covers a runtime without a release file, not one
    // with an empty file.
    if (!release.empty()) std::ofstream(home / "release") << release;
    return home / "bin" / "java";
  };
  // JAVA_VERSION is on the second line here and ends in "\r\n" in the next runtime, so neither its
  // position nor the line ending may matter.
  EXPECT_EQ(java_feature_version(write_runtime("jre8", "IMPLEMENTOR=\"x\"\nJAVA_VERSION=\"1.8.0_51\"\n")), 8u);
  EXPECT_EQ(java_feature_version(write_runtime("jre17", "JAVA_VERSION=\"17.0.8\"\r\nOS_NAME=\"Linux\"\n")), 17u);
  EXPECT_EQ(java_feature_version(write_runtime("bare", "")), std::nullopt);
  EXPECT_EQ(java_feature_version(dir / "missing" / "bin" / "java"), std::nullopt);

  // A link to the executable counts for the runtime it points into.
  const fs::path link = dir / "java-link";
  // No release file lies near the link itself, so 17 can only be found by resolving the link
  // first.
  fs::create_symlink(dir / "jre17" / "bin" / "java", link);
  EXPECT_EQ(java_feature_version(link), 17u);

  // The JDK that runs the tests.
  EXPECT_GE(java_feature_version(std::string(launch_testing::kJava)).value_or(0), 17u);
}

TEST(JavaArgumentFile, SecretArgumentsAndEverythingAfterThemMoveIntoTheFile) {
  testsupport::TempDir dir;
  const LaunchAccount account = launch_testing::test_account();
  // The first secret is at index 1, so "-cp", "a.jar" and "Main" move with it although they hold
  // none.
  const std::vector<std::string> args = {"-Xmx1G", "-Dlauncher.token=abc", "-cp", "a.jar", "Main", "--accessToken",
                                         std::string(launch_testing::kAccessToken)};

  // Java reads "@" argument files only from version 9 on. For 8 the arguments must stay on the
  // command line, secrets included, or the game could not start.
  auto plain = protect_game_arguments(args, account, 8u, dir.path());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->command_line, args);
  EXPECT_FALSE(plain->file.has_value());

  // An unknown version is treated like an old one.
  auto unknown = protect_game_arguments(args, account, std::nullopt, dir.path());
  EXPECT_EQ(unknown->command_line, args);

  auto no_secret = protect_game_arguments({"-Xmx1G", "Main"}, LaunchAccount{}, 17u, dir.path());
  EXPECT_THAT(no_secret->command_line, ElementsAre("-Xmx1G", "Main"));
  EXPECT_FALSE(no_secret->file.has_value());

  // Kept outside the block because `moved` owns the file: leaving the block deletes it, which is
  // checked afterwards through this copy.
  fs::path file_path;
  {
    auto moved = protect_game_arguments(args, account, 17u, dir.path());
    ASSERT_TRUE(moved.has_value());
    ASSERT_TRUE(moved->file.has_value());
    file_path = moved->file->path();
    EXPECT_EQ(file_path.parent_path(), dir.path());
    EXPECT_THAT(moved->command_line, ElementsAre("-Xmx1G", "@" + file_path.string()));
    EXPECT_EQ(launch_testing::read_file(file_path),
              java_argument_file_text(std::vector<std::string>(args.begin() + 1, args.end())));
    // The file holds tokens, so the mode must be exactly owner read and write, with nothing for
    // group or others.
    EXPECT_EQ(fs::status(file_path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(file_path));

  // With the access token as the only secret, among the game arguments, the file starts at the main class:
  // the Java launcher reads "@<file>" only before it.
  const std::vector<std::string> game_only = {"-Xmx1G", "-cp", "a.jar", "Main", "--accessToken",
                                              std::string(launch_testing::kAccessToken)};
  // Each pair is the main class index and the number of arguments kept. The token is at index 5:
  // main class 3 starts the file at "Main", while no index, or 5 itself, starts it at the token.
  for (const auto& [main_index, kept] : std::vector<std::pair<std::optional<std::size_t>, std::size_t>>{
           {3u, 3u}, {std::nullopt, 5u}, {5u, 5u}}) {
    auto split = protect_game_arguments(game_only, account, 17u, dir.path(), main_index);
    ASSERT_TRUE(split.has_value() && split->file.has_value());
    // The extra element is the "@" argument that replaces everything moved.
    ASSERT_EQ(split->command_line.size(), kept + 1);
    EXPECT_EQ(split->command_line.back(), "@" + split->file->path().string());
    EXPECT_EQ(launch_testing::read_file(split->file->path()),
              java_argument_file_text(std::vector<std::string>(game_only.begin() + static_cast<std::ptrdiff_t>(kept),
                                                               game_only.end())));
  }
  // A main class after the first secret changes nothing.
  auto early = protect_game_arguments(args, account, 17u, dir.path(), 4u);
  // The first secret at index 1 comes before main class 4, so the file still starts at 1.
  EXPECT_THAT(early->command_line, ElementsAre("-Xmx1G", "@" + early->file->path().string()));

  // The access token alone (no launch token) is enough to move it.
  EXPECT_EQ(first_secret_argument(std::vector<std::string>{"a", "--accessToken", "x" + account.access_token}, account),
            2u);
  EXPECT_EQ(first_secret_argument(std::vector<std::string>{"a", "b"}, LaunchAccount{}), std::nullopt);
}

TEST(JavaArgumentFile, JavaReadsTheArgumentsBackUnchanged) {
  testsupport::TempDir dir;
  // The first four entries are consumed by Java as property, class path and main class; the other
  // seven reach FakeGame as arguments 0 to 6. Each of those tests something the file syntax could
  // mangle: an empty argument, blanks, backslashes, quotes, line breaks, "#" or "@".
  const std::vector<std::string> tricky = {
      "-Dlauncher.token=t0k\"en",
      "-cp",
      std::string(launch_testing::kFakeGameJar),
      "FakeGame",
      "",
      "two words",
      "back\\slash \\\\ double",
      "quote\"inside'single",
      "line\nbreak\ttab\rcr",
      "#not a comment",
      "@not-a-file",
  };
  // `file` has to stay alive until Java has read it, so it is held to the end of the test.
  auto file = JavaArgumentFile::create(dir.path(), tricky);
  ASSERT_TRUE(file.has_value());

  platform::ProcessSpec spec;
  spec.program = std::string(launch_testing::kJava);
  spec.arguments = {"@" + file->path().string()};
  spec.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  spec.stdout_mode = platform::Stdio::Pipe;
  spec.stderr_mode = platform::Stdio::Null;
  auto child = platform::spawn(spec);
  ASSERT_TRUE(child.has_value());
  std::string output;
  {
    // Output is drained to its end before waiting. Waiting first could hang, with the child
    // blocked on a full pipe.
    platform::OwnedFd out = child->take_stdout();
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(out.get(), buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(child->wait().value(), 0);
  // The report doubles backslashes and writes newline and carriage return as "\n" and "\r", but
  // leaves tabs raw. This keeps each argument on one line, which report_lines needs since it
  // splits at newlines.
  EXPECT_THAT(launch_testing::report_lines(output, "ARG "),
              ElementsAre("0=", "1=two words", "2=back\\\\slash \\\\\\\\ double", "3=quote\"inside'single",
                          "4=line\\nbreak\ttab\\rcr", "5=#not a comment", "6=@not-a-file"));
  EXPECT_THAT(launch_testing::report_lines(output, "PROP "), ElementsAre("launcher.token=t0k\"en"));
}

// Values come back in argument order. An empty value is dropped, and "-Dlauncher.tokens=no" does
// not match because the property name must end right at the "=".
TEST(JavaArgumentFile, LaunchTokenValuesForRedaction) {
  EXPECT_THAT(launch_token_values(std::vector<std::string>{"-Dlauncher.token=abc", "-Dlauncher.token=", "x",
                                                           "-Dlauncher.tokens=no", "-Dlauncher.token=def"}),
              ElementsAre("abc", "def"));
  EXPECT_THAT(launch_token_values(std::vector<std::string>{}), IsEmpty());
}

}  // namespace
}  // namespace mcl
