// The single-instance guard and image decoding (no display needed).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/image.hpp"
#include "platform/shell/single_instance.hpp"
#include "tests/support/event_recorder.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace platform::shell;
namespace fs = std::filesystem;

// Checks that one identifier and runtime folder allow a single running instance, and that image
// bytes decode to RGBA pixels or an error. acquire_single_instance gives an instance to own, a
// note that the arguments were handed over, or an error. The owner gets later launches through
// listen and frees the lock when its instance is destroyed. Each guard test works in its own
// temporary folder, so no lock is shared between them.
SingleInstanceOptions options_in(const fs::path& dir) {
  SingleInstanceOptions o;
  o.identifier = "com.example.guard";
  o.runtime_dir = dir;
  o.handover_timeout = std::chrono::milliseconds(3000);
  return o;
}

TEST(SingleInstance, ASecondStartHandsItsArgumentsToTheFirstAndTheLockFreesWhenTheFirstEnds) {
  testsupport::TempDir dir;
  auto first = acquire_single_instance(options_in(dir.path()), {"prog"}, "/");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_FALSE(first->handed_over);
  ASSERT_NE(first->instance, nullptr);
  // The mask drops special bits such as sticky, leaving the comparison to the nine access bits:
  // exactly 0700.
  EXPECT_EQ(fs::status(dir.path() / "com.example.guard").permissions() & fs::perms::all, fs::perms::owner_all);

  testsupport::EventRecorder<SecondLaunch> launches;
  first->instance->listen([&](SecondLaunch l) { launches.push(std::move(l)); });

  // The second set holds a non-ASCII letter, a space and quotes, which must come through the
  // handover unchanged.
  for (const auto& args : {std::vector<std::string>{"prog", "--hidden"}, std::vector<std::string>{"prog", "é \"x\""}}) {
    auto second = acquire_single_instance(options_in(dir.path()), args, "/work dir");
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(second->handed_over);
    EXPECT_EQ(second->instance, nullptr);
  }
  // The listener has surely seen both launches only once the count is reached, so the snapshot is
  // taken after this wait.
  ASSERT_TRUE(launches.wait_for_count(2));
  const auto seen = launches.snapshot();
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"prog", "--hidden"}));
  EXPECT_EQ(seen[1].args, (std::vector<std::string>{"prog", "é \"x\""}));
  EXPECT_EQ(seen[0].cwd, "/work dir");

  // Destroying the instance must release the lock; otherwise the next start would not become the
  // owner.
  first->instance.reset();
  auto next = acquire_single_instance(options_in(dir.path()), {"prog"}, "/");
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_FALSE(next->handed_over);
  EXPECT_NE(next->instance, nullptr);
}

TEST(SingleInstance, AHeldLockWhoseHolderNeverAnswersIsAnErrorNotASecondInstance) {
  testsupport::TempDir dir;
  const fs::path folder = dir.path() / "com.example.guard";
  // The folder is made with the mode the guard accepts, so the failure below comes from the held
  // lock and not from the folder check.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const int fd = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the open file description, not the process, so this test can play the
  // other holder from within the same process.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto options = options_in(dir.path());
  // Nobody will answer, so a short limit keeps the wait brief.
  options.handover_timeout = std::chrono::milliseconds(300);
  auto result = acquire_single_instance(options, {"prog"}, "/");
  EXPECT_FALSE(result.has_value());
  ::close(fd);
}

TEST(SingleInstance, AFolderOthersCanEnterOrALinkInItsPlaceIsRefused) {
  testsupport::TempDir dir;
  const fs::path folder = dir.path() / "com.example.guard";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // mkdir applies the umask, which could turn 0755 into 0700; chmod sets the mode exactly.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_FALSE(acquire_single_instance(options_in(dir.path()), {"prog"}, "/").has_value());
  fs::remove(folder);

  const fs::path target = dir.path() / "elsewhere";
  // The link's target has the accepted mode 0700, so only the link itself can be the reason for
  // the refusal.
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  fs::create_directory_symlink(target, folder);
  EXPECT_FALSE(acquire_single_instance(options_in(dir.path()), {"prog"}, "/").has_value());
}

TEST(DecodeImage, APngBecomesStraightRgbaAndGarbageIsAnError) {
  const std::vector<std::uint8_t> png = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0xf4, 0x22, 0x7f, 0x8a, 0x00, 0x00, 0x00,
      0x0e, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x42, 0x0d, 0x00, 0x0f, 0x7a, 0x03,
      0x7e, 0x77, 0xe9, 0x7f, 0x97, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  auto image = decode_image(png);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(image->height, 1);
  // Two pixels of four bytes each. The second is blue with alpha 128 and keeps its full 255;
  // premultiplied colour would have lowered it to 128.
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 128}));

  const std::vector<std::uint8_t> garbage = {1, 2, 3, 4, 5};
  EXPECT_FALSE(decode_image(garbage).has_value());
}

}  // namespace
