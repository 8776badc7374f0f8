/*
 * Pins down the registry of installed pack files: its exact JSON text, what the parser accepts,
 * and how it is loaded from and saved to the game directory. The results keep two states apart: an
 * empty ManagedState means nothing is recorded, while nullopt means a registry is there but cannot
 * be used. The last two tests cover the path handling around it, namely turning bundle entries
 * into paths relative to a folder and deriving the game directory from the data folder.
 */
#include <gtest/gtest.h>


#include "tests/mc-launcher/packfiles/game_folder.hpp"
#include "tests/support/expected_matchers.hpp"

namespace {

using mcl::ManagedState;
using testsupport::packfiles::GameFolder;
namespace fs = std::filesystem;

// Two different digests of 40 hex digits, so an entry that ends up with another file's digest is
// noticed.
const std::string kShaA = "0123456789abcdef0123456789abcdef01234567";
const std::string kShaB = "89abcdef0123456789abcdef0123456789abcdef";

TEST(ManagedStateFormat, WritesPrettySortedWithoutFinalNewline) {
  EXPECT_EQ(mcl::serialize_managed_state(ManagedState{}), "{\n  \"version\": 1,\n  \"files\": {}\n}");

  ManagedState one;
  one.files["mods/a.jar"] = kShaA;
  EXPECT_EQ(mcl::serialize_managed_state(one),
            "{\n  \"version\": 1,\n  \"files\": {\n    \"mods/a.jar\": \"" + kShaA + "\"\n  }\n}");

  // Byte order: upper-case letters sort before lower-case ones, "mods/" before "mods2".
  ManagedState several;
  // The entries are added in reverse of the expected output, which shows that insertion order has
  // no effect. '/' is 0x2F and '2' is 0x32, hence "mods/b.jar" before "mods2/x".
  several.files["mods2/x"] = kShaB;
  several.files["mods/b.jar"] = kShaB;
  several.files["Mods/a.jar"] = kShaA;
  EXPECT_EQ(mcl::serialize_managed_state(several),
            "{\n  \"version\": 1,\n  \"files\": {\n    \"Mods/a.jar\": \"" + kShaA + "\",\n    \"mods/b.jar\": \"" +
                kShaB + "\",\n    \"mods2/x\": \"" + kShaB + "\"\n  }\n}");
  // Comparing after a round trip proves that the pretty layout is also accepted by the parser, not
  // just the compact texts used below.
  EXPECT_EQ(mcl::parse_managed_state(mcl::serialize_managed_state(several)), several);
}

TEST(ManagedStateFormat, ReadsOnlyWellFormedVersionOneDocuments) {
  ManagedState recorded;
  recorded.files["mods/a.jar"] = kShaA;
  const std::string files = "{\"mods/a.jar\":\"" + kShaA + "\"}";

  struct Case {
    std::string text;
    // nullopt stands for a refused document, ManagedState{} for a valid one without files.
    std::optional<ManagedState> expected;
  };
  // An object may list its keys in either order and carry unknown ones, and a missing "files"
  // means empty. The array form is positional, version first, so [1,files] is read but the swapped
  // or longer array is not. 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits, so it
  // must be refused before narrowing. The byte 0xFF can never occur in valid UTF-8.
  const std::vector<Case> cases = {
      {"{\"version\":1,\"files\":" + files + "}", recorded},
      {"{\"files\":" + files + ",\"version\":1}", recorded},
      {"{\"version\":1}", ManagedState{}},
      {"{\"version\":1,\"files\":{},\"extra\":[1,2]}", ManagedState{}},
      {" \t\r\n{\"version\":1,\"files\":" + files + "} \t\r\n", recorded},
      {"[1]", ManagedState{}},
      {"[1," + files + "]", recorded},
      // Refused:
      {"{\"version\":1} x", std::nullopt},
      {"{\"version\":1}{}", std::nullopt},
      {"{\"version\":1,\"version\":1}", std::nullopt},
      {"{\"version\":1,\"files\":{\"a\":\"" + kShaA + "\",\"a\":\"" + kShaA + "\"}}", std::nullopt},
      {"{\"files\":{}}", std::nullopt},
      {"{\"version\":2,\"files\":{}}", std::nullopt},
      {"{\"version\":0}", std::nullopt},
      {"{\"version\":\"1\"}", std::nullopt},
      {"{\"version\":1.0}", std::nullopt},
      {"{\"version\":-1}", std::nullopt},
      {"{\"version\":4294967297}", std::nullopt},
      {"{\"version\":1,\"files\":[]}", std::nullopt},
      {"{\"version\":1,\"files\":null}", std::nullopt},
      {"{\"version\":1,\"files\":{\"a\":1}}", std::nullopt},
      {"[]", std::nullopt},
      {"[1," + files + ",3]", std::nullopt},
      {"[" + files + ",1]", std::nullopt},
      {"\"version\"", std::nullopt},
      {"", std::nullopt},
      {"{\"version\":1,\"files\":{\"\xff\":\"x\"}}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mcl::parse_managed_state(c.text), c.expected) << c.text;
}

TEST(ManagedStateFile, MissingIsEmptyWhileUnreadableIsNoRegistry) {
  GameFolder game;
  EXPECT_EQ(mcl::load_managed_state(game.game_dir()), ManagedState{});
  // A missing folder counts like a missing file: nothing recorded yet, and no error.
  EXPECT_EQ(mcl::load_managed_state(game.full("not-created-yet")), ManagedState{});

  game.write(".corv-managed-state.json", "{\"version\":1,");
  EXPECT_EQ(mcl::load_managed_state(game.game_dir()), std::nullopt);

  // The broken file has to go first, since a folder cannot be created where a file stands. The
  // folder then gives a registry path that exists but cannot be read as a file.
  fs::remove(game.at(".corv-managed-state.json"));
  game.mkdir(".corv-managed-state.json");
  EXPECT_EQ(mcl::load_managed_state(game.game_dir()), std::nullopt);
}

TEST(ManagedStateFile, SaveCreatesTheFolderAndReplacesTheFileWholesale) {
  GameFolder game;
  // Neither "nested" nor "instance" exists yet, so the save has to create both levels.
  const std::string fresh = game.full("nested/instance");
  ManagedState state;
  state.files["mods/a.jar"] = kShaA;
  ASSERT_TRUE(mcl::save_managed_state(state, fresh));
  EXPECT_EQ(GameFolder::read_file(fs::path(fresh) / ".corv-managed-state.json"), mcl::serialize_managed_state(state));
  EXPECT_EQ(mcl::load_managed_state(fresh), state);

  // Saving an empty state must drop the old entry instead of merging with it, and the temporary
  // file must not be left behind.
  state.files.clear();
  ASSERT_TRUE(mcl::save_managed_state(state, fresh));
  EXPECT_EQ(mcl::load_managed_state(fresh), ManagedState{});
  EXPECT_FALSE(fs::exists(fs::path(fresh) / ".corv-managed-state.json.tmp"));
}

TEST(ManagedStateFile, FailedSaveKeepsThePreviousRegistry) {
  GameFolder game;
  ManagedState before;
  before.files["mods/a.jar"] = kShaA;
  ASSERT_TRUE(mcl::save_managed_state(before, game.game_dir()));
  // The temporary file cannot be written: a folder with content stands in its place.
  game.write(".corv-managed-state.json.tmp/blocker", "x");
  // This state is empty and so differs from the one saved before; if the failed save had touched
  // the registry, the final load would no longer return the old entry.
  ManagedState after;
  EXPECT_THAT(mcl::save_managed_state(after, game.game_dir()), testsupport::FailsWith(std::errc::is_a_directory));
  EXPECT_EQ(mcl::load_managed_state(game.game_dir()), before);
}

TEST(CollectEntriesUnderDir, MapsEntriesOfTheFolderToTheirExpectedDigest) {
  // The label is empty unless given; only the v.json entry below sets one.
  auto entry = [](std::string path, std::optional<std::string> sha1, std::optional<std::string> label = {}) {
    mcl::BundleFile file;
    file.path = std::move(path);
    file.sha1 = std::move(sha1);
    file.label = std::move(label);
    return file;
  };
  const std::vector<mcl::BundleFile> entries = {
      entry("/d/inst/mods/a.jar", kShaA),
      entry("\\d\\inst\\mods\\b.jar", kShaA),
      entry("/d/inst/mods/a.jar", kShaB),           // later one wins
      entry("/d/inst/config/c.txt", std::nullopt),  // no digest
      entry("/d/inst/v.json", kShaA, "CFILE"),
      entry("/d/inst2/mods/x.jar", kShaA),          // a sibling folder with the same prefix
      entry("/d/libraries/l.jar", kShaA),
      entry("/d/inst", kShaB),
  };
  // The folder's own entry maps to the empty relative path. v.json is left out although it has a
  // digest and lies in the folder, because of its label, and inst2 shows that the prefix has to
  // end at a separator.
  const std::map<std::string, std::string> expected = {
      {"", kShaB}, {"mods/a.jar", kShaB}, {"mods/b.jar", kShaA}};
  EXPECT_EQ(mcl::collect_entries_under_dir(entries, "/d/inst"), expected);
}

TEST(PackScope, NormalisesTheDataFolderAndPlacesTheGameDirectory) {
  // Backslashes become slashes and the trailing one is dropped, so the paths built from the root
  // contain no doubled separator.
  const auto with = mcl::new_pack_scope("C:\\Games\\Data\\", "survie", mcl::new_path_policy({}));
  EXPECT_EQ(with.root, "C:/Games/Data");
  EXPECT_EQ(with.game_dir, "C:/Games/Data/instances/survie");
  EXPECT_FALSE(with.has_declaration());
  // Without a declaration the accessor gives an empty set, so has_declaration is what tells "not
  // declared" from "declared but empty".
  EXPECT_TRUE(with.pack_paths().empty());

  mcl::PathPolicy declared = mcl::new_path_policy({});
  declared.pack_paths = std::set<std::string>{"mods/a.jar"};
  declared.mixed_paths = std::set<std::string>{};
  // Both trailing slashes go, and without an instance id the game directory is the data folder
  // itself.
  const auto without = mcl::new_pack_scope("/srv/data//", std::nullopt, declared);
  EXPECT_EQ(without.game_dir, "/srv/data");
  EXPECT_TRUE(without.has_declaration());
  EXPECT_EQ(without.pack_paths(), std::set<std::string>{"mods/a.jar"});
}

}  // namespace
