// The server pack check before the game starts: folder names, the states of the installed folder, the
// archive's SHA-1, and what a failure leaves behind.

#include "src/upkeep/server_pack.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/upkeep/options_txt.hpp"
#include "tests/src/upkeep/upkeep_fixtures.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace app::upkeep {
namespace {

using namespace upkeep_testing;
using testsupport::FailsWith;
using ::testing::IsEmpty;
using K = PackError::Kind;

// The tests climb from the pure naming rule, through the choice of a free folder, to the full
// check run on a real archive. A successful check unpacks the archive into a folder under
// resourcepacks, records SHA-1 and owner there, activates the folder in options.txt and finally
// moves the archive into the instance's .corvan-nexo cache. Because the archive moves away, a test
// that checks twice has to rename it back first. The fixture keeps the archive's bytes, so the
// expected SHA-1 follows whatever was installed last.
TEST(PackFolderName, Table) {
  // Device names are matched without case on the part before the first dot, so "CON.pack" gets the
  // suffix and "COM10" does not. The limit of 80 counts characters, not bytes: 79 letters and "é"
  // fit although they take 81 bytes. A name with nothing left after trimming spaces and dots falls
  // back to the default.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Pack du serveur"},
      {" . .. ", "Pack du serveur"},
      {"con", "con - Textures"},
      {"Lpt9.x", "Lpt9.x - Textures"},
      {"CON.pack", "CON.pack - Textures"},
      {"COM10", "COM10"},
      {"a?b*c", "abc"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {"\u00a0Survie\u3000", "Survie"},
      {"  Survie. . ", "Survie"},
      {"a<>:\"/\\|?*\x01\x7f\u0085b", "ab"},
      {std::string(79, 'x') + "?é", std::string(79, 'x') + "é"},  // refused characters do not count
  };
  for (const auto& [display, folder] : cases) EXPECT_EQ(pack_folder_name(display), folder) << display;
}

TEST(FreePackFolderName, SkipsStrangersUpToTheHundredthCandidate) {
  testsupport::TempDir dir;
  const fs::path rp = dir / "rp";
  // The folder holds a pack but no owner record, so it counts as someone else's.
  write(rp / "Base/pack.mcmeta", "{}");
  EXPECT_EQ(free_pack_folder_name(rp, "Base", "abc"), "Base - Pack officiel");
  // A plain file blocks a name just as a folder does.
  write(rp / "Base - Pack officiel", "a file");
  EXPECT_EQ(free_pack_folder_name(rp, "Base", "abc"), "Base - Pack officiel 2");
  // The bare name, the first suffix and the numbers 2 to 99 make 100 candidates; with all of them
  // taken there is no answer.
  for (int i = 2; i < 100; ++i) fs::create_directories(rp / ("Base - Pack officiel " + std::to_string(i)));
  EXPECT_EQ(free_pack_folder_name(rp, "Base", "abc"), std::nullopt);
  // One of them this instance's pack folder: it is the answer.
  write(rp / "Base - Pack officiel 57/.corvan-nexo.sha1", std::string(40, '0'));
  // The owner file must hold the id passed to the search. The SHA-1 beside it only has to be well
  // formed here, since no archive is compared.
  write(rp / "Base - Pack officiel 57/.corvan-nexo.owner", "abc");
  EXPECT_EQ(free_pack_folder_name(rp, "Base", "abc"), "Base - Pack officiel 57");
}

class VerifyTest : public ::testing::Test {
 protected:
  VerifyTest() { install_archive(pack_entries()); }

  fs::path inst() const { return dir / "inst"; }
  fs::path rp() const { return inst() / "resourcepacks"; }
  fs::path archive() const { return rp() / "nexo-abc.zip"; }
  fs::path folder() const { return rp() / "Survie"; }

  // Keeps the bytes in step with the file on disk, so verify() passes the matching SHA-1.
  void install_archive(const std::vector<zf::Entry>& entries) {
    bytes = zf::build_zip(entries);
    write(archive(), bytes);
  }
  // A null argument leaves the key out altogether, which is how the missing-SHA-1 case is made.
  // The first entry has no manager, so the lookup has to pass over it.
  Json packs(Json sha1) const {
    Json entry = {{"name", "nexo-abc.zip"}, {"managed_by", "nexo"}, {"forced", true}};
    if (!sha1.is_null()) entry["sha1"] = sha1;
    return Json::array({{{"name", "Pack.7z"}}, entry});
  }
  std::expected<void, PackError> verify(std::string_view name = "Survie") {
    return verify_server_pack(inst(), "abc", find_managed_nexo_pack("abc", packs(sha1_hex(bytes))), name);
  }
  // directory_iterator throws if the cache folder does not exist, so this is for use after a
  // successful check. Its order is unspecified, hence the sort.
  std::vector<std::string> parked() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(inst() / ".corvan-nexo/abc")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string bytes;
  testsupport::TempDir dir;
};

TEST_F(VerifyTest, InstallsActivatesAndParksThenLeavesAnIntactFolderAlone) {
  ASSERT_TRUE(verify()) << "first";
  EXPECT_EQ(read(folder() / ".corvan-nexo.sha1"), sha1_hex(bytes));
  EXPECT_EQ(read(inst() / "options.txt"), "resourcePacks:[\"vanilla\",\"fabric\",\"file/Survie\"]\n");
  EXPECT_EQ(parked(), (std::vector<std::string>{"pack.zip"}));
  EXPECT_FALSE(fs::exists(archive()));

  // The next launch: the archive is back, the folder is intact and is not unpacked again.
  fs::rename(inst() / ".corvan-nexo/abc/pack.zip", archive());
  // Marks the folder: a reinstall would swap in a new one without this file.
  write(folder() / "sentinel", "kept");
  ASSERT_TRUE(verify()) << "second";
  EXPECT_EQ(read(folder() / "sentinel"), "kept");
  EXPECT_EQ(parked(), (std::vector<std::string>{"pack.zip"}));

  // A stale folder (its pack.mcmeta gone, or another SHA-1 recorded) is installed again under the same name,
  // the old one kept in the cache.
  for (const auto& spoil : std::vector<std::function<void()>>{
           [&] { fs::remove(folder() / "pack.mcmeta"); },
           [&] { write(folder() / ".corvan-nexo.sha1", std::string(40, 'c')); }}) {
    // The previous successful check parked the archive, and the check reads it from resourcepacks.
    fs::rename(inst() / ".corvan-nexo/abc/pack.zip", archive());
    write(folder() / "sentinel", "kept");
    // Forty times "c" is still a well-formed SHA-1, so the folder keeps counting as this
    // instance's own and its name is reused. A malformed record would turn it into a stranger's
    // folder.
    spoil();
    ASSERT_TRUE(verify());
    EXPECT_FALSE(fs::exists(folder() / "sentinel"));
    EXPECT_TRUE(fs::exists(folder() / "pack.mcmeta"));
  }
  // The two old folders get separate names in the cache; the second does not replace the first.
  EXPECT_EQ(parked().size(), 3u);  // pack.zip and two previous folders
}

TEST_F(VerifyTest, ErrorTexts) {
  struct Case {
    std::string what;
    std::function<void()> setup;
    Json sha1;
    PackError error;
  };
  const std::string good = sha1_hex(bytes);
  std::string upper = good;
  // The cast to unsigned char matters: toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A number is treated like a missing SHA-1, while a string in the wrong form is invalid: the
  // upper-case digest is refused although it describes the right archive. Forty zeros are well
  // formed and fail only when compared with the file.
  const std::vector<Case> cases = {
      {"no sha1", [] {}, nullptr, {K::Fingerprint, "Empreinte du pack Nexo absente."}},
      {"sha1 a number", [] {}, 12, {K::Fingerprint, "Empreinte du pack Nexo absente."}},
      {"upper-case sha1", [] {}, upper, {K::Fingerprint, "Empreinte du pack Nexo invalide."}},
      {"changed archive", [] {}, std::string(40, '0'),
       {K::NotDownloaded, "Le pack Nexo a change ou son telechargement est incomplet ; relancez la verification."}},
      {"archive a folder", [&] { fs::remove(archive()); fs::create_directories(archive()); }, good,
       {K::NotDownloaded, "Pack Nexo absent ; relancez la verification des fichiers."}},
      {"archive a link", [&] {
         // The link leads to the right bytes, so it is refused for being a link, not for its
         // content.
         fs::rename(archive(), dir / "elsewhere.zip");
         fs::create_symlink(dir / "elsewhere.zip", archive());
       }, good, {K::NotDownloaded, "Pack Nexo absent ; relancez la verification des fichiers."}},
      {"broken pack", [&] { install_archive({{"assets/x.png", "x"}}); }, "",
       {K::BadMcmeta, "pack.mcmeta absent du pack Nexo."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(inst());
    install_archive(pack_entries());
    c.setup();
    // This case installs other bytes in its setup, so its SHA-1 can only be computed now. With a
    // matching one the check gets past the fingerprint and fails on pack.mcmeta.
    const Json sha1 = c.what == "broken pack" ? Json(sha1_hex(bytes)) : c.sha1;
    const auto result = verify_server_pack(inst(), "abc", find_managed_nexo_pack("abc", packs(sha1)), "Survie");
    EXPECT_THAT(result, FailsWith(c.error));
    // Whatever the failure, no folder appears under the final name and nothing is activated.
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_FALSE(fs::exists(inst() / "options.txt"));
    // No staging folder is left behind.
    for (const auto& e : fs::directory_iterator(rp())) EXPECT_FALSE(e.path().filename().string().ends_with(".partial"));
  }
}

TEST_F(VerifyTest, NothingToDo) {
  const std::string good = sha1_hex(bytes);
  // The entry is complete and its SHA-1 is right; only the forced flag is off.
  const Json plain = Json::array({{{"name", "nexo-abc.zip"}, {"managed_by", "nexo"}, {"forced", false}, {"sha1", good}}});
  EXPECT_TRUE(verify_server_pack(inst(), "abc", find_managed_nexo_pack("abc", plain), "Survie"));
  EXPECT_TRUE(verify_server_pack(inst(), "abc", std::nullopt, "Survie"));
  // An id of 81 characters counts as nothing to do, not as an error.
  const std::string long_id(81, 'a');
  EXPECT_TRUE(verify_server_pack(inst(), long_id, ManagedNexoPack{"bad"}, "Survie"));
  // The archive is still in resourcepacks, so these early returns do not park it either.
  EXPECT_EQ(tree(inst()), (std::map<std::string, std::string>{{"resourcepacks", "d"}, {"resourcepacks/nexo-abc.zip", bytes}}));
}

TEST_F(VerifyTest, StrangersFolderUnderTheNameIsLeftAndTheNextNameUsed) {
  // A record that is not forty hex digits does not make the folder this instance's, so it may not
  // be replaced.
  write(folder() / ".corvan-nexo.sha1", "not forty digits");
  write(folder() / "mine.png", "player's");
  ASSERT_TRUE(verify());
  EXPECT_EQ(read(folder() / "mine.png"), "player's");
  EXPECT_TRUE(fs::exists(rp() / "Survie - Pack officiel" / "pack.mcmeta"));
  // The activated name is the folder really used, not the display name.
  EXPECT_EQ(read(inst() / "options.txt"), "resourcePacks:[\"vanilla\",\"fabric\",\"file/Survie - Pack officiel\"]\n");
}

TEST_F(VerifyTest, ActivationFailureKeepsTheArchiveInPlace) {
  // The list parses but holds a number where a pack name belongs, so the check fails only after
  // unpacking, at activation.
  write(inst() / "options.txt", "resourcePacks:[1]\n");
  const auto result = verify();
  EXPECT_THAT(result, FailsWith(PackError{K::OptionsUnreadable,
                                          "Liste des packs dans options.txt illisible ; fichier conserve."}));
  // Parking comes after activation, so a failed launch leaves the archive where the next check
  // looks for it.
  EXPECT_TRUE(fs::exists(archive()));
}

}  // namespace
}  // namespace app::upkeep
