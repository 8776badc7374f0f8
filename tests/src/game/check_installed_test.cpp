// game_check_installed: what the disk says about an instance, and the marker of an installation it claims.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/game/check_installed.hpp"
#include "src/game/instance_folder.hpp"
#include "tests/support/temp_dir.hpp"

namespace app::game {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
// What a marker read or an identifier look-up gives when it succeeds.
using Found = std::expected<std::optional<std::string>, InstanceFolderError>;

// Runs game_check_installed on a temporary roaming folder. install() lays out the files of a
// version and an instance, check() passes a payload together with the fixture's session state, and
// the tests compare the whole JSON answer and look for the marker file.
class CheckInstalled : public ::testing::Test {
 protected:
  Json check(const Json& payload) {
    LaunchSystem system;
    // Stands in for the system's roaming folder, so the check sees only what a test put in the
    // temporary one.
    system.roaming_folder = [this] { return std::expected<fs::path, std::string>(roaming_.path()); };
    return game_check_installed(payload, [this] { return session_; }, system);
  }
  // A complete installation of `version` below the data folder, with these folders in the instance.
  void install(const fs::path& data, const std::string& version, std::initializer_list<const char*> folders,
               const std::string& instance = "Survie") {
    fs::create_directories(data / "versions" / version);
    // The jar carries the version's name inside a folder of the same name, as in
    // versions/1.21.2/1.21.2.jar.
    std::ofstream(data / "versions" / version / (version + ".jar")) << "jar";
    for (const char* folder : folders) fs::create_directories(data / "instances" / instance / folder);
  }
  fs::path data() const { return roaming_ / ".AmbervaleMC Launcher"; }

  testsupport::TempDir roaming_;
  // Empty means that the session is accepted. A value is the refusal that the check hands back.
  std::optional<CommandError> session_;
};

const Json kInstalled = Json{{"success", true}, {"installed", true}};
const Json kNotInstalled = Json{{"success", true}, {"installed", false}};

TEST_F(CheckInstalled, WithoutASessionTheDiskIsNotTouched) {
  session_ = session_required();
  EXPECT_EQ(check(Json{{"name", "Survie"}}),
            (Json{{"success", false},
                  {"error", "Authentification Microsoft requise - reconnectez-vous avec Microsoft"},
                  {"code", "SESSION_REQUIRED"},
                  {"isInstalled", false}}));
}

TEST_F(CheckInstalled, TheJarAndTheLoaderFoldersMakeAnInstallation) {
  const Json vanilla = {{"name", "Survie"}};
  EXPECT_EQ(check(vanilla), kNotInstalled) << "empty data folder";
  // A payload without "loadder" falls back to version 1.21.2 and asks for the saves folder, so
  // exactly these are created.
  install(data(), "1.21.2", {"saves"});
  EXPECT_EQ(check(vanilla), kInstalled) << "no loadder: 1.21.2 and saves";
  EXPECT_FALSE(fs::exists(data() / "instances" / "Survie" / ".corvan-instance-id.json"))
      << "without an identifier no marker is written";

  struct Case {
    const char* type;
    std::initializer_list<const char*> folders;
    bool installed;
  };
  // Fabric needs .fabric and mods, whatever the case of its name, and forge needs mods and config.
  // For neoforge saves is enough, while mods alone does not do for quilt.
  const Case cases[] = {
      {"FaBrIc", {".fabric", "mods"}, true}, {"fabric", {"mods"}, false},       {"forge", {"mods", "config"}, true},
      {"forge", {"mods"}, false},           {"neoforge", {"saves"}, true},    {"quilt", {"mods"}, false},
  };
  for (const auto& c : cases) {
    // Cleared for each case, since folders left behind would count for the next: the config folder
    // of the first forge case would make the second one pass.
    fs::remove_all(data());
    install(data(), "1.20.1", c.folders);
    const Json payload = {{"name", "Survie"}, {"loadder", {{"loadder_type", c.type}, {"minecraft_version", "1.20.1"}}}};
    EXPECT_EQ(check(payload), c.installed ? kInstalled : kNotInstalled) << c.type;
  }
}

TEST_F(CheckInstalled, TheDataFolderIsTheDottedNameUnderTheRoamingFolder) {
  install(roaming_ / "Mine", "1.21.2", {"saves"});
  EXPECT_EQ(check(Json{{"name", "Survie"}, {"dataDirectory", "Mine"}}), kNotInstalled) << "never the bare name";
  install(roaming_ / ".Mine", "1.21.2", {"saves"});
  EXPECT_EQ(check(Json{{"name", "Survie"}, {"dataDirectory", "Mine"}}), kInstalled);
  // Empty, a lone dot, a path separator and a trailing dot: each is refused with an error, not
  // reported as merely absent.
  for (const char* bad : {"", ".", "a/b", "x."}) {
    EXPECT_EQ(check(Json{{"name", "Survie"}, {"dataDirectory", bad}}),
              (Json{{"success", false}, {"error", "Nom de dossier de données invalide"}, {"isInstalled", false}}))
        << bad;
  }
}

TEST_F(CheckInstalled, AVersionThatIsNoPlainNameIsNotInstalled) {
  // A complete installation is in place, so a "not installed" answer below can only come from the
  // version's name.
  install(data(), "1.21.2", {"saves"});
  for (const char* version : {"../1.21.2", "1.21.2/..", "..", ""}) {
    EXPECT_EQ(check(Json{{"name", "Survie"}, {"loadder", {{"minecraft_version", version}}}}), kNotInstalled)
        << version;
  }
}

TEST_F(CheckInstalled, ACompleteInstallationIsClaimedByItsInstance) {
  install(data(), "1.21.2", {"saves"});
  // The first check with an identifier writes the marker. The checks after it depend on that
  // claim.
  EXPECT_EQ(check(Json{{"name", "Survie"}, {"id", "survie"}}), kInstalled);
  EXPECT_EQ(read_instance_marker(data() / "instances" / "Survie"), Found("survie"));
  // The folder now belongs to "survie", so another identifier under the same name gets an error
  // that gives the folder's path.
  EXPECT_EQ(check(Json{{"name", "Survie"}, {"id", "other"}}),
            (Json{{"success", false},
                  {"error", "Nom déjà utilisé par une autre instance (" + (data() / "instances" / "Survie").string() + ")"},
                  {"isInstalled", false}}));
  // There is no folder called Renamed. The identifier leads to Survie, whose marker holds it.
  EXPECT_EQ(check(Json{{"name", "Renamed"}, {"id", "survie"}}), kInstalled) << "found by its marker";
  // The identifier does not replace the name: without one the payload is refused, although the
  // marker would match.
  EXPECT_EQ(check(Json{{"id", "survie"}}),
            (Json{{"success", false}, {"error", "Nom de dossier d'instance invalide"}, {"isInstalled", false}}));
  EXPECT_EQ(check(Json::array()),
            (Json{{"success", false}, {"error", "Nom de dossier d'instance invalide"}, {"isInstalled", false}}));
  // An incomplete installation is not claimed.
  fs::create_directories(data() / "instances" / "Half");
  // The version's jar is there from install() above, but this instance has no saves folder.
  EXPECT_EQ(check(Json{{"name", "Half"}, {"id", "half"}}), kNotInstalled);
  EXPECT_FALSE(fs::exists(data() / "instances" / "Half" / ".corvan-instance-id.json"));
}

}  // namespace
}  // namespace app::game
