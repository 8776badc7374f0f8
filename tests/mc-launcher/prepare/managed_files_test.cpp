// The pack-managed files inside whole preparation runs against the loopback mirror: the backup before the
// download, the purge after the loader and the managed-files registry after the purge.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/mc-launcher/prepare/prepare_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace mcl::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::McMirror;

// Steps (start, "<label>:<status>" at the end) and log lines ("log: <line>") in the order they were sent.
std::vector<std::string> timeline(const Recorded& recorded) {
  std::vector<std::string> out;
  // End records are named through the label their start left under the same id. An end without a
  // start would appear as ":ok" with no label, since operator[] inserts an empty string.
  std::map<std::string, std::string> labels;
  for (const auto& event : recorded.events) {
    if (const auto* step = event.get_if<ProgressStep>()) {
      if (step->phase == "start") {
        labels[step->id] = step->label;
        out.push_back(step->label);
      } else {
        out.push_back(labels[step->id] + ":" + step->status.value_or("?"));
      }
    } else if (const auto* log = event.get_if<LauncherEvent::Log>()) {
      out.push_back("log: " + log->line);
    }
  }
  return out;
}

// A missing item gives -1 and so counts as earlier than everything. A test that expects an item to
// come first therefore also needs proof that the item is there.
std::ptrdiff_t position_of(const std::vector<std::string>& items, const std::string& item) {
  const auto it = std::find(items.begin(), items.end(), item);
  return it == items.end() ? -1 : it - items.begin();
}

// Every regular file below `root`, relative path -> content. The verify cache is only listed: a run rewrites it
// with what that run trusted (a mixed file the first run downloaded is the player's afterwards).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders are skipped, so two snapshots can be equal although an empty folder came or went.
    if (!entry.is_regular_file()) continue;
    const bool cache = entry.path().filename() == ".kitvault-verify-cache.json";
    out[fs::relative(entry.path(), root).generic_string()] = cache ? std::string() : read_all(entry.path());
  }
  return out;
}

// Holds one mirror, one data folder and the options that join them. prepare() reads options and
// settings at the time of the call, so a test changes them between runs to play a new pack state.
// game() and registry() resolve below dir; tests that point options.root_dir at another folder
// build their own paths.
class ManagedFilesPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mirror has to run before settings and options are derived from it. A fatal failure in
    // SetUp keeps the test body from running.
    ASSERT_TRUE(mirror.start());
    settings = mirror_settings(mirror);
    options = mirror_options(mirror, dir.path());
  }

  std::expected<PreparedInstance, LauncherError> prepare(Recorded& recorded) {
    return env.prepare(options, settings, recorded);
  }

  // A path of the game directory (the instance folder, or the data folder without an instance).
  fs::path game(const std::string& relative) const {
    return options.instance_name ? dir.path() / "instances" / *options.instance_name / relative : dir.path() / relative;
  }

  // The registry the preparation keeps in the game directory: relative path -> recorded SHA-1.
  std::map<std::string, std::string> registry() const {
    const fs::path file = game(".corv-managed-state.json");
    // A missing registry reads as an empty map, the same as one without entries. A file that does
    // not parse, or has no "files" key, throws and fails the test.
    if (!fs::exists(file)) return {};
    const Json doc = Json::parse(read_all(file));
    return doc.at("files").get<std::map<std::string, std::string>>();
  }

  // The mirror's custom asset at `relative` (relative to the instance folder).
  McMirror::InstanceFile custom(const std::string& relative) const {
    for (const auto& f : mirror.custom_asset_files()) {
      if (f.path == relative) return f;
    }
    // ADD_FAILURE marks the test as failed but lets it go on, so the caller continues with an
    // empty entry.
    ADD_FAILURE() << "no custom asset " << relative;
    return {};
  }

  // Members are destroyed in reverse order, so env goes first, then the folder, and the mirror
  // last.
  McMirror mirror;
  testsupport::TempDir dir;
  PrepareEnv env;
  PrepareSettings settings;
  LaunchOptions options;
};

// Runs the preparation twice on one folder, with the player's edit in between. The pack still
// declares and delivers the jar, so the second run restores the pack's copy, and the edit survives
// solely in the backup folder.
TEST_F(ManagedFilesPipeline, PackFileThePlayerChangedIsBackedUpBeforeThePackReplacesIt) {
  options.managed_files = ManagedFiles{.pack = {"mods/extra.jar"}, .mixed = {}};
  const auto jar = custom("mods/extra.jar");

  Recorded first;
  ASSERT_TRUE(prepare(first));
  // Found as the pack delivered it: recorded, and nothing to save.
  EXPECT_EQ(registry(), (std::map<std::string, std::string>{{"mods/extra.jar", jar.sha1}}));
  EXPECT_THAT(first.logs(), IsEmpty());
  EXPECT_FALSE(fs::exists(game(".corv-managed-backup")));

  write_all(game("mods/extra.jar"), "the player's own build");
  Recorded second;
  ASSERT_TRUE(prepare(second));

  EXPECT_EQ(read_all(game(".corv-managed-backup/mods/extra.jar")), "the player's own build");
  EXPECT_EQ(read_all(game("mods/extra.jar")), mirror.body(jar.url_path));
  // Just the edited jar is fetched again; everything else from the first run still stands.
  EXPECT_EQ(second.end_of("Vérification bundle")->detail, (Json{{"toDownload", 1}}));
  const std::string saved = "log: Fichiers geres par le pack sauvegardes avant mise a jour (.corv-managed-backup) : "
                            "mods/extra.jar";
  const auto events = timeline(second);
  // timeline() puts "log: " in front of a line and logs() does not, so the five characters are cut
  // off. This match also proves that the line exists, which the comparison with the download below
  // relies on.
  EXPECT_THAT(second.logs(), ElementsAre(saved.substr(5)));
  EXPECT_GT(position_of(events, saved), position_of(events, "Vérification bundle:ok"));
  // The download overwrites the jar, so a backup made after its start could already hold the
  // pack's content.
  EXPECT_LT(position_of(events, saved), position_of(events, "Téléchargement"));
}

TEST_F(ManagedFilesPipeline, FilesThatLeftThePackAreDeletedWhenUntouchedAndKeptWhenChanged) {
  // "config" and "resourcepacks" are never purged: what happens to these files is the registry's decision.
  for (const bool verify : {true, false}) {
    SCOPED_TRACE(verify ? "with the purge flag" : "without the purge flag");
    // Both the folder and the mirror are new in each pass, because the pass withdraws assets from
    // the mirror and leaves files behind.
    testsupport::TempDir fresh;
    options.root_dir = fresh.path().string();
    McMirror pack;
    ASSERT_TRUE(pack.start());
    settings = mirror_settings(pack);
    // options was built from the fixture's mirror, so its custom asset URL has to be moved to the
    // new one separately from the settings.
    options.custom_assets_url = pack.custom_assets_url();
    options.verify_files = verify;
    options.managed_files =
        ManagedFiles{.pack = {"config/pack.json", "mods/extra.jar", "resourcepacks/pack.zip"}, .mixed = {}};
    const fs::path game_dir = fresh.path() / "instances/Survie";

    Recorded first;
    ASSERT_TRUE(prepare(first));
    std::map<std::string, std::string> recorded_first;
    // All custom assets of the mirror are expected in the registry. One added to the mirror would
    // have to be declared in the pack list above as well.
    for (const auto& f : pack.custom_asset_files()) recorded_first[f.path] = f.sha1;
    const Json doc = Json::parse(read_all(game_dir / ".corv-managed-state.json"));
    using Registry = std::map<std::string, std::string>;
    EXPECT_EQ(doc.at("files").get<Registry>(), recorded_first);

    // The pack drops two files; the player had changed one of them.
    write_all(game_dir / "resourcepacks/pack.zip", "the player's edit");
    ASSERT_TRUE(pack.withdraw_custom_asset("config/pack.json"));
    ASSERT_TRUE(pack.withdraw_custom_asset("resourcepacks/pack.zip"));
    // The declaration shrinks together with the mirror's list, so in the second run neither names
    // the two files.
    options.managed_files = ManagedFiles{.pack = {"mods/extra.jar"}, .mixed = {}};

    Recorded second;
    ASSERT_TRUE(prepare(second));
    EXPECT_EQ(read_all(game_dir / "resourcepacks/pack.zip"), "the player's edit");
    EXPECT_TRUE(fs::exists(game_dir / "mods/extra.jar"));
    const auto after = Json::parse(read_all(game_dir / ".corv-managed-state.json")).at("files").get<Registry>();
    if (verify) {
      EXPECT_FALSE(fs::exists(game_dir / "config/pack.json"));
      EXPECT_THAT(second.logs(),
                  ElementsAre("Fichiers retires du pack supprimes : config/pack.json",
                              "Fichiers retires du pack mais modifies localement, conserves : resourcepacks/pack.zip"));
      // The registry comes after the purge.
      const auto events = timeline(second);
      EXPECT_GT(position_of(events, "log: Fichiers retires du pack supprimes : config/pack.json"),
                position_of(events, "Purge fichiers:ok"));
      // Both departed entries are gone: config/pack.json because it was deleted,
      // resourcepacks/pack.zip because it was reported and is the player's from now on.
      EXPECT_EQ(after, (Registry{{"mods/extra.jar", recorded_first["mods/extra.jar"]}}));
    } else {
      // Nothing is deleted without the purge flag; the entries stay for a later run that has it.
      EXPECT_TRUE(fs::exists(game_dir / "config/pack.json"));
      EXPECT_THAT(second.logs(), IsEmpty());
      EXPECT_FALSE(second.has_step("Purge fichiers"));
      // The entry of resourcepacks/pack.zip keeps the pack's old hash although the file has
      // changed. A later run with the flag needs that hash to notice the edit.
      EXPECT_EQ(after, recorded_first);
    }
  }
}

TEST_F(ManagedFilesPipeline, PurgeDeletesStrayFilesOfPackFoldersAndLeavesThePlayersOwn) {
  struct Case {
    std::string name;
    std::optional<std::string> instance;
    std::vector<std::string> stray;    // game-directory paths the purge must delete
    std::vector<std::string> kept;     // game-directory paths it must leave
    std::vector<std::string> outside;  // data-folder paths outside the game directory: never looked at
  };
  // libraries/com/example/old/old-1.0.jar changes sides between the cases. With an instance it
  // lies outside the game directory and stays; without one the data folder is the game directory
  // and the file is a stray.
  const std::vector<Case> cases = {
      {"instance folder",
       "Survie",
       {"mods/stray.jar", "mods/old/sub/gone.jar"},
       {"mods/mine.jar", "mods/optional.jar", "config/user.json", "saves/world/level.dat", "notes.txt"},
       {"mods/stray.jar", "libraries/com/example/old/old-1.0.jar"}},
      {"data folder as game directory",
       std::nullopt,
       {"mods/stray.jar", "mods/old/sub/gone.jar", "libraries/com/example/old/old-1.0.jar"},
       {"mods/mine.jar", "mods/optional.jar", "config/user.json", "saves/world/level.dat", "notes.txt",
        "loader/fabric/libraries/x.jar", "runtime/extra/file.txt"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir fresh;
    options.root_dir = fresh.path().string();
    options.instance_name = c.instance;
    options.verify_files = true;
    // mods/mine.jar is kept by this name and mods/optional.jar by its mixed entry below. The other
    // kept paths have no entry of their own and must survive all the same.
    options.ignored_names = {"mods/mine.jar"};
    options.managed_files = ManagedFiles{.pack = {"mods/extra.jar"}, .mixed = {"mods/optional.jar"}};
    const fs::path game_dir = c.instance ? fresh.path() / "instances" / *c.instance : fresh.path();

    Recorded first;
    ASSERT_TRUE(prepare(first));
    // The files are planted after the first run, which purges too, so it is the second run's purge
    // that meets them.
    for (const auto& path : c.stray) write_all(game_dir / path, "stray");
    for (const auto& path : c.kept) write_all(game_dir / path, "the player's");
    for (const auto& path : c.outside) write_all(fresh.path() / path, "elsewhere");

    Recorded second;
    ASSERT_TRUE(prepare(second));
    EXPECT_EQ(second.end_of("Purge fichiers")->status, "ok");
    for (const auto& path : c.stray) EXPECT_FALSE(fs::exists(game_dir / path)) << path;
    // mods/old held nothing but sub/gone.jar, so removing that file empties two levels.
    EXPECT_FALSE(fs::exists(game_dir / "mods/old")) << "emptied folders go too";
    for (const auto& path : c.kept) EXPECT_EQ(read_all(game_dir / path), "the player's") << path;
    for (const auto& path : c.outside) EXPECT_EQ(read_all(fresh.path() / path), "elsewhere") << path;
    EXPECT_TRUE(fs::exists(game_dir / "mods/extra.jar"));
  }
}

// Compares the whole data folder before and after a second run, for both folder layouts. Any file
// deleted, changed or added by that run makes the test fail.
TEST_F(ManagedFilesPipeline, ASecondRunOfAHealthyInstanceDeletesNothing) {
  const std::vector<std::optional<std::string>> instances = {"Survie", std::nullopt};
  for (const auto& instance : instances) {
    SCOPED_TRACE(instance ? "instance folder" : "data folder as game directory");
    testsupport::TempDir fresh;
    options.root_dir = fresh.path().string() + "/";  // a trailing '/' changes nothing
    options.instance_name = instance;
    options.verify_files = true;
    options.managed_files = ManagedFiles{.pack = {"mods/extra.jar"}, .mixed = {"config/pack.json"}};

    Recorded first;
    ASSERT_TRUE(prepare(first));
    std::vector<McMirror::InstanceFile> delivered = mirror.library_files();
    // Given the instance, custom_asset_files returns paths that start at the data folder, like the
    // other lists. The call without an argument in custom() returns them relative to the instance
    // folder.
    for (auto list : {mirror.custom_asset_files(instance), mirror.asset_files(), mirror.runtime_files()}) {
      delivered.insert(delivered.end(), list.begin(), list.end());
    }
    for (const auto& f : delivered) {
      EXPECT_EQ(read_all(fresh.path() / f.path), mirror.body(f.url_path)) << "after the first run: " << f.path;
    }
    const auto before = snapshot(fresh.path());
    // Both passes share the fixture's mirror, so its counter keeps growing and only the difference
    // across the second run has a meaning.
    const std::size_t requests = mirror.file_requests();

    Recorded second;
    ASSERT_TRUE(prepare(second));
    EXPECT_EQ(second.end_of("Vérification bundle")->detail, (Json{{"toDownload", 0}}));
    EXPECT_EQ(second.end_of("Purge fichiers")->status, "ok");
    EXPECT_THAT(second.logs(), IsEmpty());
    EXPECT_EQ(mirror.file_requests(), requests);
    const auto after = snapshot(fresh.path());
    for (const auto& [path, content] : before) {
      const auto it = after.find(path);
      if (it == after.end()) {
        ADD_FAILURE() << "deleted by the second run: " << path;
      } else {
        // EXPECT_TRUE on the comparison keeps whole file bodies out of the failure message, which
        // EXPECT_EQ would print.
        EXPECT_TRUE(it->second == content) << "changed by the second run: " << path;
      }
    }
    // The loop finds deleted and changed files; equal counts then rule out added ones.
    EXPECT_EQ(after.size(), before.size());
  }
}

}  // namespace
}  // namespace mcl::testing
