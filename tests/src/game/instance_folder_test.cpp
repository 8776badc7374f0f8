// Instance folders bound to their instance by a marker: the rules of names and identifiers, reading and writing
// the marker, and choosing the folder of an instance.

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files/files.hpp"
#include "src/game/instance_folder.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace app::game {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
// What a marker read or an identifier look-up gives.
using Found = std::expected<std::optional<std::string>, InstanceFolderError>;
using Kind = InstanceFolderError::Kind;
using testsupport::FailsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds the error side of an expected, so a whole result, kind and message together, can be
// compared with EXPECT_EQ.
std::unexpected<InstanceFolderError> refused(Kind kind, std::string message) {
  return std::unexpected(InstanceFolderError{kind, std::move(message)});
}

// Makes the parent folders first, since ofstream does not. The stream is a temporary that closes
// at the end of the statement, so the bytes are in the file before the next call reads them.
// Binary mode keeps newlines and sizes exact, and an existing file is replaced.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A failed read gives "<missing>" rather than an empty string, so it cannot pass for an empty
// file.
std::string read(const fs::path& path) { return platform::read_file(path).value_or("<missing>"); }

// Sorted because directory_iterator gives entries in no fixed order. Dot files are listed too,
// which is how a leftover temporary would show.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a fresh temporary folder. The instances folder does not exist until a test writes
// into it, and some tests rely on that.
class InstanceFolders : public ::testing::Test {
 protected:
  fs::path instances() const { return data_ / "instances"; }
  // Writes the marker bytes directly instead of calling bind_instance_folder, so a test can set up
  // any state, such as two folders with one identifier.
  void mark(const std::string& folder, std::string_view id) {
    write(instances() / folder / ".corvan-instance-id.json", instance_marker_bytes(id));
  }
  // Takes name and identifier from the same config. The identifier look-up is passed on whole,
  // error included, so deciding what to do with it is left to resolve_instance_folder.
  std::expected<std::string, InstanceFolderError> resolve(const Json& config) {
    return resolve_instance_folder(data_, core::json::get_string(config, "/name"), instance_id_from_config(config));
  }

  testsupport::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path data_ = dir_ / ".AmbervaleMC Launcher";
};

TEST_F(InstanceFolders, NameRulesComeBeforeAnyLook) {
  struct Case {
    Json name;
    std::optional<std::string> error;  // nullopt: accepted
  };
  // Two messages are told apart. A name that is not a string, or that ends in a dot or space, gets
  // the French one, "..." included. The exact names "." and "..", an empty name, a slash, a tab or
  // a non-ASCII letter get the English one, which repeats the name.
  const Case cases[] = {
      {"Survie", std::nullopt},
      {" Survie", std::nullopt},  // a leading space is fine
      {"Survie.", "Nom de dossier d'instance invalide"},
      {"Survie ", "Nom de dossier d'instance invalide"},
      {"...", "Nom de dossier d'instance invalide"},
      {".", "invalid instance name: ."},
      {"..", "invalid instance name: .."},
      {"Sur/vie", "invalid instance name: Sur/vie"},
      {"Sur\tvie", "invalid instance name: Sur\tvie"},
      {"Étoile", "invalid instance name: Étoile"},  // the launch would refuse it: refused before any folder exists
      {"", "invalid instance name: "},
      {nullptr, "Nom de dossier d'instance invalide"},
      {42, "Nom de dossier d'instance invalide"},
  };
  for (const auto& c : cases) {
    // The identifier is valid in every case, so only the name can cause a refusal.
    auto resolved = resolve(Json{{"name", c.name}, {"id", "abc"}});
    if (c.error) {
      EXPECT_THAT(resolved, FailsWith(InstanceFolderError{Kind::InvalidName, *c.error})) << c.name;
    } else {
      // An accepted name comes back unchanged: " Survie" keeps its leading space.
      EXPECT_EQ(resolved, c.name.get<std::string>());
    }
  }
  EXPECT_FALSE(fs::exists(instances())) << "resolution creates nothing";
  // A config that is not an object has no name to find and ends like a null name.
  EXPECT_THAT(resolve(Json::array()),
              FailsWith(InstanceFolderError{Kind::InvalidName, "Nom de dossier d'instance invalide"}));
}

TEST_F(InstanceFolders, IdentifiersOfOneTo128SafeBytes) {
  EXPECT_TRUE(is_valid_instance_id(std::string(128, 'a')));
  EXPECT_TRUE(is_valid_instance_id("Ab-9_z"));
  // 129 bytes is one over the limit. Values of the wrong type are errors too, not treated as
  // absent, so a damaged config cannot slip into the path without identifier.
  for (const Json& bad : {Json(std::string(129, 'a')), Json(""), Json(12), Json("a b"), Json(true), Json::array()}) {
    EXPECT_EQ(instance_id_from_config(Json{{"name", "x"}, {"id", bad}}),
              Found(refused(Kind::InvalidId, "Identifiant d'instance invalide")))
        << bad;
  }
  // Null and a missing key both mean "no identifier", which is a success holding nullopt.
  EXPECT_EQ(instance_id_from_config(Json{{"id", nullptr}}), Found(std::nullopt));
  EXPECT_EQ(instance_id_from_config(Json{{"name", "x"}}), Found(std::nullopt));
}

TEST_F(InstanceFolders, WithoutIdentifierTheNameIsTheFolderAndNothingIsListed) {
  mark("Autre", "abc");
  mark("Survie", "zzz");  // would be "already used" if markers were read
  EXPECT_EQ(resolve(Json{{"name", "Survie"}}), "Survie");
  EXPECT_EQ(resolve(Json{{"name", "Survie"}, {"id", nullptr}}), "Survie");
}

TEST_F(InstanceFolders, ABoundFolderWinsOverTheDisplayName) {
  EXPECT_EQ(resolve(Json{{"name", "Survie"}, {"id", "abc"}}), "Survie") << "no instances folder yet";
  ASSERT_TRUE(bind_instance_folder(instances() / "Survie", "abc"));
  // The display name has changed, but the marker holding "abc" is in Survie, so that folder is
  // kept and no "Survie 2" is chosen.
  EXPECT_EQ(resolve(Json{{"name", "Survie 2"}, {"id", "abc"}}), "Survie");
  fs::create_directories(instances() / "Unmarked");
  EXPECT_EQ(resolve(Json{{"name", "Unmarked"}, {"id", "new"}}), "Unmarked") << "an unmarked folder is taken over";
}

TEST_F(InstanceFolders, ConflictsBetweenFolders) {
  mark("A", "abc");
  mark("B", "abc");
  // Z is neither A nor B: the duplicate is found by looking through the markers, and is an error
  // even though the wanted name is free.
  EXPECT_THAT(resolve(Json{{"name", "Z"}, {"id", "abc"}}),
              FailsWith(InstanceFolderError{Kind::DuplicateId, "Plusieurs dossiers portent le même ID d'instance"}));

  // Clears the two "abc" folders, which would otherwise still give DuplicateId here.
  fs::remove_all(instances());
  mark("Survie", "other");
  EXPECT_THAT(resolve(Json{{"name", "Survie"}, {"id", "abc"}}),
              FailsWith(InstanceFolderError{
                  Kind::Taken, "Nom déjà utilisé par une autre instance (" + (instances() / "Survie").string() + ")"}));

  fs::remove_all(instances());
  // A regular file now stands where the folder should be.
  write(instances() / "Survie", "a file");
  EXPECT_THAT(resolve(Json{{"name", "Survie"}, {"id", "abc"}}),
              FailsWith(InstanceFolderError{
                  Kind::NotAFolder, "Dossier d'instance invalide (" + (instances() / "Survie").string() + ")"}));
}

TEST_F(InstanceFolders, ABrokenMarkerElsewhereIsOnlyLogged) {
  write(instances() / "Autre" / ".corvan-instance-id.json", "{broken");
  testsupport::LogCapture logs;
  EXPECT_EQ(resolve(Json{{"name", "Survie"}, {"id", "abc"}}), "Survie");
  EXPECT_TRUE(logs.contains("[game] marqueur d'un autre dossier ignoré: Marqueur d'instance invalide ("));
  // The same broken marker becomes an error once the name asks for its own folder, because it can
  // no longer be told whom that folder belongs to.
  auto own = resolve(Json{{"name", "Autre"}, {"id", "abc"}});
  EXPECT_THAT(own, FailsWith(Kind::BadMarker));
  EXPECT_THAT(own, FailsWith(&InstanceFolderError::message,
                             StartsWith("Marqueur d'instance invalide (" +
                                        (instances() / "Autre" / ".corvan-instance-id.json").string() + "): ")));
}

TEST_F(InstanceFolders, MarkerReading) {
  const fs::path folder = instances() / "Survie";
  const fs::path marker = folder / ".corvan-instance-id.json";
  const std::string where = "(" + marker.string() + ")";
  fs::create_directories(folder);
  EXPECT_EQ(read_instance_marker(folder), Found(std::nullopt)) << "no marker";

  struct Case {
    std::string bytes;
    Found expected;
  };
  // The JSON text is 20 bytes, so 4076 spaces bring it to exactly 4096, the largest marker
  // accepted. The case with one more space, 4097 bytes, is refused although its JSON is still
  // valid.
  const std::string padded = R"({"instanceId":"abc"})" + std::string(4096 - 20, ' ');
  const Case cases[] = {
      {"{\n  \"other\": 1,\n  \"instanceId\" : \"abc\"\n}\n", Found("abc")},
      {padded, Found("abc")},
      {padded + " ", refused(Kind::BadMarker, "Marqueur d'instance invalide " + where)},
      {R"({"instanceId":12})", refused(Kind::BadMarker, "Identifiant absent du marqueur " + where)},
      {R"(["abc"])", refused(Kind::BadMarker, "Identifiant absent du marqueur " + where)},
      {R"({"instanceId":"a b"})", refused(Kind::BadMarker, "Identifiant invalide dans le marqueur " + where)},
  };
  for (const auto& c : cases) {
    write(marker, c.bytes);
    // Only the first 40 bytes are printed, to keep the padded cases readable on failure.
    EXPECT_EQ(read_instance_marker(folder), c.expected) << c.bytes.substr(0, 40);
  }
  // An empty file is a bad marker, not a missing one. Its message goes on after a colon with a
  // detail whose wording is left open, hence StartsWith.
  write(marker, "");
  auto empty = read_instance_marker(folder);
  EXPECT_THAT(empty, FailsWith(Kind::BadMarker));
  EXPECT_THAT(empty,
              FailsWith(&InstanceFolderError::message, StartsWith("Marqueur d'instance invalide " + where + ": ")));

  // A link, even to a good marker, is refused.
  write(dir_ / "elsewhere.json", instance_marker_bytes("abc"));
  // The path must be free before the link can be created. The later remove deletes the link
  // itself, not its target.
  fs::remove(marker);
  fs::create_symlink(dir_ / "elsewhere.json", marker);
  EXPECT_EQ(read_instance_marker(folder), Found(refused(Kind::BadMarker, "Marqueur d'instance invalide " + where)));
  fs::remove(marker);
  fs::create_directory(marker);
  EXPECT_EQ(read_instance_marker(folder), Found(refused(Kind::BadMarker, "Marqueur d'instance invalide " + where)));
}

TEST_F(InstanceFolders, BindingWritesTheExactMarkerOnceAndNothingElse) {
  const fs::path folder = instances() / "Survie";
  ASSERT_THAT(bind_instance_folder(folder, "abc"), testsupport::Succeeded());
  EXPECT_EQ(read(folder / ".corvan-instance-id.json"), "{\"instanceId\":\"abc\"}\n");
  // 20 bytes of JSON and the final newline.
  EXPECT_EQ(read(folder / ".corvan-instance-id.json").size(), 21u);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{".corvan-instance-id.json"}) << "no temporary left";

  // An unchanged write time shows that binding again with the same identifier succeeds without
  // rewriting the marker.
  const auto before = fs::last_write_time(folder / ".corvan-instance-id.json");
  EXPECT_THAT(bind_instance_folder(folder, "abc"), testsupport::Succeeded());
  EXPECT_EQ(fs::last_write_time(folder / ".corvan-instance-id.json"), before);

  EXPECT_THAT(bind_instance_folder(folder, "xyz"),
              FailsWith(InstanceFolderError{Kind::Taken,
                                            "Dossier d'instance déjà lié à un autre ID (" + folder.string() + ")"}));

  fs::create_directories(dir_ / "real");
  // The link leads to a real folder, yet binding through it is refused, and the check on "real"
  // shows that nothing was written behind it.
  fs::create_symlink(dir_ / "real", instances() / "Link");
  EXPECT_THAT(bind_instance_folder(instances() / "Link", "abc"),
              FailsWith(InstanceFolderError{Kind::NotAFolder,
                                            "Dossier d'instance invalide (" + (instances() / "Link").string() + ")"}));
  EXPECT_FALSE(fs::exists(dir_ / "real" / ".corvan-instance-id.json"));
}

// Sixteen threads bind one folder that does not exist yet, first all with "abc", then each with
// its own identifier, "id0" to "id15".
TEST_F(InstanceFolders, BindersRacingForOneFolderAgreeOnOneMarker) {
  const fs::path folder = instances() / "Survie";
  for (const bool same_id : {true, false}) {
    fs::remove_all(instances());
    // Sized before the threads start, so each one writes only its own element and no lock is
    // needed.
    std::vector<std::expected<void, InstanceFolderError>> results(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        results[i] = bind_instance_folder(folder, same_id ? std::string("abc") : "id" + std::to_string(i));
      });
    }
    // Results and marker are read only after every thread has ended.
    for (auto& t : threads) t.join();
    const std::string marker = read(folder / ".corvan-instance-id.json");
    ASSERT_THAT(marker, StartsWith("{\"instanceId\":\""));
    std::size_t won = 0;
    for (const auto& r : results) {
      if (r) {
        ++won;
      } else {
        EXPECT_THAT(r, FailsWith(Kind::Taken));
        // A loser may meet the winner's marker at different moments, so either message is
        // accepted, but the kind must be Taken.
        EXPECT_TRUE(r.error().message.starts_with("Dossier d'instance déjà lié à un autre ID (") ||
                    r.error().message.starts_with("Conflit de marqueur d'instance ("))
            << r.error().message;
      }
    }
    // With one shared identifier all 16 calls succeed, whoever wrote the marker. With 16 different
    // ones exactly one may win.
    EXPECT_EQ(won, same_id ? 16u : 1u);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{".corvan-instance-id.json"});
  }
}

}  // namespace
}  // namespace app::game
