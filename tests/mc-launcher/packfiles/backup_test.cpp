/*
 * Checks which files are copied into .corv-managed-backup before a pack update replaces them, and
 * how a single file is copied there. A Fixture puts files on disk and lists them as downloads; a
 * test that wants recorded digests calls record_registry before backup, which runs the task to its
 * end and returns the saved paths. A file is expected to be saved when it is a declared pack file,
 * exists as a file, does not match a recorded digest and has no backup yet. The last two tests
 * call backup_managed_file directly, without a scope, channel or registry.
 */
#include <gtest/gtest.h>

#include "tests/mc-launcher/packfiles/game_folder.hpp"
#include "tests/support/expected_matchers.hpp"

namespace {

using testsupport::packfiles::Declaration;
using testsupport::packfiles::drain_logs;
using testsupport::packfiles::GameFolder;
using testsupport::packfiles::run;
using testsupport::packfiles::sha1_of;
namespace fs = std::filesystem;

// The expected log line is this prefix followed by the saved paths joined with ", ", so the
// trailing space counts in the comparison.
const std::string kLogPrefix = "Fichiers geres par le pack sauvegardes avant mise a jour (.corv-managed-backup) : ";

// The first set holds the pack paths, the second the mixed ones. mods/deleted.jar is declared here
// but never written to disk.
const Declaration kDeclaration{
    {"mods/kept.jar", "mods/edited.jar", "mods/unrecorded.jar", "mods/deleted.jar", "mods/sub/deep.jar",
     "config/pack.cfg", "mods/folder.jar"},
    {"config/mixed.cfg"}};

// A game folder whose pack files failed verification, in the order the verification listed them.
struct Fixture {
  GameFolder game;
  std::vector<mcl::BundleFile> download_list;

  // The order of the add calls matters: results are compared as vectors, so deep.jar and pack.cfg,
  // added last, also come last in the expected lists.
  Fixture() {
    game.write("mods/kept.jar", "v1 kept");             // as the pack installed it
    game.write("mods/edited.jar", "player edit");        // recorded with another digest
    game.write("mods/unrecorded.jar", "no record");      // never recorded
    game.write("mods/sub/deep.jar", "player deep");      // recorded with another digest
    game.write("config/pack.cfg", "player cfg");         // recorded with another digest
    game.write("config/mixed.cfg", "player mixed");      // mixed: the player's
    game.write("mods/undeclared.jar", "not the pack's");  // not declared at all
    game.mkdir("mods/folder.jar");                      // a folder where a pack file belongs
    GameFolder::write_file(fs::path(game.root()) / "libraries/outside.jar", "shared");
    for (const char* relative : {"mods/kept.jar", "mods/edited.jar", "mods/unrecorded.jar", "mods/deleted.jar",
                                 "config/mixed.cfg", "mods/undeclared.jar", "mods/folder.jar"}) {
      add(game.full(relative));
    }
    add(game.root() + "/libraries/outside.jar");
    // Only the last slash is swapped, giving ".../mods/sub\deep.jar", while the tests expect
    // "mods/sub/deep.jar" back. Separators therefore have to be unified before the path is matched
    // with the declaration and the registry.
    std::string windows_form = game.full("mods/sub/deep.jar");
    windows_form.replace(windows_form.rfind('/'), 1, "\\");
    add(windows_form);
    add(game.full("config/pack.cfg"));
  }

  // The entries share one digest that matches none of the contents written above, so the download
  // list cannot tell an edited file from an untouched one; only the registry can.
  void add(std::string path) {
    mcl::BundleFile file;
    file.path = std::move(path);
    file.sha1 = sha1_of("what the pack ships now");
    download_list.push_back(std::move(file));
  }

  // ASSERT_TRUE returns from the enclosing function, so it needs a void function and could not
  // stand in the constructor. kept.jar gets the digest of what is on disk, the other three the
  // digest of an older text.
  void record_registry() const {
    mcl::ManagedState state;
    state.files["mods/kept.jar"] = sha1_of("v1 kept");
    state.files["mods/edited.jar"] = sha1_of("v1 edited");
    state.files["mods/sub/deep.jar"] = sha1_of("v1 deep");
    state.files["config/pack.cfg"] = sha1_of("v1 cfg");
    ASSERT_TRUE(mcl::save_managed_state(state, game.game_dir()));
  }

  // The receiver stays alive during the run and is drained only after the task has finished, so
  // the collected lines are complete. With a null logs pointer they are simply dropped.
  std::vector<std::string> backup(std::vector<std::string>* logs = nullptr) const {
    auto [sender, receiver] = core::make_channel<mcl::LauncherEvent>();
    const auto scope = game.scope(kDeclaration);
    auto saved = run(mcl::backup_changed_pack_files(scope, download_list, sender));
    if (logs) *logs = drain_logs(receiver);
    return saved;
  }
};

TEST(BackupChangedPackFiles, SavesOnlyExistingPackFilesThePlayerChanged) {
  enum class Registry { Recorded, Missing, Unreadable, WrongVersion };
  struct Case {
    const char* name;
    Registry registry;
    std::vector<std::string> saved;
  };
  // Without a usable record nothing can be shown unchanged, so the untouched file is saved as well.
  const std::vector<std::string> all = {"mods/kept.jar", "mods/edited.jar", "mods/unrecorded.jar",
                                        "mods/sub/deep.jar", "config/pack.cfg"};
  const std::vector<Case> cases = {
      {"recorded", Registry::Recorded, {"mods/edited.jar", "mods/unrecorded.jar", "mods/sub/deep.jar", "config/pack.cfg"}},
      {"missing registry", Registry::Missing, all},
      {"unreadable registry", Registry::Unreadable, all},
      {"registry of another version", Registry::WrongVersion, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh folder, because a backup left by one case would stop the next from
    // saving the same file.
    Fixture f;
    if (c.registry == Registry::Recorded) f.record_registry();
    if (c.registry == Registry::Unreadable) f.game.write(".corv-managed-state.json", "{\"version\":1,\"files\":");
    if (c.registry == Registry::WrongVersion) f.game.write(".corv-managed-state.json", "{\"version\":2,\"files\":{}}");

    std::vector<std::string> logs;
    EXPECT_EQ(f.backup(&logs), c.saved);

    // The paths form one line in total, not one per file. The recorded case ends in
    // "mods/edited.jar, mods/unrecorded.jar, mods/sub/deep.jar, config/pack.cfg".
    std::string joined;
    for (const auto& path : c.saved) joined += (joined.empty() ? "" : ", ") + path;
    EXPECT_EQ(logs, std::vector<std::string>{kLogPrefix + joined});

    for (const auto& path : c.saved) {
      EXPECT_EQ(f.game.read(".corv-managed-backup/" + path), f.game.read(path)) << path;
    }
    // Each of these is skipped for its own reason: no longer on disk, mixed and so the player's,
    // not declared, and a folder instead of a file.
    for (const char* untouched : {"mods/deleted.jar", "config/mixed.cfg", "mods/undeclared.jar", "mods/folder.jar"}) {
      EXPECT_FALSE(f.game.has(std::string(".corv-managed-backup/") + untouched)) << untouched;
    }
    if (c.registry == Registry::Recorded) {
      EXPECT_FALSE(f.game.has(".corv-managed-backup/mods/kept.jar"));
    }
    // The backup folder belongs in the game directory. One in the data folder would mean the wrong
    // base was used, for instance for libraries/outside.jar.
    EXPECT_FALSE(fs::exists(fs::path(f.game.root()) / ".corv-managed-backup"));
    // The player's files themselves are left for the download to replace.
    EXPECT_EQ(f.game.read("mods/edited.jar"), "player edit");
  }
}

TEST(BackupChangedPackFiles, NeverOverwritesAnEarlierBackup) {
  Fixture f;
  f.record_registry();
  ASSERT_EQ(f.backup().size(), 4u);

  // The download replaced the files; the player edits one of them again before the next pack update.
  f.game.write("mods/edited.jar", "second edit");
  std::vector<std::string> logs;
  // The four changed files already have a backup, so the result is empty even though edited.jar
  // changed again, and with nothing newly saved no log line is sent.
  EXPECT_EQ(f.backup(&logs), std::vector<std::string>{});
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(f.game.read(".corv-managed-backup/mods/edited.jar"), "player edit");
}

TEST(BackupChangedPackFiles, DoesNothingWithoutADeclaration) {
  Fixture f;
  auto [sender, receiver] = core::make_channel<mcl::LauncherEvent>();
  // Called without a declaration, scope() leaves pack_paths unset, so nothing counts as a pack
  // file although the listed files exist and no registry was recorded.
  const auto scope = f.game.scope();
  EXPECT_TRUE(run(mcl::backup_changed_pack_files(scope, f.download_list, sender)).empty());
  EXPECT_TRUE(drain_logs(receiver).empty());
  EXPECT_FALSE(f.game.has(".corv-managed-backup"));
}

TEST(BackupChangedPackFiles, ClosedChannelLosesTheLineButNotTheBackups) {
  Fixture f;
  f.record_registry();
  // Moving the receiver into the block below destroys it at the closing brace, so the channel has
  // lost its reader before the backup starts.
  auto [sender, receiver] = core::make_channel<mcl::LauncherEvent>();
  { auto gone = std::move(receiver); }
  const auto scope = f.game.scope(kDeclaration);
  EXPECT_EQ(run(mcl::backup_changed_pack_files(scope, f.download_list, sender)).size(), 4u);
  EXPECT_EQ(f.game.read(".corv-managed-backup/mods/edited.jar"), "player edit");
}

TEST(BackupManagedFile, CopiesOnlyARegularSourceToAFreeDestination) {
  GameFolder game;
  // This file is never created, so the link made below dangles. A copy that followed the link
  // would create it, and the exists check would show that.
  const std::string outside = (game.temp() / "elsewhere.txt").string();

  // A link already standing at the destination is an earlier backup: nothing is written through it.
  game.write("mods/a.jar", "a");
  game.mkdir(".corv-managed-backup/mods");
  fs::create_symlink(outside, game.at(".corv-managed-backup/mods/a.jar"));
  // A false result is a success that copied nothing; the refusals further down are errors and are
  // matched with FailsWith.
  EXPECT_EQ(mcl::backup_managed_file(game.game_dir(), "mods/a.jar"), false);
  EXPECT_FALSE(fs::exists(outside));

  // A folder or a missing source has nothing to save.
  game.mkdir("mods/dir.jar");
  EXPECT_EQ(mcl::backup_managed_file(game.game_dir(), "mods/dir.jar"), false);
  EXPECT_EQ(mcl::backup_managed_file(game.game_dir(), "mods/none.jar"), false);
  EXPECT_FALSE(game.has(".corv-managed-backup/mods/dir.jar"));

  // A link to a file is saved as the content it points to.
  GameFolder::write_file(game.temp() / "shared.jar", "shared content");
  fs::create_symlink(game.temp() / "shared.jar", game.at("mods/linked.jar"));
  EXPECT_EQ(mcl::backup_managed_file(game.game_dir(), "mods/linked.jar"), true);
  // The backup has to be a regular file, or a later change to shared.jar would change the saved
  // content too.
  EXPECT_FALSE(fs::is_symlink(game.at(".corv-managed-backup/mods/linked.jar")));
  EXPECT_EQ(game.read(".corv-managed-backup/mods/linked.jar"), "shared content");

  // Paths that would leave the game directory are refused.
  EXPECT_THAT(mcl::backup_managed_file(game.game_dir(), "../escape.jar"),
              testsupport::FailsWith(std::errc::invalid_argument));
  // Joining a folder and an absolute path with fs::path yields the absolute path alone, so without
  // a refusal the copy could work outside the game directory.
  EXPECT_THAT(mcl::backup_managed_file(game.game_dir(), "/etc/hostname"),
              testsupport::FailsWith(std::errc::invalid_argument));
}

TEST(BackupManagedFile, ReportsAFolderThatCannotBeCreated) {
  GameFolder game;
  game.write("mods/a.jar", "a");
  game.write(".corv-managed-backup", "a file where the folder belongs");
  // A plain file holds the backup folder's name, so mods/ cannot be created beneath it. That is an
  // error, not a false result, and the file in the way must not be removed.
  EXPECT_THAT(mcl::backup_managed_file(game.game_dir(), "mods/a.jar"), testsupport::FailsWith(std::errc::not_a_directory));
  EXPECT_EQ(game.read(".corv-managed-backup"), "a file where the folder belongs");
}

}  // namespace
