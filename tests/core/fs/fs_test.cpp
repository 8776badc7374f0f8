/*
 * Exercises the core::fs functions on real files in temporary folders: joining relative paths
 * under a base, replacing a file through a temporary and a rename, reading with a limit, opening
 * and creating below a held folder, removing trees and narrowing permissions. The tests about
 * links share one pattern: plant a link to something outside, make the call, then check both what
 * now stands at the link's name and that the outside content is unchanged. Fixtures are written
 * with the standard library, so that they do not rely on the functions being tested.
 */
#include "core/fs/fs.hpp"
#include "core/fs/beneath.hpp"

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/support/one_call_walks.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using core::fs::JoinError;

// Writes in place with the standard stream, which follows a link at p. Errors are not reported
// here; a failed write shows up in the checks that read the file back.
void write_plain(const stdfs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Turns a failed read into a marker text, so that a comparison fails with a readable message
// instead of dereferencing an empty result.
std::string read_plain(const stdfs::path& p) {
  auto content = core::fs::read_file(p);
  return content ? *content : std::string("<unreadable>");
}

// Follows links, and keeps the set-id and sticky bits along with the nine permission bits. A file
// that cannot be examined gives 0, which matches none of the modes expected in these tests.
unsigned mode_of(const stdfs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(SafeJoin, RefusesEveryEscapingForm) {
  using namespace std::string_view_literals;
  // The sv suffix keeps each literal's full length, so "a\0b" stays three characters long instead
  // of ending at the NUL. Entries with two faults fix which one is reported: "/.." counts as
  // Absolute, and "../\0" as NulByte. One letter before a colon is a drive prefix even when a
  // folder name was meant, as in "a:b/c".
  const struct {
    std::string_view relative;
    JoinError expected;
  } cases[] = {
      {""sv, JoinError::Empty},
      {"."sv, JoinError::Empty},
      {"./"sv, JoinError::Empty},
      {".\\.\\"sv, JoinError::Empty},
      {"/etc/passwd"sv, JoinError::Absolute},
      {"/"sv, JoinError::Absolute},
      {"//server/share"sv, JoinError::Absolute},
      {"\\Windows\\System32"sv, JoinError::Absolute},
      {"\\\\server\\share\\x"sv, JoinError::Absolute},
      {"\\\\?\\C:\\x"sv, JoinError::Absolute},
      {"/.."sv, JoinError::Absolute},
      {"C:\\Windows"sv, JoinError::DrivePrefix},
      {"c:/x"sv, JoinError::DrivePrefix},
      {"C:"sv, JoinError::DrivePrefix},
      {"z:relative"sv, JoinError::DrivePrefix},
      {"a:b/c"sv, JoinError::DrivePrefix},
      {".."sv, JoinError::ParentComponent},
      {"../x"sv, JoinError::ParentComponent},
      {"..\\x"sv, JoinError::ParentComponent},
      {"a/../../x"sv, JoinError::ParentComponent},
      {"a/.."sv, JoinError::ParentComponent},
      {"a\\..\\b"sv, JoinError::ParentComponent},
      {"a/b\\../c"sv, JoinError::ParentComponent},
      {"./.."sv, JoinError::ParentComponent},
      {"a//..//"sv, JoinError::ParentComponent},
      {"a\0b"sv, JoinError::NulByte},
      {"\0"sv, JoinError::NulByte},
      {"../\0"sv, JoinError::NulByte},
      {"a/b\0/../.."sv, JoinError::NulByte},
  };
  const stdfs::path base = "/srv/instance";
  for (const auto& c : cases) {
    const auto joined = core::fs::safe_join(base, c.relative);
    // The `*joined` in the message is evaluated only when the assertion fails, which is exactly
    // when there is a path to print.
    ASSERT_FALSE(joined.has_value()) << "accepted: " << std::string(c.relative) << " -> " << *joined;
    EXPECT_EQ(joined.error(), c.expected) << std::string(c.relative) << " refused as "
                                          << core::fs::to_string(joined.error());
  }
}

TEST(SafeJoin, NormalisesSeparatorsAndStaysUnderBase) {
  // Backslashes count as separators, and empty and "." components are dropped, so "./a//b/./"
  // becomes "a/b". Only a component that is exactly ".." is refused; "..." and "..a" are ordinary
  // names.
  const struct {
    std::string_view relative;
    stdfs::path expected;
  } cases[] = {
      {"a", "a"},
      {"a/b/c.txt", "a/b/c.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"./a//b/./", "a/b"},
      {"a\\/b", "a/b"},
      {"...", "..."},
      {"..a/b..", "..a/b.."},
      {"ab:c/d", "ab:c/d"} /* a colon after the second byte is an ordinary character */,
      {"mods/caf\xc3\xa9 1.jar", "mods/caf\xc3\xa9 1.jar"},
  };
  const stdfs::path base = "/srv/instance";
  for (const auto& c : cases) {
    const auto joined = core::fs::safe_join(base, c.relative);
    ASSERT_TRUE(joined.has_value()) << std::string(c.relative) << " refused as " << core::fs::to_string(joined.error());
    EXPECT_EQ(*joined, base / c.expected) << std::string(c.relative);
    // A purely textual check that does not depend on the expected column: a result outside the
    // base would be expressed with a leading "..".
    const auto rel = joined->lexically_relative(base);
    EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << std::string(c.relative);
  }
}

TEST(SafeJoin, ErrorsHaveDistinctNames) {
  // Listed by hand, so a new JoinError value has to be added here to be covered.
  const JoinError all[] = {JoinError::Empty, JoinError::Absolute, JoinError::DrivePrefix, JoinError::ParentComponent,
                           JoinError::NulByte};
  for (const JoinError a : all) {
    EXPECT_FALSE(core::fs::to_string(a).empty());
    for (const JoinError b : all) {
      if (a != b) {
        EXPECT_NE(core::fs::to_string(a), core::fs::to_string(b));
      }
    }
  }
}

TEST(AtomicReplace, CreatesNewFileWithRequestedModeAndLeavesNoTemporary) {
  testsupport::TempDir dir;
  const auto plain = dir / "plain.json";
  const auto secret = dir / "secret.json";
  // With this umask an ordinary open asking for 0644 would create 0600, so the 0644 expected below
  // proves that the mode is set regardless of it. The umask belongs to the whole process and is
  // therefore restored before the first ASSERT, which may leave the test early.
  const ::mode_t old_umask = ::umask(077);  // the requested mode wins over the umask
  const auto a = core::fs::atomic_replace(plain, "{}");
  const auto b = core::fs::atomic_replace(secret, std::string("s\0t", 3), std::nullopt,
                                          stdfs::perms::owner_read | stdfs::perms::owner_write);
  ::umask(old_umask);
  ASSERT_TRUE(a.has_value()) << a.error().code.message();
  ASSERT_TRUE(b.has_value()) << b.error().code.message();
  EXPECT_EQ(read_plain(plain), "{}");
  EXPECT_EQ(read_plain(secret), std::string("s\0t", 3));
  // No mode was passed for this file, so 0644 is the default for a new one.
  EXPECT_EQ(mode_of(plain), 0644u);
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_FALSE(stdfs::exists(dir / "plain.json.tmp"));
  EXPECT_FALSE(stdfs::exists(dir / "secret.json.tmp"));
}

TEST(AtomicReplace, ReplacesContentAndKeepsExistingPermissions) {
  testsupport::TempDir dir;
  const auto target = dir / "store.json";
  // Longer than what replaces it, so that remains of the old text would show if the file were
  // overwritten in place.
  write_plain(target, "old content that is longer than the new one");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);

  ASSERT_TRUE(core::fs::atomic_replace(target, "new").has_value());
  EXPECT_EQ(read_plain(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);

  // An explicit mode only applies to files that do not exist yet.
  ASSERT_TRUE(core::fs::atomic_replace(target, "newer", std::nullopt, stdfs::perms::all).has_value());
  EXPECT_EQ(read_plain(target), "newer");
  EXPECT_EQ(mode_of(target), 0600u);

  // Empty content is a valid save and must leave an empty file, not the previous one.
  ASSERT_TRUE(core::fs::atomic_replace(target, "").has_value());
  EXPECT_EQ(read_plain(target), "");

  // Asked to, the replace gives an existing target the requested mode, narrower or wider.
  ASSERT_TRUE(core::fs::atomic_replace(target, "reset", std::nullopt, stdfs::perms::owner_read,
                                       core::fs::ExistingMode::Reset)
                  .has_value());
  EXPECT_EQ(read_plain(target), "reset");
  EXPECT_EQ(mode_of(target), 0400u);
  // Reset without a mode falls back to the default 0644. The target is read-only at this point,
  // which does not matter: a rename needs write access to the folder, not to the file it replaces.
  ASSERT_TRUE(
      core::fs::atomic_replace(target, "wide", std::nullopt, std::nullopt, core::fs::ExistingMode::Reset).has_value());
  EXPECT_EQ(mode_of(target), 0644u);
}

TEST(AtomicReplace, UsesTheGivenTemporaryPath) {
  testsupport::TempDir dir;
  const auto target = dir / "settings.json";
  // In the same folder as the target, because a rename cannot cross file systems.
  const auto tmp = dir / ".settings.partial";
  ASSERT_TRUE(core::fs::atomic_replace(target, "x", tmp).has_value());
  EXPECT_EQ(read_plain(target), "x");
  EXPECT_FALSE(stdfs::exists(tmp));
}

TEST(AtomicReplace, DiscardsStaleTemporaryWithoutFollowingALinkPlantedThere) {
  testsupport::TempDir dir;
  const auto target = dir / "data.json";
  const auto victim = dir / "victim";
  write_plain(victim, "untouched");
  // The link sits at the default temporary name, the target's name plus ".tmp". Opening it for
  // writing would overwrite the victim, and renaming it would turn the target into a link; the
  // checks below cover both.
  stdfs::create_symlink(victim, dir / "data.json.tmp");

  ASSERT_TRUE(core::fs::atomic_replace(target, "fresh").has_value());
  EXPECT_EQ(read_plain(target), "fresh");
  EXPECT_EQ(read_plain(victim), "untouched");
  EXPECT_FALSE(stdfs::is_symlink(target));
  // symlink_status examines the name itself, so a link left behind would be found even if it
  // pointed nowhere.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "data.json.tmp")));

  // A leftover regular temporary with narrow permissions does not leak its mode into a new file.
  const auto other = dir / "other.json";
  write_plain(dir / "other.json.tmp", "half a save");
  // A file with mode 0400 cannot normally be reopened for writing by its owner, so the leftover
  // has to be removed and created anew. Reusing it would also give the new target 0400 instead of
  // 0644.
  ASSERT_EQ(::chmod((dir / "other.json.tmp").c_str(), 0400), 0);
  ASSERT_TRUE(core::fs::atomic_replace(other, "complete").has_value());
  EXPECT_EQ(read_plain(other), "complete");
  EXPECT_EQ(mode_of(other), 0644u);
}

TEST(AtomicReplace, FailureKeepsTargetAndRemovesTemporary) {
  testsupport::TempDir dir;

  // The rename cannot put a file over a non-empty folder.
  const auto folder_target = dir / "occupied";
  stdfs::create_directories(folder_target / "child");
  const auto r1 = core::fs::atomic_replace(folder_target, "bytes");
  ASSERT_FALSE(r1.has_value());
  // By this stage the temporary has been written in full, so the check that it is gone tests the
  // clean-up after a late failure.
  EXPECT_EQ(r1.error().stage, core::fs::ReplaceStage::Rename);
  EXPECT_TRUE(stdfs::is_directory(folder_target / "child"));
  EXPECT_FALSE(stdfs::exists(dir / "occupied.tmp"));

  // The temporary cannot be created: the target keeps its content.
  const auto target = dir / "kept.json";
  write_plain(target, "previous");
  const auto r2 = core::fs::atomic_replace(target, "next", dir / "missing-folder" / "kept.tmp");
  ASSERT_FALSE(r2.has_value());
  // The stage tells a caller that the target was not touched yet: the failure came before the
  // rename.
  EXPECT_EQ(r2.error().stage, core::fs::ReplaceStage::WriteTemporary);
  EXPECT_EQ(r2.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_plain(target), "previous");

  // Missing parent folder of the target.
  const auto r3 = core::fs::atomic_replace(dir / "nope" / "x.json", "next");
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().stage, core::fs::ReplaceStage::WriteTemporary);
  // The call does not create missing parent folders; that is left to the caller.
  EXPECT_FALSE(stdfs::exists(dir / "nope"));
}

// A writer killed at arbitrary moments while saving over and over must never leave a torn or empty file:
// the target always holds one of the complete versions.
TEST(AtomicReplace, KilledWriterLeavesOldOrNewContent) {
  testsupport::TempDir dir;
  const auto target = dir / "state.json";
  // The versions differ in letter and in length, 262144 against 196608 bytes, so a mixture or a
  // shortened copy equals neither of them.
  const std::string version_a(256 * 1024, 'a');
  std::string version_b(192 * 1024, 'b');
  version_b.back() = '\n';
  // A complete version must exist before the first round, since a child may be killed before it
  // has saved anything.
  ASSERT_TRUE(core::fs::atomic_replace(target, version_a).has_value());

  // The delay grows by 397 microseconds a round and wraps at 4000: round 10 waits 3970, round 11
  // waits 367. The kills are thus spread over different points of a save.
  for (int round = 0; round < 100; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child saves without end and leaves this loop only when a save fails. It uses _exit so
      // that the exit handlers inherited from the test process do not run in the child.
      for (unsigned i = 0;; ++i) {
        // Adding the round number changes which version comes first: even rounds start with
        // version_b, odd ones with version_a.
        if (!core::fs::atomic_replace(target, (i + round) % 2 == 0 ? version_b : version_a)) ::_exit(3);
      }
    }
    // Vary the moment of the kill from "before the first write" to "several saves in".
    std::this_thread::sleep_for(std::chrono::microseconds((round * 397) % 4000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting for the child ensures that no writer is still running when the target is read below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False when the child ended through _exit(3), meaning that a save failed before the kill
    // arrived.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own in round " << round;

    const auto content = core::fs::read_file(target);
    ASSERT_TRUE(content.has_value()) << "round " << round;
    ASSERT_TRUE(*content == version_a || *content == version_b)
        << "round " << round << ": torn file of " << content->size() << " bytes";
  }
  // A later save still works over whatever temporary the killed writer left behind.
  ASSERT_TRUE(core::fs::atomic_replace(target, "final").has_value());
  EXPECT_EQ(read_plain(target), "final");
  EXPECT_FALSE(stdfs::exists(dir / "state.json.tmp"));
}

TEST(ReadFile, ReadsBinaryAndReportsErrors) {
  testsupport::TempDir dir;
  std::string binary;
  // Cycles through all 256 byte values, so NULs and line ends must come back unchanged.
  for (int i = 0; i < 300000; ++i) binary.push_back(static_cast<char>(i % 256));
  write_plain(dir / "blob", binary);
  const auto content = core::fs::read_file(dir / "blob");
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, binary);

  const auto missing = core::fs::read_file(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  // Linux lets a folder be opened for reading and fails only at the read, so the error must be
  // passed on from that step as well.
  const auto folder = core::fs::read_file(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

// The limit holds to the byte, for files of a known size and for those the system gives no size for.
TEST(ReadFile, ALimitHoldsToTheByte) {
  testsupport::TempDir dir;
  write_plain(dir / "ten", "0123456789");
  write_plain(dir / "empty", "");
  // The limit is inclusive: ten bytes fit a limit of 10 but not of 9, and an empty file fits a
  // limit of 0.
  const struct {
    std::string name;
    std::size_t limit;
    bool fits;
  } cases[] = {{"ten", 9, false}, {"ten", 10, true}, {"ten", 11, true}, {"empty", 0, true}, {"ten", 0, false}};
  for (const auto& c : cases) {
    const auto content = core::fs::read_file(dir / c.name, c.limit);
    ASSERT_EQ(content.has_value(), c.fits) << c.name << " " << c.limit;
    if (!c.fits) {
      EXPECT_EQ(content.error(), std::errc::file_too_large) << c.name << " " << c.limit;
    }
  }
  // A file of the proc file system announces no size and is read whole all the same.
  const auto status = core::fs::read_file("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  // This field stands well below the first line, so finding it shows that the read went on past
  // the beginning.
  EXPECT_NE(status->find("VmHWM:"), std::string::npos);
  // With no announced size to compare in advance, the limit can take effect only while the bytes
  // arrive.
  EXPECT_FALSE(core::fs::read_file("/proc/self/status", 16).has_value());
}

// Writing below a folder: links planted anywhere below it are replaced, never followed.
TEST(Beneath, NeverWritesThroughALink) {
  testsupport::TempDir dir;
  const stdfs::path dest = dir / "dest";
  const stdfs::path outside = dir / "outside";
  stdfs::create_directories(dest / "real");
  stdfs::create_directories(outside);
  write_plain(outside / "victim", "untouched");
  // Two links to get past: one to a folder, in the middle of a path, and one to a file, at its
  // end.
  stdfs::create_directory_symlink(outside, dest / "folder-link");
  stdfs::create_symlink(outside / "victim", dest / "real" / "file-link");

  auto below = core::fs::Beneath::open(dest);
  ASSERT_TRUE(below.has_value());
  const std::vector<std::string> in_link = {"folder-link", "new.txt"};
  // The link on the way is replaced by a real folder, and new.txt is created inside that one.
  auto made = below->create_file(in_link, core::fs::Beneath::Create::Truncate, 0644);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(core::fs::write_all(made->get(), "inside"));
  const std::vector<std::string> over_link = {"real", "file-link"};
  // Exclusive refuses any existing name, a link included, and leaves it in place, so the Truncate
  // call below still finds the link.
  EXPECT_EQ(below->create_file(over_link, core::fs::Beneath::Create::Exclusive, 0644).error(),
            std::errc::file_exists);
  // Truncate removes the link and creates a regular file under its name; the victim must not be
  // emptied.
  auto replaced = below->create_file(over_link, core::fs::Beneath::Create::Truncate, 0644);
  ASSERT_TRUE(replaced.has_value());
  ASSERT_TRUE(core::fs::write_all(replaced->get(), "replaced"));

  EXPECT_EQ(read_plain(outside / "victim"), "untouched");
  EXPECT_FALSE(stdfs::exists(outside / "new.txt"));
  EXPECT_FALSE(stdfs::is_symlink(dest / "folder-link"));
  EXPECT_EQ(read_plain(dest / "folder-link" / "new.txt"), "inside");
  EXPECT_EQ(read_plain(dest / "real" / "file-link"), "replaced");
  // A file where a folder must go is an error; the folder itself must not be a link.
  const std::vector<std::string> through_file = {"folder-link", "new.txt", "x"};
  // new.txt is a regular file by now. Links on the way are replaced, but a file is not, so its
  // content cannot be lost to a folder of the same name.
  EXPECT_EQ(below->make_folders(through_file).error(), std::errc::not_a_directory);
  EXPECT_FALSE(core::fs::Beneath::open(dest / "real" / "none").has_value());
  // The link leads to an existing folder, so the refusal is due to the link alone. open_root,
  // tested further down, accepts such a link.
  stdfs::create_directory_symlink(outside, dir / "dest-link");
  EXPECT_FALSE(core::fs::Beneath::open(dir / "dest-link").has_value());
}

TEST(Beneath, RelativeComponents) {
  using V = std::vector<std::string>;
  // "./" gives an empty list, meaning the folder itself, where safe_join reports Empty. "x:y" is
  // refused as a drive prefix, while "ab:c" is an ordinary name.
  const std::pair<const char*, std::optional<V>> cases[] = {
      {"a/b\\c", V{"a", "b", "c"}}, {"./a//b/", V{"a", "b"}}, {"./", V{}},   {"ab:c", V{"ab:c"}}, {"x:y", std::nullopt},
      {"../a", std::nullopt},       {"a/../b", std::nullopt},  {"/a", std::nullopt}, {"\\a", std::nullopt},
      {"C:a", std::nullopt},
  };
  for (const auto& [text, parts] : cases) EXPECT_EQ(core::fs::relative_components(text), parts) << text;
  EXPECT_EQ(core::fs::relative_components(std::string("a\0b", 3)), std::nullopt);
}

TEST(Beneath, ComponentsBelowARoot) {
  using V = std::vector<std::string>;
  // The root is matched by whole components and as text, so a relative root works with a relative
  // path. A path equal to the root gives an empty list, distinct from the nullopt for a path
  // outside it; an empty root matches nothing.
  const std::tuple<const char*, const char*, std::optional<V>> cases[] = {
      {"/data", "/data/libraries/a.jar", V{"libraries", "a.jar"}},
      {"/data/", "/data/libraries/a.jar", V{"libraries", "a.jar"}},
      {"/data", "/data//x/./y", V{"x", "y"}},
      {"/data", "/data", V{}},
      {"/", "/a/b", V{"a", "b"}},
      {"data", "data/x", V{"x"}},
      {"/data", "/database/x", std::nullopt},  // a longer name is another folder
      {"/data", "/data/../etc/x", std::nullopt},
      {"/data", "/other/x", std::nullopt},
      {"", "/x", std::nullopt},
  };
  for (const auto& [root, path, parts] : cases) {
    EXPECT_EQ(core::fs::components_below(root, path), parts) << root << " " << path;
  }
}

// The caller's own folder may be a link (a data folder moved elsewhere); nothing below it is followed.
TEST(Beneath, OpenRootFollowsTheRootItselfAndEnterFoldersNothingBelowIt) {
  testsupport::TempDir dir;
  const stdfs::path outside = dir / "outside";
  stdfs::create_directories(dir / "real" / "sub");
  stdfs::create_directories(outside);
  // The root is reached through this link, while the second link lies below it: the first must be
  // followed and the second refused.
  stdfs::create_directory_symlink(dir / "real", dir / "moved");
  stdfs::create_directory_symlink(outside, dir / "real" / "link");

  auto root = core::fs::Beneath::open_root(dir / "moved", false);
  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_TRUE(root->enter_folders(std::vector<std::string>{"sub"}).has_value());
  const auto through_link = root->enter_folders(std::vector<std::string>{"link"});
  ASSERT_FALSE(through_link.has_value());
  // Linux can report a refused link in either way, depending on the flags used for opening, so
  // both errors are accepted.
  EXPECT_TRUE(through_link.error() == std::errc::not_a_directory ||
              through_link.error() == std::errc::too_many_symbolic_link_levels)
      << through_link.error().message();
  EXPECT_EQ(root->enter_folders(std::vector<std::string>{"none"}).error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(stdfs::is_symlink(dir / "real" / "link"));  // entering removes nothing

  // The second argument decides whether missing folders are created. With false, the call fails
  // and leaves nothing behind; with true, both "new" and "root" are made.
  EXPECT_EQ(core::fs::Beneath::open_root(dir / "new" / "root", false).error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(stdfs::exists(dir / "new"));
  EXPECT_TRUE(core::fs::Beneath::open_root(dir / "new" / "root", true).has_value());
  EXPECT_TRUE(stdfs::is_directory(dir / "new" / "root"));
}

// The walk in one kernel call and the walk folder by folder (the only one on a kernel without that call) reach
// the same folders and refuse or replace the same links.
TEST(Beneath, WalksInOneCallAndFolderByFolderAgree) {
  using V = std::vector<std::string>;
  for (const bool one_call : {true, false}) {
    SCOPED_TRACE(one_call ? "in one call" : "folder by folder");
    testsupport::OneCallWalks walks(one_call);
    // Each pass builds a fresh tree, because the calls below replace the links and the second pass
    // needs them again.
    testsupport::TempDir dir;
    const stdfs::path dest = dir / "dest";
    const stdfs::path outside = dir / "outside";
    stdfs::create_directories(dest / "a" / "b" / "c");
    stdfs::create_directories(outside);
    write_plain(outside / "victim", "untouched");
    stdfs::create_directory_symlink(outside, dest / "a" / "link");
    stdfs::create_symlink(outside / "victim", dest / "a" / "b" / "file-link");
    auto root = core::fs::Beneath::open_root(dest, false);
    ASSERT_TRUE(root.has_value());

    auto deep = root->enter_folders(V{"a", "b", "c"});
    ASSERT_TRUE(deep.has_value()) << deep.error().message();
    struct stat opened {}, expected {};
    ASSERT_EQ(::fstat(deep->get(), &opened), 0);
    ASSERT_EQ(::stat((dest / "a" / "b" / "c").c_str(), &expected), 0);
    // The same inode means that the returned descriptor refers to c itself and not to a folder
    // higher up the path.
    EXPECT_EQ(opened.st_ino, expected.st_ino);
    // The link stands at the end of the path, then in the middle, and lastly points to a file.
    // None of them may be entered.
    for (const V& through : {V{"a", "link"}, V{"a", "link", "x"}, V{"a", "b", "file-link"}}) {
      const auto refused = root->enter_folders(through);
      ASSERT_FALSE(refused.has_value()) << through.back();
      EXPECT_TRUE(refused.error() == std::errc::not_a_directory ||
                  refused.error() == std::errc::too_many_symbolic_link_levels)
          << refused.error().message();
    }
    // The gap is in the middle of the path. Entering reports it and, unlike make_folders, does not
    // fill it.
    EXPECT_EQ(root->enter_folders(V{"a", "none", "c"}).error(), std::errc::no_such_file_or_directory);
    EXPECT_TRUE(stdfs::is_symlink(dest / "a" / "link"));

    // a, b and c exist already and are kept; only d and e have to be created.
    ASSERT_TRUE(root->make_folders(V{"a", "b", "c", "d", "e"}).has_value());
    EXPECT_TRUE(stdfs::is_directory(dest / "a" / "b" / "c" / "d" / "e"));
    // One call does three things: it replaces the link with a folder, makes "new" inside it and
    // creates the file.
    auto file = root->create_file(V{"a", "link", "new", "f.txt"}, core::fs::Beneath::Create::Replace, 0644);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_FALSE(stdfs::is_symlink(dest / "a" / "link"));
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(dest / "a" / "link" / "new" / "f.txt")));
    ASSERT_TRUE(root->make_folders(V{"a", "b", "file-link"}).has_value());  // a link to a file, replaced too
    EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(dest / "a" / "b" / "file-link")));
    EXPECT_EQ(read_plain(outside / "victim"), "untouched");
    // Exactly one entry, the victim, remains outside, so no "new" folder was made through the
    // link.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
  }
}

TEST(RemoveTree, RemovesLinksAsLinks) {
  testsupport::TempDir dir;
  const stdfs::path outside = dir / "outside";
  stdfs::create_directories(outside / "keep");
  write_plain(outside / "keep" / "file", "kept");
  stdfs::create_directories(dir / "tree" / "sub");
  write_plain(dir / "tree" / "sub" / "f", "x");
  // A removal that descended through this link would delete the "keep" folder outside the tree.
  stdfs::create_directory_symlink(outside, dir / "tree" / "sub" / "link");
  ASSERT_TRUE(core::fs::remove_tree(dir / "tree").has_value());
  EXPECT_FALSE(stdfs::exists(dir / "tree"));
  EXPECT_EQ(read_plain(outside / "keep" / "file"), "kept");
  EXPECT_TRUE(core::fs::remove_tree(dir / "tree").has_value());  // already gone
  // A link given as the tree is removed, its target kept.
  stdfs::create_directory_symlink(outside, dir / "top-link");
  ASSERT_TRUE(core::fs::remove_tree(dir / "top-link").has_value());
  EXPECT_TRUE(stdfs::exists(outside / "keep" / "file"));
}


TEST(RestrictToOwner, NarrowsFoldersAndFilesButNeverFollowsALink) {
  testsupport::TempDir dir;
  const stdfs::path top = dir / "data";
  stdfs::create_directories(top / "sub");
  { std::ofstream(top / "sub" / "wide.txt") << "x"; }
  { std::ofstream(top / "private.txt") << "x"; }
  { std::ofstream(dir / "outside.txt") << "x"; }
  // The modes are set explicitly because those of newly created entries depend on the umask of the
  // test run.
  stdfs::permissions(top, stdfs::perms(0755));
  stdfs::permissions(top / "sub", stdfs::perms(0750));
  stdfs::permissions(top / "sub" / "wide.txt", stdfs::perms(0664));
  stdfs::permissions(top / "private.txt", stdfs::perms(0600));
  stdfs::permissions(dir / "outside.txt", stdfs::perms(0644));
  stdfs::create_symlink(dir / "outside.txt", top / "link.txt");

  // Counts the entries that were changed: top from 0755, sub from 0750 and wide.txt from 0664.
  // private.txt already has 0600, and the link is passed over.
  EXPECT_EQ(core::fs::restrict_to_owner(top), 3u);
  EXPECT_EQ(stdfs::status(top).permissions(), stdfs::perms(0700));
  EXPECT_EQ(stdfs::status(top / "sub").permissions(), stdfs::perms(0700));
  EXPECT_EQ(stdfs::status(top / "sub" / "wide.txt").permissions(), stdfs::perms(0600));
  EXPECT_EQ(stdfs::status(top / "private.txt").permissions(), stdfs::perms(0600));
  // Changing the mode through the link would have turned this 0644 into 0600.
  EXPECT_EQ(stdfs::status(dir / "outside.txt").permissions(), stdfs::perms(0644));
  EXPECT_EQ(core::fs::restrict_to_owner(top), 0u) << "nothing left to narrow";
  // A missing folder counts as nothing changed and is not treated as an error.
  EXPECT_EQ(core::fs::restrict_to_owner(dir / "missing"), 0u);
}


TEST(Beneath, MakeReplacesALinkInTheFoldersPlaceAndReplaceNeverWritesThroughWhatWasThere) {
  testsupport::TempDir dir;
  const stdfs::path outside = dir / "outside";
  stdfs::create_directories(outside);
  { std::ofstream(outside / "target.txt") << "outside"; }
  // A link where the folder goes, and (once it is a folder) a file link and a hard link inside it.
  stdfs::create_directory_symlink(outside, dir / "out");
  // A lookup of a path ending in a separator follows a link at its last name, so the separator has
  // to be dropped for the link itself to be seen and replaced.
  auto made = core::fs::Beneath::make((dir / "out").string() + "/");  // a trailing separator names the folder
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_FALSE(stdfs::is_symlink(dir / "out"));
  stdfs::create_symlink(outside / "target.txt", dir / "out" / "soft.txt");
  // A hard link is a second name for the same file and looks like a regular one, so a check for
  // symbolic links does not notice it. Truncating it in place would empty the file outside as
  // well.
  stdfs::create_hard_link(outside / "target.txt", dir / "out" / "hard.txt");
  stdfs::create_directories(dir / "out" / "taken");

  // Covers a symbolic link, a hard link and a name not yet in use. In each case Replace must end
  // with a new file that shares nothing with what was there.
  for (const std::string name : {"soft.txt", "hard.txt", "new.txt"}) {
    auto fd = made->create_file(std::vector<std::string>{name}, core::fs::Beneath::Create::Replace, 0644);
    ASSERT_TRUE(fd.has_value()) << name;
    ASSERT_TRUE(core::fs::write_all(fd->get(), "inside"));
    EXPECT_FALSE(stdfs::is_symlink(dir / "out" / name)) << name;
    EXPECT_EQ(core::fs::read_file(dir / "out" / name).value(), "inside") << name;
  }
  // Still the original text, so neither link carried the written bytes outside.
  EXPECT_EQ(core::fs::read_file(outside / "target.txt").value(), "outside");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
  // Replace does not remove a folder to make room for a file; it reports the folder instead.
  EXPECT_EQ(made->create_file(std::vector<std::string>{"taken"}, core::fs::Beneath::Create::Replace, 0644).error(),
            std::errc::is_a_directory);

  // Missing parents are made too.
  EXPECT_TRUE(core::fs::Beneath::make(dir / "a" / "b" / "c").has_value());
  EXPECT_TRUE(stdfs::is_directory(dir / "a" / "b" / "c"));
}

}  // namespace
