// Command-line building of the launch pipeline: order of the pieces, what is copied from the options, and
// the redaction of the logged line.

#include "mc-launcher/launcher/pipeline.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/mc-launcher/launch/launch_env.hpp"

namespace mcl {
namespace {

using ::testing::ElementsAre;

TEST(CommandLine, PiecesComeInLaunchOrder) {
  LaunchArguments launch;
  launch.jvm_args = {"-Xmx2G", "-Da=1"};
  launch.classpath_args = {"-cp", "a.jar:b.jar"};
  launch.main_class = "net.example.Main";
  launch.game_args = {"--username", "P"};
  ProfileArguments profile;
  profile.jvm = {"-Dloader=1"};
  profile.game = {"--launchTarget", "client"};
  // Both sides name a main class and the one in launch must win. Taking the profile's would put
  // "ignored.Main" into the line.
  profile.main_class = "ignored.Main";
  // The loader's JVM arguments go behind the classpath and still before the main class, since Java
  // hands whatever follows the main class to the program. The loader's game arguments come after
  // the launch's own.
  EXPECT_THAT(assemble_command_line(launch, profile),
              ElementsAre("-Xmx2G", "-Da=1", "-cp", "a.jar:b.jar", "-Dloader=1", "net.example.Main", "--username", "P",
                          "--launchTarget", "client"));

  // Without a loader profile and without a main class.
  launch.main_class.reset();
  // A missing main class leaves no gap: "--username" follows the classpath directly, with no empty
  // string in between.
  EXPECT_THAT(assemble_command_line(launch, ProfileArguments{}),
              ElementsAre("-Xmx2G", "-Da=1", "-cp", "a.jar:b.jar", "--username", "P"));
}

TEST(CommandLine, ParamsCopyTheOptionsAndTheHookAppends) {
  LaunchOptions options;
  options.root_dir = "/data";
  options.account = launch_testing::test_account();
  options.minecraft_version = "1.20.1";
  options.min_memory = "1024M";
  options.max_memory = "2G";
  options.extra_game_args = {"--graphicsBackend", "vulkan"};
  options.jvm_args = {"-Dlauncher.token=x"};
  options.instance_name = "Survie";
  options.client_jar = "/c.jar";
  options.width = 800;
  options.height = 600;
  options.block_account_services = true;

  // Several fields change their name on the way, such as root_dir to data_dir and
  // block_account_services to block_game_services, so a new option has to be wired up here by
  // hand.
  LaunchParams params = collect_launch_params(options);
  EXPECT_EQ(params.data_dir, "/data");
  EXPECT_EQ(params.auth.access_token, options.account.access_token);
  EXPECT_EQ(params.auth.xboxAccount.xuid, options.account.xboxAccount.xuid);
  EXPECT_EQ(params.minecraft_version, "1.20.1");
  EXPECT_EQ(params.memory_min, "1024M");
  EXPECT_EQ(params.memory_max, "2G");
  EXPECT_EQ(params.instance_id, "Survie");
  EXPECT_EQ(params.client_jar, "/c.jar");
  EXPECT_EQ(params.window_width, 800u);
  EXPECT_EQ(params.window_height, 600u);
  EXPECT_TRUE(params.block_game_services);

  // Hook arguments are added behind those from the options and replace nothing:
  // "-Dlauncher.token=x" stays first and the two "-Dhook" values follow in their given order.
  apply_hook_arguments(params, PreparedHookResult{{"-Dhook=1", "-Dhook=2"}, {"--quickPlay"}});
  EXPECT_THAT(params.jvm_args, ElementsAre("-Dlauncher.token=x", "-Dhook=1", "-Dhook=2"));
  EXPECT_THAT(params.game_args, ElementsAre("--graphicsBackend", "vulkan", "--quickPlay"));
}

TEST(CommandLine, GameDirectoryFollowsTheInstanceName) {
  LaunchOptions options;
  // The mixed separators must come back unchanged: the root is used as text and the instance part
  // is joined to it with forward slashes.
  options.root_dir = "C:\\Games/Data";
  EXPECT_EQ(game_directory(options), "C:\\Games/Data");
  options.instance_name = "Survie";
  EXPECT_EQ(game_directory(options), "C:\\Games/Data/instances/Survie");
}

TEST(CommandLine, RedactionHidesAccountValuesAndShortensPaths) {
  LaunchAccount account;
  account.access_token = "AT";
  account.client_token = "CT";
  account.uuid = "UU";
  account.xboxAccount.xuid = "XU";
  struct Case {
    const char* name;
    std::string text;
    std::string root;
    std::vector<std::string> others;
    std::string expected;
  };
  // Values are replaced as plain text wherever they occur, so "LT1x" becomes the mask followed by
  // "x". The mask has eight characters whatever the length of the value. The root is removed
  // together with the separator behind it, which is why a lone "/r" at the end stays; with an
  // empty root this must not eat the slashes of "/a/b.jar".
  const std::vector<Case> cases = {
      {"every value, every time", "--accessToken AT --clientId CT --uuid UU --xuid XU AT", "/r", {},
       "--accessToken ???????? --clientId ???????? --uuid ???????? --xuid ???????? ????????"},
      {"paths below the root", "-cp /r/libraries/a.jar:/r/versions/v.jar --gameDir /r/instances/S /r", "/r", {},
       "-cp libraries/a.jar:versions/v.jar --gameDir instances/S /r"},
      {"launch token", "-Dlauncher.token=LT1 -Dother=LT1x", "/r", {"LT1"},
       "-Dlauncher.token=???????? -Dother=????????x"},
      {"empty root leaves separators", "-cp /a/b.jar", "", {}, "-cp /a/b.jar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_arguments(c.text, account, c.root, c.others), c.expected) << c.name;
  }

  // An empty value is skipped rather than matched everywhere.
  LaunchAccount sparse;
  sparse.access_token = "AT";
  // Here the client token, uuid and xuid are empty as well as the additional value. Searching for
  // an empty text would match between all characters, so the letters x and y must come out
  // untouched.
  EXPECT_EQ(redact_arguments("x AT y", sparse, "/r", std::vector<std::string>{""}), "x ???????? y");
}

}  // namespace
}  // namespace mcl
