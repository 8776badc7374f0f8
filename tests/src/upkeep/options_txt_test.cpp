// The resource-pack line of options.txt: both parsers, the initial activation and the server pack's
// activation, byte for byte.

#include "src/upkeep/options_txt.hpp"

#include <sys/stat.h>
#include <unistd.h>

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
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using List = std::vector<std::string>;
using K = PackError::Kind;

TEST(ResourcePacksOption, LenientParser) {
  // The line must start with exactly resourcePacks: so a leading space or a lower-case p does not
  // match. Blanks and a CR around the list are trimmed, entries that are not strings are dropped
  // ([1,"a"] gives "a"), and with no usable line the result is vanilla and fabric.
  const std::pair<std::string, List> cases[] = {
      {"", {"vanilla", "fabric"}},
      {"a:1\nresourcePacks:[\"x\",\"y\"]\n", {"x", "y"}},
      {"resourcePacks:[1,\"a\"]", {"a"}},
      {"resourcePacks:  [\"a\"]  \r\nb:2", {"a"}},
      {" resourcePacks:[\"a\"]", {"vanilla", "fabric"}},
      {"resourcePacks:\"a\"\nresourcePacks:[\"second\"]", {"second"}},  // a line that fails is passed over
      {"resourcePacks:[", {"vanilla", "fabric"}},
      {"resourcepacks:[\"a\"]", {"vanilla", "fabric"}},
  };
  for (const auto& [text, list] : cases) EXPECT_EQ(parse_resource_packs_option(text), list) << text;
}

class OptionsTest : public ::testing::Test {
 protected:
  fs::path options() const { return dir / "options.txt"; }
  testsupport::TempDir dir;
};

TEST_F(OptionsTest, InitialActivationCreatesTheFileOnlyWhenItIsMissing) {
  // Of the forced packs the later one comes first, B before A, between vanilla and fabric; the
  // optional C goes last. The vanilla passed in is not listed a second time.
  activate_resource_packs(dir.path(), {{true, "file/A"}, {true, "file/B"}, {false, "file/C"}, {false, "vanilla"}});
  EXPECT_EQ(read(options()), "resourcePacks:[\"vanilla\",\"file/B\",\"file/A\",\"fabric\",\"file/C\"]\n");

  // From then on the player's list stays: a forced pack switched off is only reported.
  write(options(), "lang:fr\r\nresourcePacks:[\"vanilla\",\"file/A\"]\r\n");
  testsupport::LogCapture logs;
  activate_resource_packs(dir.path(), {{true, "file/A"}, {true, "file/B"}, {false, "file/C"}});
  // Both CRLF ends survive. file/B is reported but not added, and file/C, which is not forced, is
  // left out without a message.
  EXPECT_EQ(read(options()), "lang:fr\r\nresourcePacks:[\"vanilla\",\"file/A\"]\r\n");
  EXPECT_THAT(logs.messages(),
              ElementsAre("[VEXL] resource-pack obligatoire desactive par le joueur, laisse tel quel (a reactiver par "
                          "le joueur dans Options > Packs de ressources) : file/B"));
}

TEST_F(OptionsTest, InitialActivationFailuresAreLogged) {
  testsupport::LogCapture logs;
  write(options(), "resourcePacks:[\"\xff\"]\n");
  activate_resource_packs(dir.path(), {{true, "file/A"}});
  EXPECT_EQ(read(options()), "resourcePacks:[\"\xff\"]\n");
  fs::remove(options());
  fs::create_directory(options());
  activate_resource_packs(dir.path(), {{true, "file/A"}});
  // A file in the place of the instance folder gives "Not a directory" rather than a missing
  // options.txt, so it is logged and no new list is written.
  write(dir / "file-not-folder", "x");
  activate_resource_packs(dir / "file-not-folder", {{true, "file/A"}});
  EXPECT_THAT(logs.messages(),
              ElementsAre("[VEXL] options.txt illisible, laisse intact: stream did not contain valid UTF-8",
                          "[VEXL] options.txt illisible, laisse intact: Is a directory",
                          "[VEXL] options.txt illisible, laisse intact: Not a directory"));
}

// A pack folder of instance "abc" under another name than the current one.
void make_pack_folder(const fs::path& folder, std::string_view owner = "abc") {
  // Both markers are written because is_nexo_pack_folder needs them for a folder whose name does
  // not follow the nexo- form.
  write(folder / ".corvan-nexo.sha1", std::string(40, 'a'));
  write(folder / ".corvan-nexo.owner", owner);
}

TEST_F(OptionsTest, ServerPackActivationBytes) {
  make_pack_folder(dir / "resourcepacks/Survie");
  make_pack_folder(dir / "resourcepacks/Old Name");
  make_pack_folder(dir / "resourcepacks/Other", "xyz");
  // No folder of this name exists in the test, so the entry is recognised by its form alone, with
  // hex digits in either case.
  const std::string sha_form = "file/nexo-abc-" + std::string(20, 'A') + std::string(20, 'f');
  struct Case {
    std::string what;
    std::optional<std::string> before;  // nullopt: no options.txt
    std::string after;
  };
  // The server pack goes to the end of the list, even if it stood earlier, once the old forms of
  // this instance's pack are taken out. Other entries keep their order and duplicates, and
  // file/Other stays because its owner marker says xyz. A rewritten line loses the blanks around
  // its list but keeps its line end; a last line without one gets an LF before the new line.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "resourcePacks:[\"vanilla\",\"fabric\",\"file/Survie\"]\n"},
      {"empty", "", "resourcePacks:[\"vanilla\",\"fabric\",\"file/Survie\"]\n"},
      {"no pack line, no final LF", "a:1", "a:1\nresourcePacks:[\"vanilla\",\"fabric\",\"file/Survie\"]\n"},
      {"CRLF kept", "a:1\r\nresourcePacks:[\"file/Survie\",\"x\"]\r\nb:2\r\n",
       "a:1\r\nresourcePacks:[\"x\",\"file/Survie\"]\r\nb:2\r\n"},
      {"spaces around", "resourcePacks: [\"file/nexo-abc.zip\"] \n", "resourcePacks:[\"file/Survie\"]\n"},
      {"every old form removed, others kept twice",
       "resourcePacks:[\"x\",\"file/nexo-abc.zip\",\"x\",\"file/Old Name\",\"" + sha_form +
           "\",\"file/Other\",\"file/Survie\",\"file/nexo-abc.zip\"]\n",
       "resourcePacks:[\"x\",\"x\",\"file/Other\",\"file/Survie\"]\n"},
      {"only the first pack line", "resourcePacks:[\"a\"]\nresourcePacks:[\"b\"]\n",
       "resourcePacks:[\"a\",\"file/Survie\"]\nresourcePacks:[\"b\"]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(options());
    if (c.before) write(options(), *c.before);
    ASSERT_TRUE(activate_server_pack(dir.path(), "abc", "Survie"));
    EXPECT_EQ(read(options()), c.after);
    // The new text goes through a temporary file named after the process id, which must be gone
    // after a success.
    EXPECT_THAT(tree(dir.path()).count("options.nexo-" + std::to_string(::getpid()) + ".tmp"), 0u);
  }
}

TEST_F(OptionsTest, ServerPackActivationLeavesAnUnchangedOrUnreadableFileAlone) {
  make_pack_folder(dir / "resourcepacks/Survie");
  // The pack is already last, so the computed list equals the one in the file.
  const std::string already = "resourcePacks:[\"vanilla\",\"file/Survie\"]\n";
  write(options(), already);
  struct stat before {};
  ::stat(options().c_str(), &before);
  ASSERT_TRUE(activate_server_pack(dir.path(), "abc", "Survie"));
  struct stat after {};
  ::stat(options().c_str(), &after);
  // Replacing the file through the temporary one would give it another inode.
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced

  // The parser used here is strict. The lenient one takes "a" from the first text, but a rewrite
  // from such a partial list would lose what the player's line held.
  for (const std::string text : {"resourcePacks:[1,\"a\"]\n", "resourcePacks:\n", "resourcePacks:[\"a\"] x\n"}) {
    write(options(), text);
    const auto result = activate_server_pack(dir.path(), "abc", "Survie");
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(),
              (PackError{K::OptionsUnreadable, "Liste des packs dans options.txt illisible ; fichier conserve."}));
    EXPECT_EQ(read(options()), text);
  }
  write(options(), "\xff\n");
  EXPECT_EQ(activate_server_pack(dir.path(), "abc", "Survie").error(),
            (PackError{K::OptionsUnreadable, "Lecture d'options.txt impossible : stream did not contain valid UTF-8"}));
}

TEST_F(OptionsTest, LeftoverTemporaryFailsOnceAndIsRemoved) {
  write(options(), "resourcePacks:[\"vanilla\"]\n");
  const fs::path tmp = dir / ("options.nexo-" + std::to_string(::getpid()) + ".tmp");
  write(tmp, "left by an earlier run");
  const auto first = activate_server_pack(dir.path(), "abc", "Survie");
  ASSERT_FALSE(first);
  // The temporary file is created only if its name is free, so the leftover is not reused.
  EXPECT_EQ(first.error(), (PackError{K::OptionsWrite, "Activation du pack Nexo impossible : File exists"}));
  EXPECT_EQ(read(options()), "resourcePacks:[\"vanilla\"]\n");
  // The failed call removes the leftover, which is what lets the second call go through.
  EXPECT_FALSE(fs::exists(tmp));
  // No Survie folder exists here: activation writes the entry without requiring the folder.
  ASSERT_TRUE(activate_server_pack(dir.path(), "abc", "Survie"));
  EXPECT_EQ(read(options()), "resourcePacks:[\"vanilla\",\"file/Survie\"]\n");
}

TEST_F(OptionsTest, NexoPackEntryForms) {
  make_pack_folder(dir / "resourcepacks/Named");
  // Three forms count as this instance's pack: the zip name, the name with exactly 40 hex digits,
  // and a folder directly under resourcepacks with valid markers. All three need the file/ prefix.
  // 39 digits, a 'g', another id, a deeper path or a folder that does not exist are refused.
  const std::pair<std::string, bool> cases[] = {
      {"file/nexo-abc.zip", true},
      {"file/Named", true},
      {"file/nexo-abc-" + std::string(40, 'B'), true},
      {"file/nexo-abc-" + std::string(39, 'b'), false},
      {"file/nexo-abc-" + std::string(40, 'g'), false},
      {"file/nexo-abd.zip", false},
      {"file/resourcepacks/Named", false},
      {"file/Missing", false},
      {"Named", false},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(is_nexo_pack_entry(id, dir.path(), "abc"), expected) << id;
}

}  // namespace
}  // namespace app::upkeep
