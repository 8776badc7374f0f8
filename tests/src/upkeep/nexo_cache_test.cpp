// The server pack's cache folder, its managed entry, parking and putting back the archive, and the markers
// that tell the launcher's pack folders from the player's.

#include "src/upkeep/nexo_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/src/upkeep/upkeep_fixtures.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace app::upkeep {
namespace {

using namespace upkeep_testing;
using testsupport::FailsWith;
using testsupport::Succeeded;
using ::testing::IsEmpty;

// Builds an entry that find_managed_nexo_pack accepts for this id, then lets `changes` overwrite
// members by key. Passing {{"forced", false}} leaves the name, managed_by and sha1 valid, so a
// refusal comes from that one member.
Json managed(std::string id, Json changes = Json::object()) {
  Json entry = {{"name", "nexo-" + id + ".zip"}, {"managed_by", "nexo"}, {"forced", true}, {"sha1", std::string(40, 'a')}};
  entry.update(changes);
  return entry;
}

TEST(ManagedEntry, OnlyTheFirstExactMatchForAnAcceptedId) {
  const Json second = managed("abc", {{"sha1", "second"}});
  // The near misses stand before the match: no object, forced false, another managed_by, forced as
  // text, another id. Getting "second" shows that they are passed over and that the search stops
  // at the first match, since the last entry would give forty 'a'.
  const Json list = Json::array({"text", managed("abc", {{"forced", false}}), managed("abc", {{"managed_by", "x"}}),
                                 managed("abc", {{"forced", "true"}}), managed("abd"), second, managed("abc")});
  EXPECT_EQ(find_managed_nexo_pack("abc", list), ManagedNexoPack{"second"});
  EXPECT_EQ(find_managed_nexo_pack("abc", Json::object({{"0", managed("abc")}})), std::nullopt);
  // Each id is tried against an entry named after that same id, so the refusal comes from the id
  // check: a dot, a space, 81 characters, an empty id, a letter outside ASCII.
  for (const std::string& id : std::vector<std::string>{"a.c", "a c", std::string(81, 'a'), "", "é"}) {
    EXPECT_EQ(find_managed_nexo_pack(id, Json::array({managed(id)})), std::nullopt) << id;
  }
  // 80 characters is the longest id accepted, one less than the refused length above.
  EXPECT_TRUE(find_managed_nexo_pack(std::string(80, 'a') , Json::array({managed(std::string(80, 'a'))})));
  EXPECT_TRUE(find_managed_nexo_pack("A-z_09", Json::array({managed("A-z_09")})));
}

// Gives each test a fresh folder and the two places between which check_cached_pack_archive and
// park_nexo_archive move the archive in opposite directions. Nothing exists under inst() at the
// start; the tests count on write() to create parent folders.
class CacheTest : public ::testing::Test {
 protected:
  fs::path inst() const { return dir / "inst"; }
  fs::path archive() const { return inst() / "resourcepacks/nexo-abc.zip"; }
  fs::path cached() const { return inst() / ".corvan-nexo/abc/pack.zip"; }
  const Json packs = Json::array({managed("abc")});
  testsupport::TempDir dir;
};

TEST_F(CacheTest, PuttingTheArchiveBack) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> setup;
    std::optional<PackError> error;  // none: success
    // Relative path to file content, or "d" for a folder. An empty map leaves the tree unchecked,
    // as the two link cases do.
    std::map<std::string, std::string> after;
  };
  // Blames pack.zip itself when it is not a plain file; the next one blames a folder level above
  // it.
  const PackError invalid_archive{PackError::Kind::InvalidCache, "Archive du pack Nexo invalide."};
  const PackError invalid_cache{PackError::Kind::InvalidCache, "Cache du pack Nexo invalide."};
  // The cached archive moves back if resourcepacks has none. With both present neither is touched,
  // so "old" does not overwrite "new". With both missing the call succeeds and still creates the
  // cache folders, but not resourcepacks.
  const std::vector<Case> cases = {
      {"both missing", [](const fs::path&) {}, std::nullopt, {{".corvan-nexo", "d"}, {".corvan-nexo/abc", "d"}}},
      {"cached only",
       [](const fs::path& i) { write(i / ".corvan-nexo/abc/pack.zip", "Z"); },
       std::nullopt,
       {{".corvan-nexo", "d"}, {".corvan-nexo/abc", "d"}, {"resourcepacks", "d"}, {"resourcepacks/nexo-abc.zip", "Z"}}},
      {"both present",
       [](const fs::path& i) {
         write(i / ".corvan-nexo/abc/pack.zip", "old");
         write(i / "resourcepacks/nexo-abc.zip", "new");
       },
       std::nullopt,
       {{".corvan-nexo", "d"}, {".corvan-nexo/abc", "d"}, {".corvan-nexo/abc/pack.zip", "old"},
        {"resourcepacks", "d"}, {"resourcepacks/nexo-abc.zip", "new"}}},
      {"pack.zip a folder",
       [](const fs::path& i) { fs::create_directories(i / ".corvan-nexo/abc/pack.zip"); },
       invalid_archive,
       {{".corvan-nexo", "d"}, {".corvan-nexo/abc", "d"}, {".corvan-nexo/abc/pack.zip", "d"}}},
      {"pack.zip a link",
       [](const fs::path& i) {
         // The link leads to a regular file, so a check that followed it would find nothing wrong;
         // the refusal depends on looking at the link itself.
         write(i / "elsewhere.zip", "Z");
         fs::create_directories(i / ".corvan-nexo/abc");
         fs::create_symlink(i / "elsewhere.zip", i / ".corvan-nexo/abc/pack.zip");
       },
       invalid_archive,
       {}},
      {".corvan-nexo a file",
       [](const fs::path& i) { write(i / ".corvan-nexo", "x"); },
       invalid_cache,
       {{".corvan-nexo", "x"}}},
      {"id level a link",
       [](const fs::path& i) {
         fs::create_directories(i / ".corvan-nexo");
         fs::create_directories(i / "other");
         fs::create_directory_symlink(i / "other", i / ".corvan-nexo/abc");
       },
       invalid_cache,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a pack.zip or link from the previous case would still be there and decide the
    // next result.
    fs::remove_all(inst());
    fs::create_directories(inst());
    c.setup(inst());
    const auto result = check_cached_pack_archive(inst(), "abc", find_managed_nexo_pack("abc", packs));
    if (!c.error) {
      EXPECT_THAT(result, Succeeded());
    } else {
      EXPECT_THAT(result, FailsWith(*c.error));
    }
    if (!c.after.empty()) {
      EXPECT_EQ(tree(inst()), c.after);
    }
  }
}

TEST_F(CacheTest, InstancesWithoutAManagedPackAreUntouched) {
  // A plain file here makes the check fail with InvalidCache once it looks at the cache, as in the
  // table above. Success therefore shows that the call returned before reaching it.
  write(inst() / ".corvan-nexo", "not a folder");
  const auto check = [this](const std::string& id, const Json& packs) {
    return check_cached_pack_archive(inst(), id, find_managed_nexo_pack(id, packs));
  };
  EXPECT_TRUE(check("a.c", Json::array({managed("a.c")})));
  EXPECT_TRUE(check("abc", Json::array({managed("abc", {{"forced", false}})})));
  EXPECT_TRUE(check("abc", nullptr));
  // A managed entry handed over with an id the cache refuses leaves the instance alone too.
  EXPECT_TRUE(check_cached_pack_archive(inst(), "a.c", ManagedNexoPack{}));
  EXPECT_EQ(tree(inst()), (std::map<std::string, std::string>{{".corvan-nexo", "not a folder"}}));
}

TEST_F(CacheTest, PackFolderMarkers) {
  const std::string sha = std::string(20, 'a') + std::string(20, 'F');
  struct Case {
    std::string name;
    std::optional<std::string> sha1;
    std::optional<std::string> owner;
    bool expected;
  };
  // A pack folder needs a sha1 marker of exactly 40 hex digits, and then either an owner marker
  // equal to the id or the name "nexo-abc-" followed by the sha1. A trailing line end spoils
  // either marker, substr(1) leaves 39 digits and 'g' is no hex digit. The name form holds even
  // when the owner marker says "other".
  const std::vector<Case> cases = {
      {"Named", sha, "abc", true},
      {"Named", sha + "\n", "abc", false},
      {"Named", sha.substr(1), "abc", false},
      {"Named", std::string(40, 'g'), "abc", false},
      {"Named", sha, "abc\n", false},
      {"Named", sha, std::nullopt, false},
      {"nexo-abc-" + sha, sha, std::nullopt, true},
      {"nexo-abc-" + sha, sha, "other", true},
      {"nexo-abd-" + sha, sha, std::nullopt, false},
      {"Named", std::nullopt, "abc", false},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir / "rp" / c.name;
    // Clears the whole parent, since "Named" returns in many rows and an old marker would
    // otherwise survive into a row that has none.
    fs::remove_all(dir / "rp");
    fs::create_directories(folder);
    if (c.sha1) write(folder / ".corvan-nexo.sha1", *c.sha1);
    if (c.owner) write(folder / ".corvan-nexo.owner", *c.owner);
    EXPECT_EQ(is_nexo_pack_folder(folder, "abc"), c.expected) << c.name << " " << c.sha1.value_or("-");
  }
  // A link to a pack folder is not a pack folder.
  fs::create_directory_symlink(dir / "rp" / "Named", dir / "link");
  EXPECT_FALSE(is_nexo_pack_folder(dir / "link", "abc"));
}

TEST_F(CacheTest, ParkingMovesTheArchiveAndOnlyThisInstancesOlderFolders) {
  const fs::path rp = inst() / "resourcepacks";
  write(archive(), "ARCHIVE");
  write(cached(), "older archive");
  // Both folders carry the same valid markers, so what saves Current is the name given to
  // park_nexo_archive.
  for (const std::string name : {"Current", "Older"}) {
    write(rp / name / ".corvan-nexo.sha1", std::string(40, 'a'));
    write(rp / name / ".corvan-nexo.owner", "abc");
  }
  write(rp / "Other instance/.corvan-nexo.sha1", std::string(40, 'a'));
  write(rp / "Other instance/.corvan-nexo.owner", "xyz");
  write(rp / "Player/pack.mcmeta", "{}");
  fs::create_directory_symlink(rp / "Current", rp / "Alias");  // the kept folder under another name

  ASSERT_TRUE(park_nexo_archive(inst(), "abc", "Current"));
  EXPECT_EQ(read(cached()), "ARCHIVE");
  EXPECT_FALSE(fs::exists(archive()));
  for (const std::string kept : {"Current", "Other instance", "Player", "Alias"}) {
    // symlink_status looks at the entry itself, so Alias passes as a link that is still there,
    // whatever it leads to.
    EXPECT_TRUE(fs::exists(fs::symlink_status(rp / kept))) << kept;
  }
  EXPECT_FALSE(fs::exists(rp / "Older"));
  std::vector<std::string> parked;
  for (const auto& e : fs::directory_iterator(inst() / ".corvan-nexo/abc")) parked.push_back(e.path().filename());
  ASSERT_EQ(parked.size(), 2u);
  // directory_iterator gives no fixed order, so the archive may come first or second.
  const auto previous = parked[0] == "pack.zip" ? parked[1] : parked[0];
  EXPECT_TRUE(previous.starts_with("previous-")) << previous;
  EXPECT_EQ(read(inst() / ".corvan-nexo/abc" / previous / ".corvan-nexo.owner"), "abc");
}

TEST_F(CacheTest, ParkingFailures) {
  const PackError invalid_cache{PackError::Kind::InvalidCache, "Cache du pack Nexo invalide."};
  const PackError missing{PackError::Kind::System, "No such file or directory"};
  write(inst() / ".corvan-nexo", "x");
  EXPECT_THAT(park_nexo_archive(inst(), "abc", "Current"), FailsWith(invalid_cache));
  fs::remove(inst() / ".corvan-nexo");
  // Creates pack.zip itself as a folder. Parking reports it with the cache message, while putting
  // the archive back uses the archive message for the same state.
  fs::create_directories(cached());
  EXPECT_THAT(park_nexo_archive(inst(), "abc", "Current"), FailsWith(invalid_cache));
  fs::remove(cached());
  // No archive: its move fails and nothing else happens.
  EXPECT_THAT(park_nexo_archive(inst(), "abc", "Current"), FailsWith(missing));
  // A kept folder that does not exist fails once the archive has moved.
  write(archive(), "ARCHIVE");
  EXPECT_THAT(park_nexo_archive(inst(), "abc", "Missing"), FailsWith(missing));
  // The first move is not undone: the archive stays in the cache when the step after it fails.
  EXPECT_EQ(read(cached()), "ARCHIVE");
}

}  // namespace
}  // namespace app::upkeep
