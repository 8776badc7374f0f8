// Installing the server pack from its zip under limits, and unpacking 7z packs entry by entry.

#include "src/upkeep/pack_install.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/src/upkeep/upkeep_fixtures.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace app::upkeep {
namespace {

using namespace upkeep_testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::FailsWith;
using testsupport::Succeeded;
using K = PackError::Kind;

// Sets up what validate_pack_archive expects to find: a resourcepacks folder and an empty staging
// folder inside it. A success turns staging into the target and a refusal can leave it behind, so
// a test that installs more than once creates it anew before each further call.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    fs::create_directories(rp());
    fs::create_directory(staging());
  }
  fs::path instance() const { return dir / "inst"; }
  fs::path rp() const { return instance() / "resourcepacks"; }
  fs::path archive() const { return rp() / "nexo-abc.zip"; }
  // Next to the target, so that the finished pack can be moved into place; the swap test below
  // shows that move failing across file systems.
  fs::path staging() const { return rp() / ".nexo-abc-77.partial"; }
  fs::path target() const { return rp() / "Survie"; }

  PackInstallRequest request() const {
    PackInstallRequest r;
    r.archive = archive();
    r.staging = staging();
    r.display_name = "Survie";
    r.instance_id = "abc";
    // Not the real hash of the zip: the value is written to the marker as given, and the installs
    // below succeed with it.
    r.sha1_hex = std::string(40, 'e');
    r.target = target();
    r.instance_folder = instance();
    r.stamp = 77;
    return r;
  }

  // Writes the zip over the one from an earlier call, then runs the whole install:
  // validate_pack_archive also extracts, writes the markers and swaps the folders.
  std::expected<void, PackError> install(const std::vector<zf::Entry>& entries) {
    zf::write_zip(archive(), entries);
    return validate_pack_archive(request());
  }

  testsupport::TempDir dir;
};

TEST_F(InstallTest, InstallsThePackAndKeepsTheFolderItReplaces) {
  write(target() / "old.txt", "previous pack");
  ASSERT_TRUE(install(pack_entries(R"({"text":"x"})"))) << "install";

  EXPECT_FALSE(fs::exists(staging()));
  // The full map also shows that old.txt is gone: the folder is replaced, not merged.
  EXPECT_EQ(tree(target()),
            (std::map<std::string, std::string>{
                {".corvan-nexo.owner", "abc"},
                {".corvan-nexo.sha1", std::string(40, 'e')},
                {"assets", "d"},
                {"assets/minecraft", "d"},
                {"assets/minecraft/textures", "d"},
                {"assets/minecraft/textures/stone.png", "PNG-stone"},
                // Sorted members, two-space indentation, no final line end; an object description replaced.
                {"pack.mcmeta", "{\n  \"pack\": {\n    \"description\": \"Pack de ressources Survie\",\n"
                                "    \"pack_format\": 15\n  }\n}"},
            }));
  EXPECT_EQ(read(instance() / ".corvan-nexo/abc/previous-77/old.txt"), "previous pack");
}

TEST_F(InstallTest, RefusesWhatThePackMustNotHold) {
  // Adds to a pack that installs on its own, so a refusal comes from the extra entry.
  const auto with_pack = [](std::vector<zf::Entry> extra) {
    auto entries = pack_entries();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  zf::Entry link{"harmless", "../../etc"};
  // Symbolic link type 0120000 with permissions 0777; the name gives nothing away, so the mode has
  // to be checked.
  link.unix_mode = 0120777;
  // Ten bytes of data against 11 declared here and 9 below: the extracted size must equal the
  // declared one, neither shorter nor longer.
  zf::Entry shorter{"short.bin", "0123456789"};
  shorter.declared_size = 11;
  zf::Entry longer{"long.bin", "0123456789", zf::Method::Deflate};
  longer.declared_size = 9;
  // The text around the description takes 27 bytes, 24 before it and 3 after, so the whole is
  // exactly 65536.
  const std::string big_mcmeta = R"({"pack":{"description":")" + std::string(65536 - 27, 'x') + R"("}})";
  ASSERT_EQ(big_mcmeta.size(), 65536u);

  struct Case {
    std::string what;
    std::vector<zf::Entry> entries;
    std::optional<PackError> error;  // none: installed
  };
  // For names refused as stored, because of a ':' or a backslash, and for links. The next one is
  // for absolute names and for names that leave the pack folder once their .. parts are resolved.
  const PackError forbidden{K::UnsafeEntry, "Chemin ou lien interdit dans le pack Nexo."};
  const PackError outside{K::UnsafeEntry, "Chemin hors du pack Nexo."};
  const PackError wrong_size{K::Limit, "Taille extraite du pack Nexo invalide."};
  const PackError bad_mcmeta{K::BadMcmeta, "pack.mcmeta Nexo invalide."};
  const std::vector<Case> cases = {
      {"C:x", with_pack({{"C:x", "x"}}), forbidden},
      {"a:b/c", with_pack({{"a:b/c", "x"}}), forbidden},
      // A '\\' is checked as stored, never read as '/'.
      {"backslash", with_pack({{"dir\\file", "x"}}), forbidden},
      {"backslash climbing", with_pack({{"..\\x", "x"}}), forbidden},
      {"link entry", with_pack({link}), forbidden},
      {"climbing", with_pack({{"textures/../../x", "x"}}), outside},
      {"absolute", with_pack({{"/x", "x"}}), outside},
      {"inner ..", with_pack({{"textures/../pack.png", "png"}}), std::nullopt},
      {"short data", with_pack({shorter}), wrong_size},
      {"long data", with_pack({longer}), wrong_size},
      {"twice", with_pack({{"a.txt", "1"}, {"a.txt", "2"}}), PackError{K::System, "File exists"}},
      {"no mcmeta", {{"assets/x.png", "x"}}, PackError{K::BadMcmeta, "pack.mcmeta absent du pack Nexo."}},
      {"pack a number", {{"pack.mcmeta", R"({"pack":3})"}}, bad_mcmeta},
      {"root an array", {{"pack.mcmeta", R"([{"pack":{}}])"}}, bad_mcmeta},
      {"mcmeta 64 KiB", {{"pack.mcmeta", big_mcmeta}}, std::nullopt},
      {"mcmeta 64 KiB + 1", {{"pack.mcmeta", big_mcmeta + " "}},
       PackError{K::BadMcmeta, "pack.mcmeta trop volumineux."}},
      {"not UTF-8", {{"pack.mcmeta", "{\"pack\":{\"description\":\"\xff\"}}"}},
       PackError{K::BadMcmeta, "stream did not contain valid UTF-8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // After a success staging has become the target, after a refusal it may hold partial files;
    // either would disturb the next case.
    fs::remove_all(staging());
    fs::remove_all(target());
    fs::create_directory(staging());
    const auto result = install(c.entries);
    if (!c.error) {
      EXPECT_THAT(result, Succeeded());
      EXPECT_TRUE(fs::exists(target() / ".corvan-nexo.sha1"));
    } else {
      EXPECT_THAT(result, FailsWith(*c.error));
      EXPECT_FALSE(fs::exists(target()));
    }
  }
  // Nothing ever lands beside the pack.
  EXPECT_EQ(tree(dir.path() / "inst").count("x"), 0u);
  // Where textures/../../x would land when resolved from the staging folder.
  EXPECT_FALSE(fs::exists(rp() / "x"));
}

TEST_F(InstallTest, MalformedMcmetaFailsWithTheReadersText) {
  // A byte order mark before valid JSON is refused rather than skipped; the second text breaks off
  // before the value. Of the reader's message only the position is checked.
  for (const std::string& text : {std::string("\xEF\xBB\xBF{\"pack\":{}}"), std::string("{\"pack\":")}) {
    fs::remove_all(staging());
    fs::create_directory(staging());
    const auto result = install({{"pack.mcmeta", text}});
    EXPECT_THAT(result, FailsWith(K::BadMcmeta));
    EXPECT_THAT(result, FailsWith(&PackError::message, HasSubstr("line 1")));
  }
}

TEST_F(InstallTest, EntryCountLimit) {
  // 100,000 entries pass (the same folder, so the test stays quick); one more is refused before anything is
  // written.
  std::vector<zf::Entry> entries(99'999, zf::Entry{"a/", ""});
  // 99,999 folders and this file make exactly 100,000 entries.
  entries.push_back({"pack.mcmeta", R"({"pack":{}})"});
  ASSERT_TRUE(install(entries));
  fs::remove_all(target());
  fs::create_directory(staging());
  // Placed first, b/ would be created before anything else if writing began ahead of the count, so
  // an empty staging folder shows the order of the two steps.
  entries.insert(entries.begin(), zf::Entry{"b/", ""});
  EXPECT_THAT(install(entries), FailsWith(PackError{K::Limit, "Trop de fichiers dans le pack Nexo."}));
  EXPECT_TRUE(fs::is_empty(staging()));
}

TEST_F(InstallTest, DeclaredSizeLimitIsCheckedBeforeTheEntryIsWritten) {
  // The data of "huge" is short: reaching the size check after the limit check proves the limit passed.
  const std::string mcmeta = R"({"pack":{}})";
  for (const bool over : {false, true}) {
    fs::remove_all(staging());
    fs::create_directory(staging());
    zf::Entry huge{"huge.bin", "tiny", zf::Method::Deflate};
    // mcmeta takes 11 bytes and comes first, so a declared size of kMaxPackBytes - 11 fills the
    // limit exactly and passes; one byte more is refused.
    huge.declared_size = static_cast<std::uint32_t>(kMaxPackBytes - mcmeta.size() + (over ? 1 : 0));
    const auto result = install({{"pack.mcmeta", mcmeta}, huge});
    if (over) {
      EXPECT_THAT(result, FailsWith(PackError{K::Limit, "Pack Nexo decompresse trop volumineux."}));
      // Whether huge.bin exists tells which check failed: the limit is tested before the file is
      // created, the real size once it is there.
      EXPECT_FALSE(fs::exists(staging() / "huge.bin"));
    } else {
      EXPECT_THAT(result, FailsWith(PackError{K::Limit, "Taille extraite du pack Nexo invalide."}));
      EXPECT_TRUE(fs::exists(staging() / "huge.bin"));
    }
  }
}

TEST_F(InstallTest, FailedSwapPutsThePreviousFolderBack) {
  // The instance (with the target and the pack cache) on another file system than the staging folder: the
  // old folder moves into the cache, the staging folder cannot follow, and the old folder comes back.
  testsupport::TempDir other_fs{"upkeep-swap-"};
  const fs::path shm = testsupport::make_unique_dir("/dev/shm", "upkeep-swap-");
  struct stat a {}, b {};
  // The test needs a second device: with equal st_dev values the move would succeed and there
  // would be nothing to put back.
  if (shm.empty() || ::stat(shm.c_str(), &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    if (!shm.empty()) testsupport::remove_tree(shm);
    GTEST_SKIP() << "no second file system to move across";
  }
  zf::write_zip(archive(), pack_entries());
  PackInstallRequest r = request();
  r.instance_folder = shm / "inst";
  r.target = r.instance_folder / "resourcepacks" / "Survie";
  write(r.target / "mine.txt", "old");

  EXPECT_THAT(validate_pack_archive(r),
              FailsWith(PackError{K::System, std::error_code(EXDEV, std::generic_category()).message()}));
  EXPECT_EQ(tree(r.target), (std::map<std::string, std::string>{{"mine.txt", "old"}}));
  // The old folder was moved back, so no previous-77 stays in the cache.
  EXPECT_THAT(tree(r.instance_folder / ".corvan-nexo" / "abc"), IsEmpty());
  testsupport::remove_tree(shm);
}

TEST(SafeArchivePath, Table) {
  // Refused are an empty name, a leading slash of either kind, a colon as second character and a
  // .. part between either separator. Only a whole part counts, so ..a/b.. passes. a/../b is
  // refused though it would stay inside, unlike in the zip install, which accepts
  // textures/../pack.png.
  const std::pair<const char*, bool> cases[] = {
      {"", false},      {"/x", false},      {"\\x", false},   {"C:x", false}, {"../x", false},
      {"a/../b", false}, {"..", false},     {"a\\..\\b", false}, {"a/./b", true}, {"a//b", true},
      {"x:y", false},   {"ab:c", true},     {"..a/b..", true},  {".", true},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_archive_path(name), safe) << name;
}

TEST(SevenZipPack, WritesFoldersAndFilesAndSkipsUnsafeNamesAndLinks) {
  testsupport::TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  const fs::path dest = dir / "rp" / "Pack";
  // A link planted in the destination before the extraction.
  fs::create_directories(dest);
  // Leads out of the destination: a writer that followed it would put y.txt into outside.
  fs::create_directory_symlink(outside, dest / "planted");
  using K = SevenZipEntry::Kind;
  write_7z(dir / "rp/Pack.7z", {{"../x", "escape"},
                                {"a/../b", "escape"},
                                {"/x", "escape"},
                                {"\\x", "escape"},
                                {"C:x", "escape"},
                                {"lnk", outside.string(), K::Link},
                                {"lnk/inside.txt", "under the link"},
                                {"planted/y.txt", "through the planted link"},
                                {"a/./b", "dot"},
                                {"c//d", "double"},
                                {"x:y", "second character a colon"},
                                {"ab:c", "colon"},
                                {"empty", "", K::Folder}});
  testsupport::LogCapture logs;
  ASSERT_TRUE(extract_7z_pack(dir / "rp/Pack.7z", dest));

  EXPECT_THAT(tree(outside), IsEmpty());
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "rp" / "x"));
  // lnk becomes a real folder, made for inside.txt after the link entry was skipped, and a real
  // folder also takes the place of the planted link. a/./b and c//d lose their dot and empty
  // parts.
  EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{{"a", "d"},
                                                           {"a/b", "dot"},
                                                           {"c", "d"},
                                                           {"c/d", "double"},
                                                           {"empty", "d"},
                                                           {"lnk", "d"},
                                                           {"lnk/inside.txt", "under the link"},
                                                           {"planted", "d"},
                                                           {"planted/y.txt", "through the planted link"},
                                                           {"ab:c", "colon"}}));
  // Each skipped entry is named by its position in the archive, never by its name.
  const std::string warn = "[VEXL] entree d'archive .7z ignoree (chemin non sur) : entree ";
  // Positions count from 0 and include skipped entries, so x:y, which follows ten others, is 10.
  EXPECT_THAT(logs.messages(), ElementsAre(warn + "0", warn + "1", warn + "2", warn + "3", warn + "4", warn + "5",
                                           warn + "10"));
}

TEST(SevenZipPack, ReaderErrorEndsTheExtraction) {
  testsupport::TempDir dir;
  // Starts with the 7z signature, so the failure comes from what follows it; z.7z below is a zip,
  // and its file name does not help it.
  write(dir / "bad.7z", "7z\xBC\xAF\x27\x1C not really");
  const auto result = extract_7z_pack(dir / "bad.7z", dir / "out");
  EXPECT_THAT(result, FailsWith(K::Archive));
  // The text comes from the archive reader, so it is only required not to be empty.
  EXPECT_THAT(result, FailsWith(&PackError::message, ::testing::Not(IsEmpty())));
  zf::write_zip(dir / "z.7z", pack_entries());
  EXPECT_THAT(extract_7z_pack(dir / "z.7z", dir / "out2"), FailsWith(K::Archive));
}

}  // namespace
}  // namespace app::upkeep
