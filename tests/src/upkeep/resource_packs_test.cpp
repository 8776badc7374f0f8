// The resource-pack sync: which packs become folders, extraction markers, progress reports, the initial
// options.txt and the names that are refused.

#include "src/upkeep/resource_packs.hpp"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/upkeep/pack_install.hpp"
#include "tests/src/upkeep/upkeep_fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace app::upkeep {
namespace {

using namespace upkeep_testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Report = std::pair<std::int64_t, std::string>;

// The tests build real zip and 7z archives in a temporary game tree, run the sync through one
// fixture helper, and compare what it leaves: folders, options.txt, marker files, log lines and
// progress calls. Markers and options.txt survive from one sync to the next within a test, so a
// test either relies on that state to show that nothing is unpacked twice, or deletes it before
// the next round. The name table stands apart from the fixture and fixes the rules that decide
// folder names and archive types in the later tests.
TEST(PackNames, ExtensionAndStem) {
  struct Case {
    std::string name, ext, stem;
  };
  // The last path part counts, with both slash kinds as separators, and the last dot splits it
  // unless that dot is the first character: ".hidden" has no extension, while "..7z" splits into
  // "." and "7z". Extensions are lower-cased and stems keep their case. "a/.." has no usable last
  // part and comes back whole.
  const Case cases[] = {
      {"Pack.7Z", "7z", "Pack"},     {"Ambiance.zip", "zip", "Ambiance"}, {"x.", "", "x"},
      {"..7z", "7z", "."},           {"...7z", "7z", ".."},               {"a/b.zip", "zip", "b"},
      {"a\\b.ZIP", "zip", "b"},      {".hidden", "", ".hidden"},          {".a.b", "b", ".a"},
      {"plain", "", "plain"},        {"", "", ""},                        {"a/..", "", "a/.."},
      {"dir/", "", "dir"},           {"t.tar.gz", "gz", "t.tar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack_extension(c.name), c.ext) << c.name;
    EXPECT_EQ(pack_stem(c.name), c.stem) << c.name;
  }
}

class SyncTest : public ::testing::Test {
 protected:
  fs::path inst() const { return dir / "Game/instances/survie"; }
  fs::path rp() const { return inst() / "resourcepacks"; }
  fs::path data() const { return dir / "Game"; }
  // The cache belongs to the game folder, not to the instance, so marker names have to tell
  // instances apart.
  fs::path cache() const { return data() / "cache/resource-packs"; }

  // The upper-case "7Z" makes the tests depend on the extension being compared without case. The
  // zip holds three entries, its folder entry included, which fixes the percentages expected
  // later.
  void make_packs() {
    write_7z(rp() / "Pack.7Z", {{"pack.mcmeta", "{\"pack\":{}}"}, {"assets", "", SevenZipEntry::Kind::Folder}});
    zf::write_zip(rp() / "Ambiance.zip", {{"pack.mcmeta", "{}"}, {"sounds/", ""}, {"sounds/a.ogg", "ogg"}});
  }

  // Keeps the callbacks in call order; an empty result means that the callback was never called.
  std::vector<Report> sync(const std::vector<ResourcePackEntry>& packs, const std::vector<std::string>& ignored = {}) {
    std::vector<Report> reports;
    sync_server_resource_packs(inst(), packs, ignored, data(),
                               [&](std::int64_t p, const std::string& m) { reports.emplace_back(p, m); });
    return reports;
  }

  // A cache folder that does not exist gives an empty map, so this can be called before any marker
  // has been written.
  std::map<std::string, std::string> markers() const { return tree(cache()); }

  testsupport::TempDir dir;
};

TEST_F(SyncTest, FirstAndSecondLaunch) {
  make_packs();
  // The flag decides the place in options.txt: true puts a pack between "vanilla" and "fabric",
  // false after "fabric". The absent archive gets no line there.
  const std::vector<ResourcePackEntry> packs = {{"Pack.7Z", true}, {"Ambiance.zip", false}, {"Missing.zip", true}};
  testsupport::LogCapture logs;
  // A 7z reports only its start and its end, unlike a zip, which reports per entry. Ambiance.zip
  // is silent because no ignored name asks for its folder form.
  EXPECT_THAT(sync(packs), ElementsAre(Report{0, "Extraction de Pack.7Z..."}, Report{100, "Extraction de Pack.7Z..."}));
  EXPECT_EQ(tree(rp() / "Pack"), (std::map<std::string, std::string>{{"assets", "d"}, {"pack.mcmeta", "{\"pack\":{}}"}}));
  EXPECT_FALSE(fs::exists(rp() / "Ambiance"));
  EXPECT_EQ(read(inst() / "options.txt"), "resourcePacks:[\"vanilla\",\"file/Pack\",\"fabric\",\"file/Ambiance.zip\"]\n");
  const auto m = markers();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.begin()->first.ends_with("-Pack.hash"));
  // Sixteen characters of prefix, then the ten of "-Pack.hash".
  EXPECT_EQ(m.begin()->first.size(), 16 + 10u);
  // The marker stores the archive type and the MD5 of the archive's bytes, so new content under an
  // old name no longer matches it.
  EXPECT_EQ(m.begin()->second, "7z:" + md5_hex(read(rp() / "Pack.7Z")));
  EXPECT_THAT(logs.messages(), IsEmpty());  // a missing archive is skipped silently

  // Second launch: nothing unpacked, no report.
  write(rp() / "Pack/sentinel", "kept");
  // The sentinel is in no archive, so it survives only if the folder is neither cleared nor
  // replaced.
  EXPECT_THAT(sync(packs), IsEmpty());
  EXPECT_EQ(read(rp() / "Pack/sentinel"), "kept");

  // An emptied folder, a changed archive or a deleted marker each unpack again into a cleared folder.
  const std::vector<std::function<void()>> changes = {
      [&] { fs::remove_all(rp() / "Pack"); fs::create_directory(rp() / "Pack"); },
      [&] { write_7z(rp() / "Pack.7Z", {{"pack.mcmeta", "{\"pack\":{\"v\":2}}"}}); },
      [&] { fs::remove_all(cache()); },
  };
  // Each round ends with a current marker and a filled folder, so the next change is the only
  // reason to unpack again.
  for (const auto& change : changes) {
    write(rp() / "Pack/sentinel", "kept");
    // The first change wipes the sentinel by itself; in that round the two reports and the
    // returned pack.mcmeta are what prove the unpacking.
    change();
    EXPECT_EQ(sync(packs).size(), 2u);
    EXPECT_FALSE(fs::exists(rp() / "Pack/sentinel"));
    EXPECT_TRUE(fs::exists(rp() / "Pack/pack.mcmeta"));
  }
}

TEST_F(SyncTest, FolderFormNamesAndZipProgress) {
  make_packs();
  // An ignored name made of "resourcepacks", a separator and the pack's stem switches a zip from
  // archive form to folder form. Backslashes and a trailing separator must give the same result.
  for (const std::string ignored : {"resourcepacks\\Ambiance\\", "resourcepacks/Ambiance"}) {
    // Without this reset the second spelling would meet a current marker and report nothing, and
    // its options.txt could be the one left by the first.
    fs::remove_all(rp() / "Ambiance");
    fs::remove_all(cache());
    fs::remove(inst() / "options.txt");
    // The report comes before each entry as index * 100 / total in whole numbers: 0, 33 and 66 for
    // three entries, then a closing 100.
    EXPECT_THAT(sync({{"Ambiance.zip", false}}, {"mods/x.jar", ignored, "ResourcePacks/Pack"}),
                ElementsAre(Report{0, "Extraction de Ambiance.zip..."}, Report{33, "Extraction de Ambiance.zip..."},
                            Report{66, "Extraction de Ambiance.zip..."}, Report{100, "Extraction de Ambiance.zip..."}));
    EXPECT_EQ(read(rp() / "Ambiance/sounds/a.ogg"), "ogg");
    // In folder form the line names the folder, without ".zip".
    EXPECT_EQ(read(inst() / "options.txt"), "resourcePacks:[\"vanilla\",\"fabric\",\"file/Ambiance\"]\n");
  }
}

TEST_F(SyncTest, ZipFailuresAndUnsafeEntries) {
  write(rp() / "Broken.zip", "not a zip at all");
  // Unpacked into "Escape", the first entry would land beside that folder, in resourcepacks
  // itself.
  zf::write_zip(rp() / "Escape.zip", {{"../outside.txt", "x"}, {"ok.txt", "fine"}});
  testsupport::LogCapture logs;
  const auto reports = sync({{"Broken.zip", false}, {"Escape.zip", false}},
                            {"resourcepacks/Broken", "resourcepacks/Escape"});
  // Broken.zip fails before its first report. In Escape.zip the refused entry reports nothing but
  // still counts in the total, so the second of two starts at 50.
  EXPECT_THAT(reports, ElementsAre(Report{50, "Extraction de Escape.zip..."}, Report{100, "Extraction de Escape.zip..."}));
  EXPECT_FALSE(fs::exists(rp() / "outside.txt"));
  EXPECT_EQ(read(rp() / "Escape/ok.txt"), "fine");
  // One message for two packs: skipping an entry that leaves the folder is not logged and does not
  // fail its pack.
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_THAT(logs.messages()[0], ::testing::StartsWith("[VEXL] extraction zip echouee (Broken): "));
  // The failed pack is still activated; only the good one got a marker.
  EXPECT_EQ(read(inst() / "options.txt"), "resourcePacks:[\"vanilla\",\"fabric\",\"file/Broken\",\"file/Escape\"]\n");
  EXPECT_EQ(markers().size(), 1u);

  // A failing 7z still reports 0 and 100.
  write(rp() / "Bad.7z", "garbage");
  EXPECT_THAT(sync({{"Bad.7z", false}}), ElementsAre(Report{0, "Extraction de Bad.7z..."}, Report{100, "Extraction de Bad.7z..."}));
}

// A pack that would unpack past the server pack's limits is refused like a damaged one: warned, no marker,
// still activated, and nothing written for the entry that crosses them.
TEST_F(SyncTest, UnpackingKeepsThePackLimits) {
  zf::Entry huge{"huge.bin", "tiny", zf::Method::Deflate};
  huge.declared_size = 0xFFFF'FFFFu;  // with the two bytes before it, one byte over 4 GiB
  zf::Entry longer{"bomb.bin", std::string(1 << 20, '\0'), zf::Method::Deflate};
  // The false size passes the total limit, so the excess can only be noticed while the data is
  // being inflated.
  longer.declared_size = 10;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;
    std::map<std::string, std::string> left;  // what the folder holds afterwards
  };
  // In Many.zip the same folder name is repeated, so the limit counts entries, not distinct paths.
  // Huge.zip keeps a.txt because the total is checked entry by entry as unpacking goes on.
  const std::vector<Case> cases = {
      {"Many.zip",
       [](const fs::path& p) { zf::write_zip(p, std::vector<zf::Entry>(kMaxPackEntries + 1, zf::Entry{"a/", ""})); },
       "Trop de fichiers dans le pack.", {}},
      {"Many.7z",
       [](const fs::path& p) {
         std::vector<SevenZipEntry> folders;
         // Counting from 0 up to and including the limit makes one folder too many.
         for (std::uint64_t i = 0; i <= kMaxPackEntries; ++i) {
           folders.push_back({"a" + std::to_string(i), "", SevenZipEntry::Kind::Folder});
         }
         write_7z(p, folders);
       },
       "Trop de fichiers dans le pack.", {}},
      {"Huge.zip", [&](const fs::path& p) { zf::write_zip(p, {{"a.txt", "xx"}, huge}); },
       "Pack decompresse trop volumineux.", {{"a.txt", "xx"}}},
      {"Long.zip", [&](const fs::path& p) { zf::write_zip(p, {longer}); }, "Taille extraite du pack invalide.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(rp() / c.name);
    const std::string stem = pack_stem(c.name);
    testsupport::LogCapture logs;
    sync({{c.name, false}}, {"resourcepacks/" + stem});
    // Comparing the whole list also proves that each refusal logs exactly one line.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"[VEXL] extraction " + pack_extension(c.name) +
                                                         " echouee (" + stem + "): " + c.error});
    auto left = tree(rp() / stem);
    // file_size throws when the file is missing, so this case also requires the cut-off file to
    // stay. It is then taken out of the listing, because its exact length is not fixed.
    if (c.name == "Long.zip") {
      // At most one byte past the declared size reached the disk.
      EXPECT_LE(fs::file_size(rp() / stem / "bomb.bin"), 11u);
      left.erase("bomb.bin");
    }
    EXPECT_EQ(left, c.left);
    // The cases share one cache, so a marker left by an earlier case would show up here too.
    EXPECT_THAT(markers(), IsEmpty());
  }
}

TEST_F(SyncTest, HostileNamesChangeNothing) {
  make_packs();
  write(dir / "Game/instances/x.7z", "outside the resourcepacks folder");
  const auto before = tree(dir.path());
  testsupport::LogCapture logs;
  // "..7z" and "...7z" have the stems "." and "..", which as folders would be resourcepacks itself
  // and its parent. The explicit length 6 keeps the NUL inside the name; a plain literal would end
  // at "a".
  const std::vector<ResourcePackEntry> hostile = {{"../x.7z", true},  {"/etc/passwd", true}, {"..7z", true},
                                                  {"...7z", true},    {"", true},           {"C:x.7z", true},
                                                  {std::string("a\0b.7z", 6), true}, {"..", true}};
  EXPECT_THAT(sync(hostile), IsEmpty());
  auto after = tree(dir.path());
  // Even when every name is refused, a non-empty list still creates the cache folders and
  // options.txt; apart from these the tree must be identical.
  after.erase("Game/cache");
  after.erase("Game/cache/resource-packs");
  after.erase("Game/instances/survie/options.txt");
  EXPECT_EQ(after, before);
  EXPECT_EQ(read(inst() / "options.txt"), "resourcePacks:[\"vanilla\",\"fabric\"]\n");
  std::vector<std::string> expected;
  // The warning gives the pack's position in the list, never its name, so text chosen by the
  // sender stays out of the log.
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    expected.push_back("[VEXL] pack ignore (nom non sur) : pack " + std::to_string(i));
  }
  EXPECT_EQ(logs.messages(), expected);
}

TEST_F(SyncTest, NothingToDoWithoutPacksOrFolder) {
  EXPECT_THAT(sync({{"Pack.7z", true}}), IsEmpty());  // no resourcepacks folder
  fs::create_directories(rp());
  EXPECT_THAT(sync({}), IsEmpty());
  // Neither call may create the cache folder or options.txt: an empty list returns earlier than a
  // list whose names are all refused.
  EXPECT_EQ(tree(dir.path()), (std::map<std::string, std::string>{{"Game", "d"}, {"Game/instances", "d"},
                                                                  {"Game/instances/survie", "d"},
                                                                  {"Game/instances/survie/resourcepacks", "d"}}));
}

TEST_F(SyncTest, InstancesKeepTheirOwnMarkers) {
  make_packs();
  const fs::path other = dir / "Game/instances/creatif/resourcepacks";
  fs::create_directories(other);
  fs::copy_file(rp() / "Pack.7Z", other / "Pack.7Z");
  sync({{"Pack.7Z", true}});
  // Called directly because the helper is tied to the fixture's own instance; both calls share the
  // data folder and hence the cache.
  sync_server_resource_packs(other.parent_path(), {{"Pack.7Z", true}}, {}, data(), [](std::int64_t, const std::string&) {});
  EXPECT_EQ(markers().size(), 2u);
  EXPECT_TRUE(fs::exists(other / "Pack/pack.mcmeta"));
}

TEST_F(SyncTest, APlantedLinkIsReplacedNotFollowed) {
  make_packs();
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  write(outside / "precious", "untouched");
  fs::create_directory_symlink(outside, rp() / "Pack");
  sync({{"Pack.7Z", true}});
  // Clearing or unpacking through the link would have deleted this file or added the pack's files
  // beside it.
  EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"precious", "untouched"}}));
  // symlink_status looks at the link itself; a plain is_directory would also accept a link to a
  // folder.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(rp() / "Pack")));
  EXPECT_TRUE(fs::exists(rp() / "Pack/pack.mcmeta"));
}

}  // namespace
}  // namespace app::upkeep
