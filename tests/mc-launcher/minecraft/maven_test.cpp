/*
 * Maven coordinates are turned into repository folders and file names, and the path helpers are
 * checked for joining, containment and pruning. The coordinate, joining and containment tests
 * compare text alone, while the pruning test builds real folders inside temporary directories and
 * looks at what is left on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mc-launcher/minecraft/maven.hpp"
#include "tests/support/temp_dir.hpp"

namespace mcl {
namespace {

TEST(MavenPath, Layouts) {
  struct Case {
    const char* coordinate;
    std::optional<std::string_view> suffix;
    std::optional<std::string_view> extension;
    MavenPath expected;
  };
  // Expected values are folder, file name and version. An "@zip" after the version sets the
  // extension and leaves the folder and file name, yet stays in the version field: "1.20.1@zip".
  // After a classifier it leaves the version alone. A passed suffix and extension are appended to
  // artifact and version, giving a-1.0-clientdata.lzma, but "-suffix" has no effect on
  // g:a:1.0@zip. Parts after the fourth are dropped, and missing parts count as empty, so
  // "nocolon" gives "nocolon//" and "-.jar".
  const Case cases[] = {
      {"net.minecraftforge:forge:1.20.1-47.2.0:installer", {}, {},
       {"net/minecraftforge/forge/1.20.1-47.2.0", "forge-1.20.1-47.2.0-installer.jar", "1.20.1-47.2.0"}},
      {"org.example:data:1.20.1@zip", {}, {}, {"org/example/data/1.20.1", "data-1.20.1.zip", "1.20.1@zip"}},
      {"g:a:1.0:natives@zip", {}, {}, {"g/a/1.0", "a-1.0-natives.zip", "1.0"}},
      {"g:a:1.0", "-clientdata", ".lzma", {"g/a/1.0", "a-1.0-clientdata.lzma", "1.0"}},
      {"g:a:1.0@zip", "-suffix", {}, {"g/a/1.0", "a-1.0.zip", "1.0@zip"}},
      {"g:a:1.0:win@", {}, {}, {"g/a/1.0", "a-1.0-win.", "1.0"}},
      {"org.example:lib:3.3.1:natives-windows", {}, {},
       {"org/example/lib/3.3.1", "lib-3.3.1-natives-windows.jar", "3.3.1"}},
      {"g:a:1:c:ignored:too", {}, {}, {"g/a/1", "a-1-c.jar", "1"}},
      {"nocolon", {}, {}, {"nocolon//", "-.jar", ""}},
      {"g:a", {}, {}, {"g/a/", "a-.jar", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maven_path(c.coordinate, c.suffix, c.extension), c.expected) << c.coordinate;
  }
}

TEST(MavenPath, ClasspathLibraryPathsSkipNonStrings) {
  const core::json::Json items = core::json::Json::parse(R"(["g:a:1", 5, null, "org.x:y:2:natives"])");
  auto it = items.begin();
  // The call moves the iterator past the item it used, so repeated calls walk the list. The second
  // call passes over 5 and null to reach the next string, and the third finds the end and returns
  // nullopt.
  EXPECT_EQ(next_classpath_library_path(it, items.end(), "/r"), "/r/libraries/g/a/1/a-1.jar");
  EXPECT_EQ(next_classpath_library_path(it, items.end(), "/r"), "/r/libraries/org/x/y/2/y-2-natives.jar");
  EXPECT_EQ(next_classpath_library_path(it, items.end(), "/r"), std::nullopt);
}

TEST(PathHelpers, JoinNormalized) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;
  };
  // A path with its own drive or server replaces the base. One that starts with a single backslash
  // keeps only the drive of the base: C:\Games with \abs\x gives C:/abs/x. A separator at the end
  // of the base is not doubled.
  const Case cases[] = {
      {"C:\\Games\\Data", "libraries/a/b.jar", "C:/Games/Data/libraries/a/b.jar"},
      {"/home/p/data/", "mods", "/home/p/data/mods"},
      {"C:\\Games\\", "x", "C:/Games/x"},
      {"", "rel/x", "rel/x"},
      {"C:\\Games", "D:\\Other\\x", "D:/Other/x"},
      {"C:\\Games", "\\\\server\\share\\x", "//server/share/x"},
      {"C:\\Games", "\\abs\\x", "C:/abs/x"},
      {"/home/p", "/abs/x", "/abs/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_normalized(c.base, c.path), c.expected) << c.base << " + " << c.path;
  EXPECT_EQ(to_forward_slashes("a\\b\\c/d"), "a/b/c/d");
}

TEST(PathHelpers, PathIsWithin) {
  // A path is within a folder when it equals it or continues it with a slash. The comparison
  // respects case, and "modsX/a.jar" fails because the prefix ends in the middle of a name.
  EXPECT_TRUE(path_is_within("", ""));
  EXPECT_TRUE(path_is_within("mods", "mods"));
  EXPECT_TRUE(path_is_within("mods/a.jar", "mods"));
  EXPECT_TRUE(path_is_within("a/", "a"));
  EXPECT_FALSE(path_is_within("modsX/a.jar", "mods"));
  EXPECT_FALSE(path_is_within("Mods/a.jar", "mods"));
  EXPECT_FALSE(path_is_within("mod", "mods"));
}

TEST(PathHelpers, PruneEmptyDirsStopsAtFirstLevelAndAtNonEmptyFolders) {
  testsupport::TempDir tmp;
  const std::string base = tmp.path().generic_string();
  std::filesystem::create_directories(tmp / "mods/sub/deep");
  // x.jar was never created: the walk begins at the folder that would hold it. It removes deep,
  // then sub, and stops at mods, which is empty too but lies directly under the base.
  prune_empty_dirs(base, base + "/mods/sub/deep/x.jar");
  EXPECT_FALSE(std::filesystem::exists(tmp / "mods/sub"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "mods"));

  std::filesystem::create_directories(tmp / "mods/a/b");
  // The temporary stream closes at the end of this statement, so the file is on disk before
  // pruning starts.
  std::ofstream(tmp / "mods/a/keep.txt") << "x";
  prune_empty_dirs(base, base + "/mods/a/b/c/removed.jar");  // c does not exist: the walk stops at once
  EXPECT_TRUE(std::filesystem::exists(tmp / "mods/a/b"));
  // Now b exists and is empty, so it goes, while keep.txt holds its parent a in place.
  prune_empty_dirs(base, base + "/mods/a/b/removed.jar");
  EXPECT_FALSE(std::filesystem::exists(tmp / "mods/a/b"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "mods/a/keep.txt"));

  // Outside the base nothing is touched.
  testsupport::TempDir other;
  std::filesystem::create_directories(other / "x/y");
  // The folder y is empty and would qualify for removal, so only its position outside the base
  // keeps it.
  prune_empty_dirs(base, (other / "x/y/z.jar").generic_string());
  EXPECT_TRUE(std::filesystem::exists(other / "x/y"));
}

}  // namespace
}  // namespace mcl
