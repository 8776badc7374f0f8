// The prepared-instance hook: a preload stops, options.txt follows the server's graphics backend, and the memory
// is checked again just before the game starts.

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files/files.hpp"
#include "src/game/prepared_hook.hpp"
#include "tests/src/game/game_fakes.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace app::game {
namespace {

namespace fs = std::filesystem;
using namespace game_testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Follows the hook that runs between preparing an instance and starting the game. The first tests
// take the graphics setting alone, as a change of text and then as a file replaced on disk. The
// Hook fixture builds an environment around a temporary instance, a recording application and a
// chosen amount of free memory, calls the hook once made, and reads its result, the events sent to
// the player and the files touched.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(GraphicsOption, TheBackendLineIsSetOrAppended) {
  struct Case {
    const char* what;
    std::string text;
    std::string backend;
    // Empty when the text is already right, which tells the caller that nothing has to be written.
    std::optional<std::string> expected;
  };
  // An appended line takes the line break the text already uses and first closes an unfinished
  // last line: "a:1\r\nb:2" gains a CRLF after "b:2" and another after the new line. A text with
  // no LF at all gets a plain "\n", even after a lone CR. When the key occurs more than once, each
  // occurrence is rewritten with its own ending, so no stale copy remains.
  const Case cases[] = {
      {"empty file", "", "vulkan", "preferredGraphicsBackend:\"vulkan\"\n"},
      {"CRLF without a final break", "a:1\r\nb:2", "opengl", "a:1\r\nb:2\r\npreferredGraphicsBackend:\"opengl\"\r\n"},
      {"already right", "a:1\npreferredGraphicsBackend:\"opengl\"\n", "opengl", std::nullopt},
      {"every line rewritten, each keeping its ending",
       "preferredGraphicsBackend:\"vulkan\"\r\nx:1\npreferredGraphicsBackend:", "opengl",
       "preferredGraphicsBackend:\"opengl\"\r\nx:1\npreferredGraphicsBackend:\"opengl\""},
      {"a trailing space differs", "preferredGraphicsBackend:\"opengl\" \n", "opengl",
       "preferredGraphicsBackend:\"opengl\"\n"},
      {"a lone CR ends a line", "a:1\r", "vulkan", "a:1\rpreferredGraphicsBackend:\"vulkan\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(graphics_option_text(c.text, c.backend), c.expected) << c.what;
}

TEST(GraphicsOption, TheFileIsReplacedOnlyWhenItChanges) {
  testsupport::TempDir dir;
  const fs::path folder = dir / "instances" / "Survie";
  // An unknown backend changes nothing and does not even create the folder.
  EXPECT_EQ(align_graphics_backend_option(folder, "directx"), false);
  EXPECT_FALSE(fs::exists(folder));
  // The missing parent folders are created along with the file.
  EXPECT_EQ(align_graphics_backend_option(folder, "vulkan"), true);
  EXPECT_EQ(platform::read_file(folder / "options.txt"), "preferredGraphicsBackend:\"vulkan\"\n");
  const auto written = fs::last_write_time(folder / "options.txt");
  // The same backend again returns false, and the unchanged write time proves that the file was
  // left alone.
  EXPECT_EQ(align_graphics_backend_option(folder, "vulkan"), false);
  EXPECT_EQ(fs::last_write_time(folder / "options.txt"), written);
  // The new text passes through a temporary file, which must not stay behind.
  EXPECT_FALSE(fs::exists(folder / "options.txt.corvan-tmp"));
  fs::remove(folder / "options.txt");
  // A directory in the file's place makes the read fail. That has to come back as an error, not be
  // treated as an empty file to fill.
  fs::create_directory(folder / "options.txt");
  EXPECT_THAT(align_graphics_backend_option(folder, "opengl"), testsupport::FailsWith(std::errc::is_a_directory))
      << "an unreadable file is an error";
}

class Hook : public ::testing::Test {
 protected:
  // Only the free memory varies between tests. With 32 GB installed the 75 % limit is 24 GB, so
  // free memory alone decides the outcome.
  PreparedHookEnv env(double available_gb) {
    PreparedHookEnv e;
    e.app = app_;
    e.launch_id = "launch-7";
    e.instance_dir = dir_ / "game" / "instances" / "Survie";
    e.game_data_dir = dir_ / "game";
    e.instance_id = "survie";
    e.pack_name = "Survie";
    // The plan made when the launch was prepared; the hook measures the memory again and compares
    // against it.
    e.memory = MemoryPlan{std::nullopt, 4, 8};
    e.system.memory = [available_gb] {
      return MemoryFigures{32 * kGiB, static_cast<std::uint64_t>(available_gb * kGiB)};
    };
    fs::create_directories(e.instance_dir);
    return e;
  }
  static std::expected<mcl::PreparedHookResult, mcl::LauncherError> call(mcl::PreparedHook& hook) {
    return hook(mcl::PreparedHookArgs{});
  }

  testsupport::TempDir dir_;
  // Shared with the hook's environment, so its recorded events can still be read after the
  // environment has been moved away.
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
};

TEST_F(Hook, APreloadStopsBeforeTouchingTheInstance) {
  PreparedHookEnv e = env(20);
  e.preload_only = true;
  e.graphics_backend = "vulkan";
  // Taken before the environment is moved into the hook. Both copies point to the same flag, so
  // the hook's change is visible here.
  auto done = e.preload_done;
  mcl::PreparedHook hook = make_prepared_hook(std::move(e));
  auto result = call(hook);
  // A preload ends with the same error as an abort; the flag checked next shows that it had
  // finished its work.
  EXPECT_THAT(result, testsupport::FailsWith(mcl::LauncherError::Aborted));
  EXPECT_TRUE(done->load());
  EXPECT_FALSE(fs::exists(dir_ / "game" / "instances" / "Survie" / "options.txt"));
  EXPECT_THAT(app_->names(), IsEmpty());
}

TEST_F(Hook, EnoughMemoryAddsNothingAndTheBackendIsWritten) {
  PreparedHookEnv e = env(20);
  e.graphics_backend = "opengl";
  testsupport::LogCapture logs;
  mcl::PreparedHook hook = make_prepared_hook(std::move(e));
  auto result = call(hook);
  ASSERT_TRUE(result.has_value()) << result.error();
  // The plan still holds, so no heap flags are added to those already in the options.
  EXPECT_EQ(*result, mcl::PreparedHookResult{});
  EXPECT_TRUE(logs.contains("[game] options.txt : preferredGraphicsBackend -> opengl"));
  EXPECT_EQ(platform::read_file(dir_ / "game" / "instances" / "Survie" / "options.txt"),
            "preferredGraphicsBackend:\"opengl\"\n");
}

TEST_F(Hook, LessMemoryNowLowersTheHeapAndTellsThePlayer) {
  // 3.5 GB free less 1 GB for Java leaves 2.5, cut to 2. The minimum of 4 cannot stay above that,
  // so both flags become 2048M.
  mcl::PreparedHook hook = make_prepared_hook(env(3.5));
  auto result = call(hook);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_THAT(result->extra_jvm_args, ElementsAre("-Xms2048M", "-Xmx2048M"));
  EXPECT_THAT(result->extra_game_args, IsEmpty());
  const auto lines = app_->events("minecraft-log");
  // One message, sent under the launch's own identifier so that it lands in the right log.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["launchId"], "launch-7");
  EXPECT_THAT(lines[0]["text"].get<std::string>(), ::testing::StartsWith("[Launcher] Mémoire : 8 Go réglés, 2 Go"));

  // 1.5 GB free leaves 0.5 for the game, below the 2 GB it needs, so the launch fails instead of
  // starting with a smaller heap.
  mcl::PreparedHook starved = make_prepared_hook(env(1.5));
  auto refused = call(starved);
  EXPECT_THAT(refused, testsupport::FailsWith(mcl::LauncherError::InvalidOption));
  EXPECT_THAT(refused, testsupport::FailsWith(&mcl::LauncherError::text,
                                              ::testing::StartsWith("Mémoire disponible insuffisante")));
}

TEST_F(Hook, AFailedServerPackCheckFailsTheLaunch) {
  PreparedHookEnv e = env(20);
  // The text does not have the form of a SHA-1 digest, so the check fails on the declaration
  // itself.
  e.nexo_pack = upkeep::ManagedNexoPack{"not-a-sha1"};
  mcl::PreparedHook hook = make_prepared_hook(std::move(e));
  auto result = call(hook);
  EXPECT_THAT(result, testsupport::FailsWith(mcl::LauncherError::InvalidOption));
  // display puts the kind of error before the message, whereas text, used in the memory test,
  // begins with the message itself.
  EXPECT_THAT(result, testsupport::FailsWith(&mcl::LauncherError::display,
                                             "invalid option: Empreinte du pack Nexo invalide."));
}

}  // namespace
}  // namespace app::game
