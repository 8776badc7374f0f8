/*
 * Checks which files and folders the purge deletes once a bundle is known, how it treats symbolic
 * links, and which progress events it sends. The scenarios share one path: run_scenario builds a
 * game folder, turns the listed paths into a bundle, runs the purge to its end and then looks at
 * what is left. What is kept depends on the bundle, the ignored names, the mixed paths and on
 * whether the folder is one the purge enters at all. The remaining tests set up their folder by
 * hand, because they need links, events or an unusual root.
 */
#include <gtest/gtest.h>

#include "tests/mc-launcher/packfiles/game_folder.hpp"

namespace {

using testsupport::packfiles::Declaration;
using testsupport::packfiles::GameFolder;
using testsupport::packfiles::run;
namespace fs = std::filesystem;

struct Scenario {
  const char* name;
  // With no value the data folder itself is the game directory, which changes the set of purge
  // folders.
  std::optional<std::string> instance;
  std::vector<std::string> bundle;  // game-directory paths the bundle holds
  std::vector<std::string> shared;  // bundle paths relative to the data folder (outside an instance)
  std::vector<std::string> files;   // created in the game directory
  std::vector<std::string> folders; // created empty in the game directory
  // Paths in survive and gone may name folders as well as files, since the purge also removes
  // folders.
  std::vector<std::string> survive;
  std::vector<std::string> gone;
};

// The whole check goes by path: files get throwaway content and bundle entries carry no digest.
// Each call has its own GameFolder, so one scenario cannot affect the next.
void run_scenario(const Scenario& s, const Declaration& declaration, const std::vector<std::string>& ignored) {
  SCOPED_TRACE(s.name);
  GameFolder game(s.instance);
  for (const auto& file : s.files) game.write(file, "content of " + file);
  for (const auto& folder : s.folders) game.mkdir(folder);
  std::vector<mcl::BundleFile> bundle;
  // asset() puts the instance prefix in front, so "mods/keep.jar" becomes
  // "instances/survie/mods/keep.jar", relative to the data folder.
  for (const auto& path : s.bundle) bundle.push_back(game.asset(path, std::nullopt));
  // These entries are added without the prefix, so in an instance they point beside the game
  // directory and must not make a folder inside it a purge folder.
  for (const auto& path : s.shared) {
    mcl::BundleFile file;
    file.path = path;
    bundle.push_back(file);
  }

  auto [sender, receiver] = core::make_channel<mcl::LauncherEvent>();
  const auto scope = game.scope(declaration, ignored);
  run(mcl::purge_stale_files(scope, bundle, sender));

  for (const auto& path : s.survive) {
    EXPECT_TRUE(game.has(path)) << "deleted: " << path;
  }
  for (const auto& path : s.gone) EXPECT_FALSE(game.has(path)) << "left: " << path;
  // Even when folders emptied by the purge are removed, the data folder itself has to stay.
  EXPECT_TRUE(fs::is_directory(game.root()));
}

TEST(PurgeStaleFiles, DeletesOnlyWhatTheBundleNoLongerHoldsInItsFolders) {
  // mods/mixed.jar is missing from the bundle and survives only because it is declared mixed.
  const Declaration declaration{{"mods/keep.jar", "saves/pack-world.dat"}, {"mods/mixed.jar"}};
  // An ignored name covers what lies below it: "mods/kept-folder" also keeps
  // mods/kept-folder/inner.jar.
  const std::vector<std::string> ignored = {"mods/ignored.jar", "mods/kept-folder"};
  // In the instance, shaders2/stray.txt goes because the bundle holds shaders2/a.txt, while
  // unrelated/ has no bundle file and is left alone. config, resourcepacks and shaderpacks keep
  // their strays even though the bundle holds files there. Deleting stray2.jar also takes the
  // emptied mods/deep/er and mods/deep with it, but mods/deeper is expected to stay after its
  // empty subfolder is removed.
  const std::vector<Scenario> scenarios = {
      {"instance",
       "survie",
       {"mods/keep.jar", "config/pack.cfg", "shaders2/a.txt", "resourcepacks/pack.zip", "shaderpacks/pack.zip"},
       {"libraries/x/y.jar", "assets/objects/ab/abcd"},
       {"mods/keep.jar", "mods/stray.jar", "mods/deep/er/stray2.jar", "mods/ignored.jar", "mods/mixed.jar",
        "mods/kept-folder/inner.jar", "config/pack.cfg", "config/stray.cfg", "resourcepacks/stray.zip",
        "shaderpacks/stray.zip", "shaders2/a.txt", "shaders2/stray.txt", "screenshots/s.png", "options.txt",
        "stray-top.txt", "saves/w/level.dat", "saves/pack-world.dat", "logs/latest.log",
        ".corv-managed-backup/mods/old.jar", ".corv-managed-state.json", ".kitvault-verify-cache.json",
        "unrelated/stray.txt"},
       {"mods/empty", "mods/deeper/empty"},
       {"mods/keep.jar", "mods/ignored.jar", "mods/mixed.jar", "mods/kept-folder/inner.jar", "config/pack.cfg",
        "config/stray.cfg", "resourcepacks/stray.zip", "shaderpacks/stray.zip", "shaders2/a.txt",
        "screenshots/s.png", "options.txt", "stray-top.txt", "saves/w/level.dat", "saves/pack-world.dat",
        "logs/latest.log", ".corv-managed-backup/mods/old.jar", ".corv-managed-state.json",
        ".kitvault-verify-cache.json", "unrelated/stray.txt", "mods", "mods/deeper"},
       {"mods/stray.jar", "mods/deep/er/stray2.jar", "mods/deep/er", "mods/deep", "mods/empty", "mods/deeper/empty",
        "shaders2/stray.txt"}},
      // Without an instance the data folder is the game directory: the version, library and asset folders
      // become purge folders, while the loader and runtime folders are never entered. The only file of mods
      // goes, and so does the emptied mods folder.
      {"data folder",
       std::nullopt,
       {"versions/1.20/1.20.jar", "libraries/a/a.jar", "runtime/jre/bin/java", "assets/objects/ab/abc"},
       {},
       {"versions/1.20/1.20.jar", "versions/1.20/natives/lwjgl.dll", "versions/old/old.jar", "libraries/a/a.jar",
        "libraries/stale/s.jar", "runtime/jre/bin/java", "runtime/jre/bin/extra", "loader/forge/f.jar",
        "assets/objects/ab/abc", "assets/objects/cd/cdef", "mods/gone.jar", "instances/other/mods/x.jar",
        "options.txt"},
       {},
       {"versions/1.20/1.20.jar", "libraries/a/a.jar", "runtime/jre/bin/java", "runtime/jre/bin/extra",
        "loader/forge/f.jar", "assets/objects/ab/abc", "instances/other/mods/x.jar", "options.txt", "assets/objects"},
       {"versions/1.20/natives", "versions/old", "libraries/stale", "assets/objects/cd", "mods/gone.jar", "mods"}},
      // A file named like a purge folder is itself a candidate; other top-level files never are.
      {"file named mods", "survie", {"config/pack.cfg"}, {}, {"mods", "options.txt", "notes.txt", "config/pack.cfg"}, {},
       {"options.txt", "notes.txt", "config/pack.cfg"}, {"mods"}},
      // An empty purge folder is deleted as well.
      {"empty mods", "survie", {"config/pack.cfg"}, {}, {"config/pack.cfg"}, {"mods"}, {"config"}, {"mods"}},
  };
  for (const auto& s : scenarios) run_scenario(s, declaration, ignored);
}

TEST(PurgeStaleFiles, RemovesLinksAsLinksAndNeverReachesTheirTargets) {
  GameFolder game;
  // The link targets lie outside the data folder, so losing one of them would prove that the purge
  // had followed a link.
  const fs::path outside_dir = game.temp() / "shared-mods";
  const fs::path outside_file = game.temp() / "shared.jar";
  GameFolder::write_file(outside_dir / "secret.jar", "player's shared mod");
  GameFolder::write_file(outside_dir / "nested/other.jar", "another");
  GameFolder::write_file(outside_file, "shared file");

  game.write("mods/keep.jar", "keep");
  game.mkdir("config");
  fs::create_symlink(outside_dir, game.at("mods/link-to-folder"));
  fs::create_symlink(outside_file, game.at("mods/link-to-file.jar"));
  // The target is in the bundle but the link's own path is not, so the alias has to go while
  // keep.jar keeps its content.
  fs::create_symlink(game.at("mods/keep.jar"), game.at("mods/alias.jar"));
  fs::create_symlink(game.temp() / "nowhere", game.at("mods/dangling.jar"));
  fs::create_symlink(outside_dir, game.at("config/linked"));      // not a purge folder: left alone
  fs::create_symlink(outside_dir, game.at("mods/kept-link"));     // an ignored name: left alone

  auto [sender, receiver] = core::make_channel<mcl::LauncherEvent>();
  const std::vector<mcl::BundleFile> bundle = {game.asset("mods/keep.jar", std::nullopt)};
  // No declaration is passed: the purge works from the bundle and the ignored names without one.
  const auto scope = game.scope(std::nullopt, {"mods/kept-link"});
  run(mcl::purge_stale_files(scope, bundle, sender));

  // has() looks at the link itself, not its target, so false means that the link is gone. The
  // contents read below show that the targets are still there.
  EXPECT_FALSE(game.has("mods/link-to-folder"));
  EXPECT_FALSE(game.has("mods/link-to-file.jar"));
  EXPECT_FALSE(game.has("mods/alias.jar"));
  EXPECT_TRUE(game.has("mods/dangling.jar"));  // nothing can be learnt about it: skipped
  EXPECT_TRUE(fs::is_symlink(game.at("config/linked")));
  EXPECT_TRUE(fs::is_symlink(game.at("mods/kept-link")));
  EXPECT_EQ(game.read("mods/keep.jar"), "keep");
  EXPECT_EQ(GameFolder::read_file(outside_dir / "secret.jar"), "player's shared mod");
  EXPECT_EQ(GameFolder::read_file(outside_dir / "nested/other.jar"), "another");
  EXPECT_EQ(GameFolder::read_file(outside_file), "shared file");

  // A whole purge folder that is a link goes as a link too.
  fs::remove_all(game.at("mods"));
  // remove_all deletes links without following them, so outside_dir still has its files when mods
  // is made a link to it.
  fs::create_symlink(outside_dir, game.at("mods"));
  // An empty bundle does not switch the purge off: mods is a purge folder even when the bundle
  // holds nothing in it.
  run(mcl::purge_stale_files(scope, {}, sender));
  EXPECT_FALSE(game.has("mods"));
  EXPECT_EQ(GameFolder::read_file(outside_dir / "secret.jar"), "player's shared mod");
}

TEST(PurgeStaleFiles, IsOneVerifyStepThatEndsOk) {
  GameFolder game;
  game.write("mods/stray.jar", "x");
  game.write(".kitvault-verify-cache.json", "{}");
  auto [sender, receiver] = core::make_channel<mcl::LauncherEvent>();
  const auto scope = game.scope();
  run(mcl::purge_stale_files(scope, {}, sender));

  std::vector<mcl::ProgressStep> steps;
  while (auto event = receiver.try_recv()) {
    // Any other kind of event, such as a log line, stops the test here, so the purge has to report
    // through steps alone.
    ASSERT_TRUE(event->is<mcl::LauncherEvent::Step>());
    steps.push_back(*event->get_if<mcl::LauncherEvent::Step>());
  }
  // This has to be an ASSERT, because the lines below index both steps and would read past the end
  // of a shorter vector.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].label, "Purge fichiers");
  EXPECT_EQ(steps[0].category, "verify");
  EXPECT_EQ(steps[0].phase, "start");
  EXPECT_FALSE(steps[0].detail);
  // The shared id is what ties the end event to its start. Although a file was deleted, the end
  // carries neither message nor detail.
  EXPECT_EQ(steps[1].id, steps[0].id);
  EXPECT_EQ(steps[1].phase, "end");
  EXPECT_EQ(steps[1].status, "ok");
  EXPECT_FALSE(steps[1].message);
  EXPECT_FALSE(steps[1].detail);
  // stray.jar was the only file in mods, so the emptied folder is removed with it.
  EXPECT_FALSE(game.has("mods"));
  EXPECT_TRUE(game.has(".kitvault-verify-cache.json"));
}

TEST(PurgeStaleFiles, TheDataFolderIsMatchedWhateverItsSpelling) {
  // A data folder given with a trailing separator still lines the bundle up with what is on disk.
  GameFolder game;
  game.write("mods/keep.jar", "keep");
  game.write("mods/stray.jar", "stray");
  mcl::PathPolicy policy = mcl::new_path_policy({});
  // The scope is built directly because game.scope() would pass the root without the extra
  // slashes.
  const auto scope = mcl::new_pack_scope(game.root() + "//", game.instance(), policy);
  auto [sender, receiver] = core::make_channel<mcl::LauncherEvent>();
  run(mcl::purge_stale_files(scope, {game.asset("mods/keep.jar", std::nullopt)}, sender));
  // Both checks are needed: keep.jar alone would also survive a purge that did nothing, and
  // stray.jar alone would also vanish if no bundle path matched the disk.
  EXPECT_TRUE(game.has("mods/keep.jar"));
  EXPECT_FALSE(game.has("mods/stray.jar"));
}

}  // namespace
