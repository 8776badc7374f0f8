/*
 * Checks how files that are, or once were, part of a pack are settled against the registry kept in
 * .corv-managed-state.json. A test fills a game folder with player files, usually adds a registry,
 * and passes a scope, a verify flag and the delivered assets to reconcile(), which returns the
 * report together with the log lines built from it. The assertions then look at those lines, at
 * the files left on disk and at the registry read back. Hashes come from sha1_of over short texts,
 * so equal text on disk and in the asset stands for an intact file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "tests/mc-launcher/packfiles/game_folder.hpp"

namespace {

using mcl::ManagedFilesReport;
using mcl::ManagedState;
using testsupport::packfiles::Declaration;
using testsupport::packfiles::drain_logs;
using testsupport::packfiles::GameFolder;
using testsupport::packfiles::run;
using testsupport::packfiles::sha1_of;
namespace fs = std::filesystem;

// The tests compare whole log lines, so a change to the launcher's wording has to be repeated in
// these prefixes. The paths follow, joined with ", ".
const std::string kRemoved = "Fichiers retires du pack supprimes : ";
const std::string kKept = "Fichiers retires du pack mais modifies localement, conserves : ";
const std::string kMixed =
    "Fichiers mixtes conserves malgre une version differente du pack (a ajuster par le joueur si necessaire) : ";
// Unlike the three prefixes above, this is a complete line with no path list after it.
const std::string kUnreadable = "Registre des fichiers geres illisible : aucun retrait, registre reconstruit";

struct Outcome {
  ManagedFilesReport report;
  std::vector<std::string> lines;
};

// The report is turned into events only after the reconciliation has returned, so the lines depend
// on the report alone. The channel is new for each call, which keeps the lines of two runs apart.
Outcome reconcile(const mcl::PackScope& scope, bool verify, const std::vector<mcl::BundleFile>& assets) {
  auto [sender, receiver] = core::make_channel<mcl::LauncherEvent>();
  Outcome out;
  out.report = run(mcl::reconcile_managed_files(scope, verify, assets));
  mcl::send_managed_files_report(sender, out.report);
  out.lines = drain_logs(receiver);
  return out;
}

// When no state can be loaded the result is an empty set, the same as for a registry without
// entries. A test that must tell the two apart has to call load_managed_state itself.
std::set<std::string> recorded_paths(const GameFolder& game) {
  std::set<std::string> paths;
  if (auto state = mcl::load_managed_state(game.game_dir())) {
    for (const auto& [path, sha1] : state->files) paths.insert(path);
  }
  return paths;
}

// Files that once were pack files and how the player left them. The pack now declares only mods/still.jar
// as "pack" and mods/now-mixed.jar as "mixed", and still delivers mods/delivered.jar without declaring it.
struct DepartedFixture {
  GameFolder game;
  std::vector<mcl::BundleFile> assets;
  mcl::PackScope scope;

  DepartedFixture() {
    const Declaration declaration{{"mods/still.jar"}, {"mods/now-mixed.jar"}};
    // The second argument lists names that belong to the player. mods/ignored.jar is recorded and
    // unchanged below, so without this entry it would look like an untouched departed file.
    scope = game.scope(declaration, {"mods/ignored.jar"});
    // mods/now-mixed.jar is left out of the assets, so there is no pack hash to compare it with.
    assets = {game.asset("mods/still.jar", sha1_of("still")), game.asset("mods/delivered.jar", sha1_of("delivered"))};

    ManagedState old;
    // Records the hash of one text and writes another to disk: equal texts make an untouched file,
    // different ones a file the player changed. A null disk records the entry without creating the
    // file.
    auto keep = [&](const std::string& relative, const std::string& recorded_content, const char* disk) {
      old.files[relative] = sha1_of(recorded_content);
      if (disk) game.write(relative, disk);
    };
    keep("mods/a.jar", "a", "a");                      // untouched: deleted
    keep("mods/sub/b.jar", "b", "b");                  // untouched: deleted, mods/sub emptied
    keep("extras/one.jar", "one", "one");              // untouched: deleted, extras stays (first level)
    keep("mods/edited.jar", "original", "changed");    // changed: kept and reported
    keep("mods/deleted.jar", "gone", nullptr);         // already gone: forgotten silently
    keep("mods/now-mixed.jar", "mixed", "mixed");      // now mixed: forgotten, file stays
    keep("mods/delivered.jar", "delivered", "delivered");  // still delivered: forgotten, file stays
    keep("mods/ignored.jar", "ignored", "ignored");    // personal (ignored name): forgotten, file stays
    keep("saves/world/level.dat", "level", "level");   // personal: forgotten, file stays
    keep("mods/still.jar", "still", "still");          // still a pack file
    keep("../outside.txt", "outside", nullptr);        // not a path of the game directory
    // A directory stands at the recorded path. keep() writes regular files, so this entry is set
    // up by hand.
    old.files["mods/unreadable.jar"] = sha1_of("u");
    game.mkdir("mods/unreadable.jar");                 // there, but cannot be hashed: kept and reported
    // This is what ../outside.txt reaches from a folder below instances. Its content matches the
    // recorded hash, so a reconciliation that followed the entry would take it for an untouched
    // file and delete it.
    GameFolder::write_file(fs::path(game.root()) / "instances/outside.txt", "outside");
    // A fatal ASSERT returns from the function and cannot be used in a constructor, hence EXPECT.
    EXPECT_TRUE(mcl::save_managed_state(old, game.game_dir()));
  }
};

TEST(ReconcileManagedFiles, SettlesFilesThatLeftThePack) {
  struct Case {
    bool verify;
    std::vector<std::string> lines;
    std::set<std::string> registry_after;
    std::vector<std::string> gone;
  };
  // The fixture records twelve paths. With verification only mods/still.jar remains; without it
  // four are dropped (now-mixed, delivered, ignored and the saves file), which leaves eight.
  const std::vector<Case> cases = {
      {true,
       {kRemoved + "extras/one.jar, mods/a.jar, mods/sub/b.jar", kKept + "mods/edited.jar, mods/unreadable.jar"},
       {"mods/still.jar"},
       {"mods/a.jar", "mods/sub/b.jar", "mods/sub", "extras/one.jar"}},
      // Without verification nothing is deleted and departed entries wait for a run that has it; only the
      // entries that no longer concern the registry are forgotten.
      {false,
       {},
       {"../outside.txt", "extras/one.jar", "mods/a.jar", "mods/deleted.jar", "mods/edited.jar", "mods/still.jar",
        "mods/sub/b.jar", "mods/unreadable.jar"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verify ? "verify" : "no verify");
    // Built anew for each case, because a reconciliation changes both the disk and the registry.
    DepartedFixture f;
    const auto out = reconcile(f.scope, c.verify, f.assets);
    EXPECT_EQ(out.lines, c.lines);
    EXPECT_FALSE(out.report.registry_unreadable);
    EXPECT_EQ(recorded_paths(f.game), c.registry_after);

    for (const auto& path : c.gone) EXPECT_FALSE(f.game.has(path)) << path;
    // These must survive both cases. extras loses its single file under verification yet stays,
    // while mods/sub, one level deeper, is removed.
    for (const char* stays : {"mods/edited.jar", "mods/now-mixed.jar", "mods/delivered.jar", "mods/ignored.jar",
                              "saves/world/level.dat", "mods/still.jar", "mods/unreadable.jar", "mods", "extras"}) {
      EXPECT_TRUE(f.game.has(stays)) << stays;
    }
    EXPECT_EQ(f.game.read("mods/edited.jar"), "changed");
    EXPECT_EQ(GameFolder::read_file(fs::path(f.game.root()) / "instances/outside.txt"), "outside");
    if (!c.verify) {
      EXPECT_EQ(f.game.read("mods/a.jar"), "a");
      EXPECT_EQ(f.game.read("mods/sub/b.jar"), "b");
    }
  }
}

// The first run drops mods/edited.jar from the registry as it reports it, so the second has no
// entry left to judge. The ASSERT on the first run shows that there was something to report at
// all.
TEST(ReconcileManagedFiles, AChangedFileIsReportedOnceThenForgotten) {
  DepartedFixture f;
  ASSERT_FALSE(reconcile(f.scope, true, f.assets).lines.empty());
  const auto second = reconcile(f.scope, true, f.assets);
  EXPECT_EQ(second.report, ManagedFilesReport{});
  EXPECT_TRUE(second.lines.empty());
  EXPECT_EQ(f.game.read("mods/edited.jar"), "changed");
}

TEST(ReconcileManagedFiles, RecordsIntactPackFilesAndReportsDifferingMixedFiles) {
  GameFolder game;
  std::string upper = sha1_of("upper");
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF. The result is the right digest in upper case, which the expectations below treat as
  // a different one.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  std::string upper_mixed = sha1_of("m4");
  std::transform(upper_mixed.begin(), upper_mixed.end(), upper_mixed.begin(),
                 [](unsigned char ch) { return std::toupper(ch); });

  // Of the pack files only ok.jar ends up recorded: bad.jar differs, upper.jar has an upper-case
  // digest, absent.jar is not on disk and unlisted.jar has a CFILE asset. Of the mixed files m1
  // differs and m4 has an upper-case digest, so both are reported; m2 matches and m3 is missing,
  // so both stay silent.
  const Declaration declaration{
      {"mods/ok.jar", "mods/bad.jar", "mods/upper.jar", "mods/absent.jar", "mods/unlisted.jar"},
      {"config/m1.cfg", "config/m2.cfg", "config/m3.cfg", "config/m4.cfg"}};
  game.write("mods/ok.jar", "ok");
  game.write("mods/bad.jar", "player bad");
  game.write("mods/upper.jar", "upper");
  game.write("mods/unlisted.jar", "unlisted");
  game.write("config/m1.cfg", "player m1");
  game.write("config/m2.cfg", "m2");
  game.write("config/m4.cfg", "m4");
  // The content and digest match, so the label is what sets this asset apart from the recorded
  // ok.jar.
  mcl::BundleFile inline_entry = game.asset("mods/unlisted.jar", sha1_of("unlisted"));
  inline_entry.label = "CFILE";
  const std::vector<mcl::BundleFile> assets = {
      game.asset("mods/ok.jar", sha1_of("ok")),         game.asset("mods/bad.jar", sha1_of("pack bad")),
      game.asset("mods/upper.jar", upper),              game.asset("mods/absent.jar", sha1_of("absent")),
      game.asset("config/m1.cfg", sha1_of("pack m1")),  game.asset("config/m2.cfg", sha1_of("m2")),
      game.asset("config/m3.cfg", sha1_of("m3")),       game.asset("config/m4.cfg", upper_mixed),
      inline_entry,
  };

  const auto out = reconcile(game.scope(declaration), true, assets);
  EXPECT_EQ(out.lines, std::vector<std::string>{kMixed + "config/m1.cfg, config/m4.cfg"});
  const auto state = mcl::load_managed_state(game.game_dir());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->files, (std::map<std::string, std::string>{{"mods/ok.jar", sha1_of("ok")}}));
  EXPECT_EQ(game.read("mods/bad.jar"), "player bad");
}

// The three runs share one folder and build on each other: no registry, then one that is up to
// date, then one that needs a new entry.
TEST(ReconcileManagedFiles, WritesTheRegistryOnlyWhenItChanged) {
  GameFolder game;
  const Declaration declaration{{"mods/ok.jar", "mods/bad.jar"}, {}};
  game.write("mods/ok.jar", "ok");
  game.write("mods/bad.jar", "player");
  const std::vector<mcl::BundleFile> bad_only = {game.asset("mods/bad.jar", sha1_of("pack"))};
  const std::vector<mcl::BundleFile> both = {game.asset("mods/ok.jar", sha1_of("ok")),
                                             game.asset("mods/bad.jar", sha1_of("pack"))};

  // Nothing recorded: a missing registry is not created.
  EXPECT_EQ(reconcile(game.scope(declaration), true, bad_only).report, ManagedFilesReport{});
  EXPECT_FALSE(game.has(".corv-managed-state.json"));

  // Up to date already (written here in a compact form the launcher never writes): left as it is.
  const std::string compact = "{\"version\":1,\"files\":{\"mods/ok.jar\":\"" + sha1_of("ok") + "\"}}";
  game.write(".corv-managed-state.json", compact);
  EXPECT_TRUE(reconcile(game.scope(declaration), true, both).lines.empty());
  // The parsed content would be equal after a rewrite too; only the exact text shows that no write
  // took place.
  EXPECT_EQ(game.read(".corv-managed-state.json"), compact);

  // Once the player repairs the other file it is recorded and the registry rewritten.
  game.write("mods/bad.jar", "pack");
  reconcile(game.scope(declaration), true, both);
  ManagedState expected;
  expected.files = {{"mods/ok.jar", sha1_of("ok")}, {"mods/bad.jar", sha1_of("pack")}};
  EXPECT_EQ(game.read(".corv-managed-state.json"), mcl::serialize_managed_state(expected));
}

TEST(ReconcileManagedFiles, AnUnreadableRegistryDeletesNothingAndIsRebuilt) {
  // One registry is cut off, the other is well-formed but has version 2. The second holds the
  // correct hash of mods/old.jar, so acting on it would delete the file. The explicit std::string
  // gives both elements the one type a braced list needs.
  for (const std::string& broken : {std::string("{\"version\":1,\"files\":{"),
                                    "{\"version\":2,\"files\":{\"mods/old.jar\":\"" + sha1_of("old") + "\"}}"}) {
    SCOPED_TRACE(broken);
    GameFolder game;
    game.write("mods/old.jar", "old");
    game.write("mods/pack.jar", "pack");
    game.write(".corv-managed-state.json", broken);
    const Declaration declaration{{"mods/pack.jar"}, {}};

    const auto out = reconcile(game.scope(declaration), true, {game.asset("mods/pack.jar", sha1_of("pack"))});
    EXPECT_TRUE(out.report.registry_unreadable);
    EXPECT_EQ(out.lines, std::vector<std::string>{kUnreadable});
    EXPECT_EQ(game.read("mods/old.jar"), "old");
    // The rebuilt registry holds just what this run found intact. mods/old.jar is not carried
    // over, so later runs have no entry for it.
    ManagedState rebuilt;
    rebuilt.files["mods/pack.jar"] = sha1_of("pack");
    EXPECT_EQ(game.read(".corv-managed-state.json"), mcl::serialize_managed_state(rebuilt));

    // Even with nothing to record, an unreadable registry is replaced by a readable one.
    game.write(".corv-managed-state.json", broken);
    // mods/pack.jar is declared and on disk, but without an asset there is no hash to check it
    // against. The result is an empty registry, which is written here although a missing one would
    // not be created.
    reconcile(game.scope(declaration), true, {});
    // An empty optional is unequal to any state, so this also proves that the new registry loads.
    EXPECT_EQ(mcl::load_managed_state(game.game_dir()), ManagedState{});
  }
}

// The trailing junk makes the registry malformed, so reading it would set registry_unreadable and
// rebuild it. An empty report and junk still in place show that neither happened.
TEST(ReconcileManagedFiles, WithoutADeclarationTheRegistryIsLeftAlone) {
  GameFolder game;
  game.write("mods/a.jar", "a");
  game.write(".corv-managed-state.json", "{\"version\":1,\"files\":{\"mods/a.jar\":\"" + sha1_of("a") + "\"}} junk");
  const auto out = reconcile(game.scope(), true, {game.asset("mods/a.jar", sha1_of("a"))});
  EXPECT_EQ(out.report, ManagedFilesReport{});
  EXPECT_TRUE(out.lines.empty());
  EXPECT_TRUE(game.has("mods/a.jar"));
  EXPECT_TRUE(game.read(".corv-managed-state.json").ends_with(" junk"));
}

TEST(ReconcileManagedFiles, WorksOnTheDataFolderWhenThereIsNoInstance) {
  GameFolder game(std::nullopt);
  const Declaration declaration{{"mods/new.jar"}, {}};
  game.write("mods/new.jar", "new");
  game.write("mods/old.jar", "old");
  ManagedState old;
  old.files["mods/old.jar"] = sha1_of("old");
  ASSERT_TRUE(mcl::save_managed_state(old, game.game_dir()));

  // The data folder given in Windows form with a trailing separator names the same game directory.
  std::string data_dir = game.root() + "/";
  std::replace(data_dir.begin(), data_dir.end(), '/', '\\');
  // The policy is assembled by hand because the scope has to be made from this spelling of the
  // folder and not through game.scope().
  mcl::PathPolicy policy = mcl::new_path_policy({});
  policy.pack_paths = declaration.pack;
  policy.mixed_paths = declaration.mixed;
  const auto scope = mcl::new_pack_scope(data_dir, std::nullopt, policy);
  ASSERT_EQ(scope.game_dir, game.root());

  const auto out = reconcile(scope, true, {game.asset("mods/new.jar", sha1_of("new"))});
  EXPECT_EQ(out.lines, std::vector<std::string>{kRemoved + "mods/old.jar"});
  // One run does both halves: the departed file loses its entry and the new pack file gains one.
  EXPECT_EQ(recorded_paths(game), std::set<std::string>{"mods/new.jar"});
}

}  // namespace
