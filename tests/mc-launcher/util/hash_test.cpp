/*
 * Checks the SHA-1 and MD5 of files, both through direct calls and as tasks run on an executor.
 * Generated content is compared with core::crypto hashing the same bytes in memory, and fixed
 * digests guard against a mistake shared by both sides. The failure tests pin which system error
 * comes back and which task form keeps it.
 */
#include "mc-launcher/util/hash.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto/crypto.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/core/archive/zip_fixture.hpp"
#include "tests/support/run_on.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The bytes begin 7, 138, 18 and repeat every 251. As 65,536 isn't a multiple of 251, the second
// block starts with 19 instead of 7, so swapped or repeated blocks change the digest.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

TEST(HashFile, MatchesTheStandardDigestsAroundTheBlockSize) {
  testsupport::TempDir dir;
  // Nothing, one byte, then one below, exactly at and one above 65,536, and last three full blocks
  // with 17 bytes left over.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65'535}, std::size_t{65'536},
                           std::size_t{65'537}, std::size_t{3 * 65'536 + 17}}) {
    const std::string content = patterned(size);
    const fs::path path = dir.path() / ("f" + std::to_string(size));
    testsupport::zipfix::write_file(path, content);
    auto sha1 = mcl::sha1_file(path);
    auto md5 = mcl::md5_file(path);
    // Fatal, because both results are dereferenced next.
    ASSERT_TRUE(sha1 && md5) << size;
    EXPECT_EQ(*sha1, core::crypto::to_hex(core::crypto::sha1(std::string_view(content)))) << size;
    EXPECT_EQ(*md5, core::crypto::to_hex(core::crypto::md5(std::string_view(content)))) << size;
  }
}

TEST(HashFile, KnownDigestsInLowerCaseHex) {
  testsupport::TempDir dir;
  testsupport::zipfix::write_file(dir.path() / "empty", "");
  testsupport::zipfix::write_file(dir.path() / "abc", "abc");
  EXPECT_EQ(mcl::sha1_file(dir.path() / "empty").value(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(mcl::md5_file(dir.path() / "empty").value(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(mcl::sha1_file(dir.path() / "abc").value(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // 0x0a-style bytes keep their leading zero: this digest starts with "0a".
  EXPECT_EQ(mcl::md5_file(dir.path() / "abc").value(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(HashFile, FailuresAreTheSystemError) {
  testsupport::TempDir dir;
  auto missing = mcl::sha1_file(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // Linux lets a folder be opened for reading and fails only at read(), so errors from reading
  // must be passed on too.
  auto folder = mcl::md5_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

TEST(HashTasks, Sha1TaskDropsErrorsMd5TaskKeepsThem) {
  testsupport::TempDir dir;
  testsupport::zipfix::write_file(dir.path() / "abc", "abc");
  core::Runtime runtime(1);
  EXPECT_EQ(testsupport::run_on(runtime.executor(), mcl::sha1_file_task(dir.path() / "abc")),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The SHA-1 task reduces every failure to an empty optional, so the cause is lost; the MD5 task
  // below still returns the error code.
  EXPECT_EQ(testsupport::run_on(runtime.executor(), mcl::sha1_file_task(dir.path() / "nope")), std::nullopt);
  auto md5 = testsupport::run_on(runtime.executor(), mcl::md5_file_task(dir.path() / "nope"));
  ASSERT_FALSE(md5);
  EXPECT_EQ(md5.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(testsupport::run_on(runtime.executor(), mcl::md5_file_task(dir.path() / "abc")).value(),
            "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
