/*
 * A policy is built from the player's ignored names by new_path_policy, and the other functions
 * are then asked about single paths. Whether a path is personal or protected is decided on paths
 * relative to the game directory, while the recheck and purge decisions take full paths together
 * with that directory. The optional sets pack_paths and mixed_paths start unset, and a test that
 * needs them fills them in after construction.
 */
#include <gtest/gtest.h>

#include "mc-launcher/minecraft/path_policy.hpp"

namespace mcl {
namespace {

// Expected lists are built from the same table the policy uses, so a new personal path does not
// break the tests.
std::vector<std::string> personal_list() { return {PERSONAL_PATHS.begin(), PERSONAL_PATHS.end()}; }

TEST(PathPolicy, NormalisesIgnoredNames) {
  struct Case {
    const char* name;
    std::optional<std::string> normalized;
  };
  // White space is trimmed, backslashes become slashes, and empty or "." components disappear: "
  // ./config\example//./x/ \t" becomes "config/example/x". Names with wildcard characters, with a
  // ".." component or with nothing left give nullopt. "..hidden" passes because ".." is refused
  // only as a whole component.
  const Case cases[] = {
      {" ./config\\example//./x/ \t", "config/example/x"},
      {"\u00a0mods\u3000", "mods"},  // Unicode white space
      {"././a", "a"},
      {"/lead/and/trail/", "lead/and/trail"},
      {"*.log", std::nullopt},
      {"dir/file?.txt", std::nullopt},
      {"[abc]", std::nullopt},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {"./", std::nullopt},
      {"   ", std::nullopt},
      {"./.", std::nullopt},
      {"..hidden", "..hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_protected_name(c.name), c.normalized) << c.name;
}

TEST(PathPolicy, ProtectedNamesKeepIgnoredNamesFirstThenPersonalPathsOnce) {
  // ".\shaderpacks\" normalises to "shaderpacks", so the later plain spelling is a repeat and is
  // dropped, as is "*.log", which has no normal form.
  const auto policy = new_path_policy({"screenshots2", ".\\shaderpacks\\", "saves", "*.log", "shaderpacks"});
  std::vector<std::string> expected{"screenshots2", "shaderpacks", "saves"};
  for (const auto& p : personal_list()) {
    // "saves" is also a personal path; it keeps its earlier place among the ignored names and is
    // not listed again.
    if (p != "saves") expected.push_back(p);
  }
  EXPECT_EQ(policy.protected_names, expected);
  EXPECT_FALSE(policy.pack_paths);
  EXPECT_FALSE(policy.mixed_paths);
}

TEST(PathPolicy, CategoriesOfPaths) {
  auto declared = new_path_policy({"shaderpacks", "config/keep.toml"});
  // The pack declares four files, chosen to collide with an ignored folder, a personal folder and
  // an exact ignored name, and one to collide with nothing.
  declared.pack_paths = std::set<std::string>{"mods/pack.jar", "shaderpacks/pack.zip", "saves/pack-world.dat",
                                              "config/keep.toml"};
  declared.mixed_paths = std::set<std::string>{"config/mixed.toml"};
  const auto plain = new_path_policy({"shaderpacks", "config/keep.toml"});

  struct Case {
    const char* path;
    bool personal;
    bool protected_plain;
    bool protected_declared;
  };
  // Matching is by whole components and respects case, so "options.txt/x" counts as below
  // options.txt but "options.txt.bak" does not. Personal and mixed paths stay protected whatever
  // the pack declares. A pack declaration lifts only the protection inherited from an ignored
  // folder: shaderpacks/pack.zip loses it, while shaderpacks/a.zip, undeclared, keeps it.
  const Case cases[] = {
      {"logs", true, true, true},
      {"logs/latest.log", true, true, true},
      {"log", false, false, false},
      {"Logs/latest.log", false, false, false},
      {"options.txt", true, true, true},
      {"options.txt.bak", false, false, false},
      {"options.txt/x", true, true, true},
      {"config/iris.properties", true, true, true},
      {"config/iris.properties.bak", false, false, false},
      {"savesX", false, false, false},
      {"saves/world/level.dat", true, true, true},
      {"shaderpacks", true, true, true},           // an ignored name is personal only exactly
      {"shaderpacks/a.zip", false, true, true},    // ... but protects what lies below it
      {"shaderpacks/pack.zip", false, true, false},  // pack-declared: the pack's unless personal
      {"saves/pack-world.dat", true, true, true},  // pack-declared but personal
      {"config/keep.toml", true, true, true},      // pack-declared and exactly an ignored name
      {"config/mixed.toml", false, false, true},   // mixed: always the player's
      {"mods/pack.jar", false, false, false},
      {"mods/a.jar", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_personal_path(plain, c.path), c.personal) << c.path;
    EXPECT_EQ(is_path_protected(plain, c.path), c.protected_plain) << c.path;
    EXPECT_EQ(is_path_protected(declared, c.path), c.protected_declared) << c.path;
  }
}

TEST(PathPolicy, NeedsRecheck) {
  const auto policy = new_path_policy({"mods/own.jar"});
  const std::string game_dir = "C:/Games/Data/instances/main";
  struct Case {
    BundleFile file;
    bool expected;
  };
  // A file needs a path and a SHA-1 to be rechecked, and the label CFILE exempts it. The policy
  // matters only below the game directory: mods/own.jar is spared as an ignored name and
  // saves/w/level.dat as a personal path.
  const Case cases[] = {
      {{.path = "C:/Games/Data/libraries/a.jar", .sha1 = "s"}, true},          // shared folder
      {{.path = "C:\\Games\\Data\\instances\\main\\mods\\a.jar", .sha1 = "s"}, true},
      {{.path = "C:/Games/Data/instances/main/mods/own.jar", .sha1 = "s"}, false},
      {{.path = "C:/Games/Data/instances/main/saves/w/level.dat", .sha1 = "s"}, false},
      {{.path = "C:/Games/Data/instances/main/mods/a.jar"}, false},            // no SHA-1
      {{.path = "C:/Games/Data/instances/main/v.json", .label = "CFILE", .sha1 = "s"}, false},
      {{.path = "", .sha1 = "s"}, false},
      {{.path = "C:/Games/Data/instances/mainX/mods/a.jar", .sha1 = "s"}, true},  // not below: outside
      {{.path = game_dir, .sha1 = "s"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_recheck(policy, game_dir, c.file), c.expected) << c.file.path;
}

TEST(PathPolicy, PurgeKeepsPath) {
  // never_purged holds full paths, whereas purge_folders holds names compared with the first
  // component below game_dir.
  PurgeScope scope{.policy = new_path_policy({"mods/keep.jar"}),
                   .game_dir = "/g",
                   .never_purged = {"/g/mods/folder"},
                   .purge_folders = {"mods", "config"}};
  struct Case {
    const char* path;
    bool kept;
  };
  // A path may be purged only if it passes every test: below game_dir, first component in
  // purge_folders, not protected and not in never_purged. /g/config/sub/x.toml passes them all at
  // a deeper level.
  const Case cases[] = {
      {"/g/mods/folder", true},      // never purged
      {"/other/mods/a.jar", true},   // outside the game directory
      {"/gX/mods/a.jar", true},
      {"/g", true},                  // the game directory itself
      {"/g/readme.txt", true},       // first component is not a purge folder
      {"/g/saves/x", true},
      {"/g/mods/keep.jar", true},    // protected
      {"/g/mods/a.jar", false},
      {"/g/config/sub/x.toml", false},
  };
  for (const auto& c : cases) EXPECT_EQ(purge_keeps_path(scope, c.path), c.kept) << c.path;
  // With no purge folders everything is kept, even the path that was purgeable in the table above.
  scope.purge_folders.clear();
  EXPECT_TRUE(purge_keeps_path(scope, "/g/mods/a.jar"));
}

}  // namespace
}  // namespace mcl
