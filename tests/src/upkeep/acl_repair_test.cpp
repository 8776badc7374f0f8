// The instance folder repair: its scope, the heal marker, the take-over/reset/grant sequence through a fake
// layer, and the Linux layer for real as an unprivileged user (root ignores permission bits).

#include "src/upkeep/acl_repair.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/src/upkeep/upkeep_fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace app::upkeep {
namespace {

using namespace upkeep_testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records every call; the take-over answers "O" fails, "Y" succeeds; reset succeeds as configured; grant
// really gives the owner write access, as a working layer would.
class FakeAccess final : public platform::FolderAccess {
 public:
  std::optional<std::string> account_name() override { return account; }
  bool take_over(const fs::path& path, bool recursive, std::string_view answer) override {
    // The flag is spelled out as "tree" or "entry", so a recursive take-over of config with "O"
    // reads "take_over config tree O" and a test can tell it from one of a single entry.
    calls.push_back("take_over " + name(path) + (recursive ? " tree " : " entry ") + std::string(answer));
    return answer == "Y";
  }
  bool reset(const fs::path& path) override {
    calls.push_back("reset " + name(path));
    return reset_works;
  }
  bool grant(const fs::path& path, std::string_view who) override {
    calls.push_back("grant " + name(path) + " " + std::string(who));
    // The mode on disk really changes, 0500 becoming 0700, so a folder passed to grant is writable
    // afterwards whatever reset answered.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
    return !who.empty();
  }
  // Only the last path component is recorded, which keeps the temporary folder's changing path out
  // of the expected texts.
  static std::string name(const fs::path& p) { return p.filename().string(); }

  std::optional<std::string> account = "joueur";
  bool reset_works = true;
  std::vector<std::string> calls;
};

// The permission bits of the path itself: lstat does not follow a link, and the mask drops the
// file type. A path that cannot be read gives 0, so a missing file shows up as a wrong mode in the
// comparison.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Lays out Game/instances/survie for the repair and a separate App folder for the markers. Only
// the instance is created here: a test whose unprivileged child must write a marker has to make
// App reachable for it first, while an App that is still absent shows that no marker was written.
class RepairTest : public ::testing::Test {
 protected:
  RepairTest() {
    fs::create_directories(inst());
    // The unprivileged child must reach the folders.
    fs::permissions(dir.path(), fs::perms(0755));
  }
  fs::path game() const { return dir / "Game"; }
  fs::path inst() const { return game() / "instances" / "survie"; }
  fs::path app() const { return dir / "App"; }
  fs::path marker() const { return acl_heal_marker_path(app(), inst()); }

  // Runs the repair with the host's layer as "nobody": its log lines, then whether the marker was written.
  std::string repair_as_nobody() const {
    testsupport::LogCapture logs;  // before the child starts: it logs into its copy
    // The child works on a copy of the memory, so what it logs never reaches the parent's objects.
    // Everything the test wants to compare has to come back in the returned text.
    return as_nobody([&] {
      repair_instance_acl(inst(), app(), game());
      std::string text;
      for (const auto& m : logs.messages()) text += m + "\n";
      return text + (fs::exists(marker()) ? "marker" : "no marker");
    });
  }

  testsupport::TempDir dir;
};

TEST_F(RepairTest, OnlyFoldersStrictlyInsideInstances) {
  // Near misses of the allowed scope: the game folder, the instances folder with and without a
  // trailing slash, a sibling, a path that leaves instances again through "..", and an instances
  // folder under another root.
  const std::vector<fs::path> outside = {game(), game() / "instances", game() / "instances/", game() / "other/x",
                                         game() / "instances/../x", dir / "elsewhere/instances/x"};
  for (const auto& folder : outside) {
    // The folder exists before the call, so the refusal comes from where it lies and not from its
    // absence.
    fs::create_directories(folder);
    FakeAccess access;
    testsupport::LogCapture logs;
    repair_instance_acl(folder, app(), game(), access);
    EXPECT_THAT(logs.messages(), ElementsAre("[vexl] reparation ignoree (hors instances) : " + folder.string()));
    EXPECT_THAT(access.calls, IsEmpty());
  }
  // App was never created, so a refused folder leaves no marker either.
  EXPECT_FALSE(fs::exists(app()));
}

TEST_F(RepairTest, HealthyInstanceGetsItsMarkerOnceAndThenOnlyTheModsGrant) {
  fs::create_directories(inst() / "mods");
  fs::create_directories(inst() / "config");
  FakeAccess access;
  testsupport::LogCapture logs;
  repair_instance_acl(inst(), app(), game(), access);
  EXPECT_THAT(logs.messages(), IsEmpty());
  // The marker holds two lines: the instance path as it was given, then a UTC time with an
  // optional fraction.
  EXPECT_THAT(read(marker()), ::testing::MatchesRegex(inst().string() +
                                                       "\n[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(\\.[0-9]+)?\\+00:00"));
  // The marker is named after the SHA-1 of the path text, not of the resolved folder. This is why
  // the same folder written with a trailing slash gets a marker of its own further down.
  EXPECT_EQ(marker().filename().string(), sha1_hex(inst().string()));
  repair_instance_acl(inst(), app(), game(), access);
  // The list spans both repairs, so this is one mods grant for each. The config folder is writable
  // and causes no call.
  EXPECT_THAT(access.calls, ElementsAre("grant mods joueur", "grant mods joueur"));
  // Nothing at all for a missing instance folder; a differently written path is another folder.
  repair_instance_acl(game() / "instances/absent", app(), game(), access);
  repair_instance_acl(inst().string() + "/", app(), game(), access);
  // One marker for the plain path and one for the path with the slash; the absent instance would
  // have made a third.
  EXPECT_EQ(tree(app() / "cache/acl-heal").size(), 2u);
}

TEST_F(RepairTest, FormerMarkerMovesToTheHealMarker) {
  write(inst() / ".vexl-acl-healed", "");
  FakeAccess access;
  access.account = std::nullopt;  // no account: the mods grant is skipped
  // Without a mods folder the empty call list would prove nothing, since there would be nothing to
  // grant on.
  fs::create_directories(inst() / "mods");
  repair_instance_acl(inst(), app(), game(), access);
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_FALSE(fs::exists(inst() / ".vexl-acl-healed"));
  EXPECT_THAT(access.calls, IsEmpty());
}

// Three runs over one instance folder, where the order matters: the marker of a successful run
// stays on disk, so a failing run placed after it would also report "marker".
TEST_F(RepairTest, FakeLayerSequenceAndFailures) {
  fs::create_directories(inst() / "config");
  fs::create_directories(inst() / "saves");
  write(inst() / "config/a.txt", "a");
  fs::create_directories(app());
  give_to_nobody(inst());
  // The child has to write its marker under App but cannot create that folder itself, as the
  // parent folder is 0755 and not handed over in this test.
  give_to_nobody(app());
  testsupport::LogCapture logs;  // before the child starts: it logs into its copy
  const std::string config = (inst() / "config").string();

  const auto run = [&](bool reset_works, bool unlistable_entries) {
    // Set again for each run, because the fake grant of the run before has left config at 0700 and
    // the repair would find nothing to do.
    fs::permissions(inst() / "config", fs::perms(0500));
    return as_nobody([&] {
      // Read without search permission: the owner can still list the names in the folder, but
      // cannot stat, open or remove what they name.
      if (unlistable_entries) fs::permissions(inst(), fs::perms(0600));
      FakeAccess access;
      access.reset_works = reset_works;
      repair_instance_acl(inst(), app(), game(), access);
      // Search permission has to return before the child ends, or the next run's child could not
      // reach config.
      if (unlistable_entries) fs::permissions(inst(), fs::perms(0700));
      std::string out;
      // All calls come first and all log lines after them, so the expected texts do not show how
      // the two interleave.
      for (const auto& c : access.calls) out += c + "\n";
      for (const auto& m : logs.messages()) out += m + "\n";
      out += fs::exists(marker()) ? "marker" : "no marker";
      return out;
    });
  };
  // A failed reset does not stop the sequence, as grant is still called, but it makes the folder
  // count as failed even though the fake grant made it writable. The count is 1 because saves was
  // writable from the start.
  EXPECT_EQ(run(false, false), "take_over config tree O\ntake_over config tree Y\nreset config\ngrant config joueur\n"
                               "[vexl] ACL heal cible: 1 dossier(s) non-writable(s)\n[vexl] ACL heal echec sur " +
                                   config + "\n[vexl] ACL heal incomplet (reessai au prochain launch)\nno marker");
  // Entries whose own metadata cannot be read (the folder cannot be searched) and cannot be removed.
  const std::string listed = run(true, true);
  // Only parts of the text are compared: saves is just as unreadable as config here, and the order
  // in which a directory lists its entries is not specified.
  EXPECT_THAT(listed, ::testing::HasSubstr("take_over config entry O\ntake_over config entry Y\n"));
  EXPECT_THAT(listed, ::testing::HasSubstr("[vexl] entree cassee non retirable: " + config + "\n"));
  EXPECT_THAT(listed, ::testing::EndsWith("[vexl] ACL heal incomplet (reessai au prochain launch)\nno marker"));
  EXPECT_EQ(run(true, false), "take_over config tree O\ntake_over config tree Y\nreset config\ngrant config joueur\n"
                              "[vexl] ACL heal cible: 1 dossier(s) non-writable(s)\n[vexl] ACL heal complete\nmarker");
}

TEST_F(RepairTest, LinuxLayerRepairsOwnFoldersAndNeverFollowsLinks) {
  const fs::path outside = dir / "outside";
  fs::create_directories(outside / "deep");
  fs::create_directories(inst() / "config/sub");
  fs::create_directories(inst() / "mods");
  write(inst() / "config/sub/options.cfg", "x");
  // This link lies inside the tree that gets repaired, so the recursive walk does meet it.
  fs::create_directory_symlink(outside, inst() / "config/sub/escape");
  fs::create_directory_symlink(outside / "deep", inst() / "linked");  // a top-level link: not probed
  give_to_nobody(dir.path());
  // The link targets get the same read-only mode as the broken folders, so a repair that followed
  // a link would show as a changed mode.
  for (const auto& p : {outside, outside / "deep"}) fs::permissions(p, fs::perms(0500));
  fs::permissions(inst() / "config/sub/options.cfg", fs::perms(0400));
  fs::permissions(inst() / "config/sub", fs::perms(0500));
  fs::permissions(inst() / "config", fs::perms(0500));
  fs::permissions(inst() / "mods", fs::perms(0500));

  const std::string out = repair_as_nobody();
  // The count is 1 although mods was 0500 too. It still ends at 0700, through the grant that the
  // healthy instance also gets for its mods folder.
  EXPECT_EQ(out, "[vexl] ACL heal cible: 1 dossier(s) non-writable(s)\n[vexl] ACL heal complete\nmarker");
  EXPECT_EQ(mode_of(inst() / "config"), 0700u);
  EXPECT_EQ(mode_of(inst() / "config/sub"), 0700u);
  // The file only gains what it lacked, 0400 becoming 0600, and is not made executable as the
  // folders are.
  EXPECT_EQ(mode_of(inst() / "config/sub/options.cfg"), 0600u);
  EXPECT_EQ(mode_of(inst() / "mods"), 0700u);
  EXPECT_EQ(mode_of(outside), 0500u);
  EXPECT_EQ(mode_of(outside / "deep"), 0500u);
}

TEST_F(RepairTest, LinuxLayerCannotTakeOverAnotherUsersFolder) {
  fs::create_directories(inst() / "foreign");
  // This comes before foreign is given back to root; in the other order the hand-over would take
  // foreign along.
  give_to_nobody(inst());
  ::lchown((inst() / "foreign").c_str(), 0, 0);  // root's, and not writable by others
  // The child can enter and list the folder but not write to it, and only the owner or root may
  // change its mode, so the repair must fail.
  fs::permissions(inst() / "foreign", fs::perms(0755));
  const std::string out = repair_as_nobody();
  EXPECT_EQ(out, "[vexl] ACL heal cible: 1 dossier(s) non-writable(s)\n[vexl] ACL heal echec sur " +
                     (inst() / "foreign").string() + "\n[vexl] ACL heal incomplet (reessai au prochain launch)\nno marker");
  EXPECT_EQ(mode_of(inst() / "foreign"), 0755u);
}

TEST(RepairHelpers, ProbeAndSuffix) {
  testsupport::TempDir dir;
  EXPECT_TRUE(probe_writable(dir.path()));
  // The probe leaves nothing behind in the folder it tested.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // The target was just found writable, so the refusal below is due to the link itself.
  fs::create_directory_symlink(dir.path(), dir / "link");
  EXPECT_FALSE(probe_writable(dir / "link"));
  EXPECT_FALSE(probe_writable(dir / "missing"));
  // The argument counts bytes, each written as two hex digits: 4 gives 8 characters.
  EXPECT_THAT(random_suffix(4), ::testing::MatchesRegex("[0-9a-f]{8}"));
}

}  // namespace
}  // namespace app::upkeep
