// The install-profile procedure that Forge and NeoForge share, run through both installers with jars built in
// the test: profile layouts, the libraries each loader's policy fetches, unsafe coordinates and planted links.

#include "mc-launcher/loaders/install_profile.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/mc-launcher/loaders/forge_env.hpp"
#include "tests/support/expected_matchers.hpp"

namespace mcl::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::FailsWith;
using testsupport::Succeeded;

// Each test that covers both loaders loops over this array inside one fixture, so the second
// loader runs against the server and temporary folder the first one used. State that could leak
// has to be cleared by the test itself.
constexpr LoaderKind kKinds[] = {LoaderKind::Forge, LoaderKind::NeoForge};

// Lets a test install a jar it has built itself and then read back what landed on disk. The fake
// server `forge` and the folders come from the base fixture. A helper that publishes must run
// before the install, because "latest" is resolved from what the server offers at that moment.
class ProfileInstall : public ForgeInstallTest {
 protected:
  // Publishes `jar` as the installer of the build that "latest" chooses for `kind`, with `libraries` on their
  // mirrors, and installs it.
  std::expected<Json, LauncherError> install_jar(LoaderKind kind, std::string jar, Recorded& recorded,
                                                 std::vector<ServedLibrary> libraries = {}) {
    // The ready-made release supplies the build that "latest" must resolve to. Just the jar and
    // the mirrored libraries are swapped, so the version lookup goes through the same steps as in
    // an ordinary install.
    LoaderRelease release = kind == LoaderKind::Forge ? forge_current_release() : neoforge_release(false);
    release.jar = std::move(jar);
    release.libraries = std::move(libraries);
    publish(forge, release);
    return install(kind, "latest", recorded);
  }
  // An address on the same fake server but apart from the mirror paths. It lets a test see in the
  // request log whether a file came from a mirror or from the library's own url.
  std::string elsewhere(const std::string& name) const { return forge.base_url() + "/elsewhere/" + name; }

  // The files below "<root>/libraries" with their contents, the installer jar left out.
  std::map<std::string, std::string> library_files(LoaderKind kind) const {
    // Keys are paths relative to "libraries", the form maven_relative gives, so a test can compare
    // the whole map and also catch files that should not be there. Folders are told from files by
    // the stamp "<dir>".
    std::map<std::string, std::string> files;
    const fs::path libraries = loader_folder(kind) / "libraries";
    for (const auto& [path, stamp] : snapshot(libraries)) {
      if (stamp != "<dir>" && path.find("/installer/") == std::string::npos) files[path] = read_all(libraries / path);
    }
    return files;
  }
};

// ---- Layouts ----------------------------------------------------------------------------------------------

TEST_F(ProfileInstall, ProfileLayoutsAndTheirErrors) {
  // The id matters here: it names the folder and the files checked further down,
  // "versions/layout-test/layout-test.json" and the jar next to it.
  const Json version = {{"id", "layout-test"}, {"mainClass", "x"}};
  struct Case {
    std::string name;
    std::string jar;
    // The version JSON returned, or "!forge error|neoforge error" (loader texts), or "!json" for a JSON error.
    std::variant<Json, std::string> expected;
  };
  // The error texts are wrapped in std::string because a bare literal would convert to Json as
  // well and leave the variant ambiguous. In the folder case the nested entry has the id "nested",
  // so an installer that followed "data/version.json" literally would return the wrong document.
  // The old layout without versionInfo is a success that yields a null Json, not an error.
  const std::vector<Case> cases = {
      {"no install profile", testsupport::make_stored_zip({{"version.json", version.dump()}}),
       std::string("!Invalid forge installer|Invalid neoForge installer")},
      {"an install profile that is no JSON", testsupport::make_stored_zip({{"install_profile.json", "{"}}),
       std::string("!json")},
      {"no entry where json points", installer_jar({{"json", "/missing.json"}}, {{"version.json", version.dump()}}),
       std::string("!Invalid additional JSON in forge installer|Unable to read additional JSON from neoForge installer")},
      {"json with a leading slash", installer_jar({{"json", "/version.json"}}, {{"version.json", version.dump()}}),
       version},
      {"json in a folder reads the top entry",
       installer_jar({{"json", "data/version.json"}},
                     {{"data/version.json", Json{{"id", "nested"}}.dump()}, {"version.json", version.dump()}}),
       version},
      {"old layout without versionInfo", installer_jar({{"install", {{"path", "org.test:main:1"}}}}), Json()},
      {"old layout with versionInfo", installer_jar({{"install", Json::object()}, {"versionInfo", version}}), version},
  };
  for (const LoaderKind kind : kKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(kind_name(kind) + ": " + c.name);
      // Without this the version JSON stored by an earlier case would still be there, and the case
      // that expects a null result would find a file it says must not exist.
      fs::remove_all(data / "loader");
      Recorded recorded;
      const auto installed = install_jar(kind, c.jar, recorded);
      // The alternative held by the variant selects the branch: a Json means the install must
      // succeed and return exactly that value, a string means it must fail.
      if (const auto* expected = std::get_if<Json>(&c.expected)) {
        ASSERT_THAT(installed, Succeeded());
        EXPECT_EQ(*installed, *expected);
        // The version JSON is stored when it has an id, under the context's own root.
        const fs::path stored = loader_folder(kind) / "versions/layout-test/layout-test.json";
        // A null result has no id to store under, so for that case the file must be absent. For
        // the object cases it must be present.
        EXPECT_EQ(fs::exists(stored), expected->is_object());
        if (expected->is_object()) {
          EXPECT_EQ(read_all(stored), version_json_text(version));
          // The client jar is expected next to the JSON under the loader version's id, with the
          // vanilla bytes unchanged.
          EXPECT_EQ(read_all(loader_folder(kind) / "versions/layout-test/layout-test.jar"), "vanilla client jar");
        }
        continue;
      }
      const std::string& text = std::get<std::string>(c.expected);
      // This test has to come before the split at '|', since "!json" has no bar and find would
      // return npos.
      if (text == "!json") {
        EXPECT_THAT(installed, FailsWith(LauncherError::Json));
        continue;
      }
      const auto bar = text.find('|');
      // For "!Invalid forge installer|Invalid neoForge installer" the bar is at index 24.
      // substr(1, 23) drops the '!' and gives the Forge text, and substr(25) gives the NeoForge
      // one.
      const std::string message = kind == LoaderKind::Forge ? text.substr(1, bar - 1) : text.substr(bar + 1);
      EXPECT_THAT(installed, FailsWith(LauncherError::loader(message)));
    }
  }
}

TEST_F(ProfileInstall, TheMainArtifactAndTheClientDataComeOutOfTheJar) {
  const std::string main = "net.minecraftforge:forge:1.20.1-47.2.0";
  // For this coordinate the prefix is "maven/net/minecraftforge/forge/1.20.1-47.2.0/". Entries of
  // the jar below it are the ones the current layout copies into the libraries folder.
  const std::string maven_dir = "maven/" + maven_path(main).dir + "/";
  struct Case {
    std::string name;
    Json profile;
    JarEntries entries;
    std::map<std::string, std::string> written;  // below "<root>/libraries", with their contents
    std::vector<std::string> statuses;
  };
  // A missing filePath entry still reports its status but writes nothing, and the install goes on.
  // The folder entry "sub/" yields neither a file nor a status. Client data depends on
  // "processors" being non-empty, not on what a processor says: the one listed names just the
  // server side and the data is still written, while an empty array leaves it in the jar.
  const std::vector<Case> cases = {
      {"old layout: the entry filePath names",
       {{"install", {{"path", main}, {"filePath", "universal.jar"}}}, {"versionInfo", {{"id", "old"}}}},
       {{"universal.jar", "main bytes"}},
       {{maven_relative(main), "main bytes"}},
       {"Extracting forge-1.20.1-47.2.0.jar..."}},
      {"old layout without that entry: nothing written",
       {{"install", {{"path", main}, {"filePath", "missing.jar"}}}},
       {},
       {},
       {"Extracting forge-1.20.1-47.2.0.jar..."}},
      {"current layout: every entry below maven/<dir>, and the client data with processors",
       {{"path", main}, {"json", "v.json"}, {"processors", {{{"sides", {"server"}}}}}},
       {{"v.json", "{}"},
        {maven_dir + "forge-1.20.1-47.2.0.jar", "main bytes"},
        {maven_dir + "forge-1.20.1-47.2.0-universal.jar", "universal bytes"},
        {maven_dir + "sub/", ""},
        {"data/client.lzma", "client data"}},
       {{maven_relative(main), "main bytes"},
        {maven_relative(main + ":universal"), "universal bytes"},
        {maven_relative(main, "-clientdata", ".lzma"), "client data"}},
       {"Extracting forge-1.20.1-47.2.0.jar...", "Extracting forge-1.20.1-47.2.0-universal.jar...",
        "Extracting forge-1.20.1-47.2.0-clientdata.lzma..."}},
      {"no processors: no client data",
       {{"path", main}, {"json", "v.json"}, {"processors", Json::array()}},
       {{"v.json", "{}"}, {"data/client.lzma", "client data"}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data / "loader");
    Recorded recorded;
    ASSERT_THAT(install_jar(LoaderKind::Forge, installer_jar(c.profile, c.entries), recorded), Succeeded());
    // Comparing the whole map makes a surplus file fail the case as well as a missing one.
    EXPECT_EQ(library_files(LoaderKind::Forge), c.written);
    // The order counts too: main artifacts are reported before the client data.
    EXPECT_EQ(status_events(recorded), c.statuses);
  }
}

// ---- Libraries --------------------------------------------------------------------------------------------

TEST_F(ProfileInstall, EachLoaderFetchesTheLibrariesItsPolicyKeeps) {
  // Each entry stands for one decision: a loader's own artifact with an empty url, a lookalike
  // name with a real address, rules for another system and for this one, a natives table, a file
  // already on disk, a name repeated by the profile, an unsafe coordinate, and a size that
  // disagrees with the bytes served (77 declared, 5 sent).
  const Json version_libraries = {
      {{"name", "net.minecraftforge:forge:9.9.9"}, {"downloads", {{"artifact", {{"url", ""}}}}}},
      {{"name", "net.minecraftforge:neoforged:9.9.9"}, {"downloads", {{"artifact", {{"url", ""}}}}}},
      {{"name", "net.minecraftforge:minecraftforge:9.9.9"},
       {"downloads", {{"artifact", {{"url", elsewhere("mf.jar")}}}}}},
      {{"name", "org.test:osx-only:1"}, {"rules", {{{"action", "allow"}, {"os", {{"name", "osx"}}}}}}},
      {{"name", "org.test:linux-only:1"}, {"rules", {{{"action", "allow"}, {"os", {{"name", "linux"}}}}}}},
      {{"name", "org.test:native:1"}, {"natives", {{"linux", "natives-linux"}, {"windows", "natives-windows"}}}},
      {{"name", "org.test:present:1"}},
      {{"name", "org.test:first:1"}},
      {{"name", "org.test:..:1"}},
      {{"name", "org.test:sized:1"}, {"downloads", {{"artifact", {{"url", elsewhere("sized.jar")}, {"size", 77}}}}}},
  };
  // The first entry repeats a library of the version JSON but with an address of its own, which
  // shows which of the two is kept. The last one has the loader's group and artifact plus a
  // classifier, and both loaders are expected to fetch it.
  const Json profile_libraries = {
      {{"name", "org.test:first:1"}, {"downloads", {{"artifact", {{"url", elsewhere("other.jar")}}}}}},
      {{"name", "org.test:central:1"}},
      {{"name", "net.minecraftforge:forge:9.9.9:extra"},
       {"downloads", {{"artifact", {{"url", elsewhere("extra.jar")}}}}}},
  };
  // The libraries are spread over different mirrors, so finding them all requires the search to
  // move on after a miss. The native library is served in two forms, and the file that lands shows
  // which coordinate a loader asked for.
  const std::vector<ServedLibrary> served = {
      {"org.test:linux-only:1", "linux only", Mirror::ForgeMaven},
      {"org.test:native:1:natives-linux", "native for linux", Mirror::CreeperHost},
      {"org.test:native:1", "native without classifier", Mirror::Mojang},
      {"org.test:first:1", "first", Mirror::NeoForge},
      {"org.test:central:1", "central", Mirror::MavenCentral},
  };
  // These four are reachable just through a library's own url. No mirror has them.
  forge.put("/elsewhere/mf.jar", "mf");
  forge.put("/elsewhere/sized.jar", "sized");
  forge.put("/elsewhere/other.jar", "other");
  forge.put("/elsewhere/extra.jar", "extra");

  // The loaders differ in two places. Forge installs linux-only and takes the native library with
  // its "natives-linux" classifier; NeoForge leaves linux-only out and takes the native library
  // without a classifier.
  const std::map<LoaderKind, std::map<std::string, std::string>> expected = {
      {LoaderKind::Forge,
       {{"net/minecraftforge/minecraftforge/9.9.9/minecraftforge-9.9.9.jar", "mf"},
        {"net/minecraftforge/forge/9.9.9/forge-9.9.9-extra.jar", "extra"},
        {"org/test/linux-only/1/linux-only-1.jar", "linux only"},
        {"org/test/native/1/native-1-natives-linux.jar", "native for linux"},
        {"org/test/present/1/present-1.jar", ""},
        {"org/test/first/1/first-1.jar", "first"},
        {"org/test/sized/1/sized-1.jar", "sized"},
        {"org/test/central/1/central-1.jar", "central"}}},
      {LoaderKind::NeoForge,
       {{"net/minecraftforge/minecraftforge/9.9.9/minecraftforge-9.9.9.jar", "mf"},
        {"net/minecraftforge/forge/9.9.9/forge-9.9.9-extra.jar", "extra"},
        {"org/test/native/1/native-1.jar", "native without classifier"},
        {"org/test/present/1/present-1.jar", ""},
        {"org/test/first/1/first-1.jar", "first"},
        {"org/test/sized/1/sized-1.jar", "sized"},
        {"org/test/central/1/central-1.jar", "central"}}},
  };
  for (const LoaderKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    // An empty file is enough to count as present. It must still be empty afterwards, and no
    // request may mention it.
    write_all(library(kind, "org/test/present/1/present-1.jar"), "");
    const Json profile = {{"path", "org.test:main:1"}, {"json", "version.json"}, {"libraries", profile_libraries}};
    const std::string jar =
        installer_jar(profile, {{"version.json", Json{{"id", "libs"}, {"libraries", version_libraries}}.dump()}});
    // The counts and the negative checks below look at the whole request log, so requests made for
    // the previous loader must be gone.
    forge.clear_requests();
    Recorded recorded;
    ASSERT_THAT(install_jar(kind, jar, recorded, served), Succeeded());

    // One progress event per library left after the duplicates go, whatever happened to it.
    std::vector<std::string> progress;
    // Ten libraries of the version JSON and three of the profile, less the repeated
    // org.test:first:1, make 12. Skipped ones such as osx-only and the unsafe ".." coordinate are
    // counted too, so the numbers run from 0/12 to 11/12.
    for (int i = 0; i < 12; ++i) progress.push_back("libraries " + std::to_string(i) + "/12");
    EXPECT_EQ(library_progress(recorded), progress);

    EXPECT_EQ(library_files(kind), expected.at(kind));
    // Downloads go through a ".part" file, and none may be left once the install has returned.
    EXPECT_THAT(files_ending_with(loader_folder(kind), ".part"), IsEmpty());

    // The mirrors are probed in order; a library found nowhere falls back on its own address (an empty one
    // fails quietly). The loader's own libraries are not even probed where its policy leaves them to the jar.
    const auto requests = forge.requests();
    // This library is missing from the Forge mirror and present on the NeoForge one, so the log
    // must show a HEAD on the former and a GET on the latter. The address "other.jar" belongs to
    // the profile's repeat, which was dropped as a duplicate.
    const std::string first = maven_relative("org.test:first:1");
    EXPECT_THAT(requests, Contains("HEAD " + ForgeServicesFake::library_path(Mirror::ForgeMaven, first)));
    EXPECT_THAT(requests, Contains("GET " + ForgeServicesFake::library_path(Mirror::NeoForge, first)));
    EXPECT_THAT(requests, Not(Contains("GET /elsewhere/other.jar")));
    EXPECT_THAT(requests, Not(Contains(::testing::HasSubstr("present-1.jar"))));
    // A library that no mirror has is probed here once, so a count of 0 shows that the loader did
    // not look for it.
    const auto probed_last = [this](const std::string& coordinate) {
      return forge.count("HEAD", ForgeServicesFake::library_path(Mirror::MavenCentral, maven_relative(coordinate)));
    };
    // The two checks are opposites: the name Forge leaves to the jar is looked up by NeoForge, and
    // the other way round.
    EXPECT_EQ(probed_last("net.minecraftforge:forge:9.9.9"), kind == LoaderKind::Forge ? 0u : 1u);
    EXPECT_EQ(probed_last("net.minecraftforge:neoforged:9.9.9"), kind == LoaderKind::Forge ? 1u : 0u);
  }
}

TEST_F(ProfileInstall, ALibraryWithoutASource) {
  // The profile has no "path", so there is no main artifact to extract and the missing library is
  // the one thing that can go wrong. The same jar serves both loaders.
  const Json profile = {{"json", "version.json"}, {"libraries", {{{"name", "org.test:nowhere:1"}}}}};
  const std::string jar = installer_jar(profile, {{"version.json", Json{{"id", "nowhere"}}.dump()}});

  Recorded forge_run;
  // Forge treats the missing library as an event: it is reported, progress still advances, and the
  // result is a success.
  ASSERT_THAT(install_jar(LoaderKind::Forge, jar, forge_run), Succeeded());
  EXPECT_EQ(library_progress(forge_run), std::vector<std::string>{"libraries 0/1"});
  EXPECT_THAT(error_events(forge_run), ElementsAre("loader error: Library nowhere-1.jar not found"));

  Recorded neoforge_run;
  EXPECT_THAT(install_jar(LoaderKind::NeoForge, jar, neoforge_run),
              FailsWith(LauncherError::loader("Impossible to download nowhere-1.jar")));
  // NeoForge gives up on the library before its progress event is sent, so the list stays empty.
  EXPECT_THAT(library_progress(neoforge_run), IsEmpty());
}

// ---- Unsafe contents and planted links ----------------------------------------------------------------------

TEST_F(ProfileInstall, CoordinatesThatLeaveTheLibrariesFolder) {
  struct Case {
    std::string name;
    Json profile;
    JarEntries entries;
    std::string forge_error;  // empty: the installation succeeds
    std::string neoforge_error;
  };
  // In the client-data case there is no "path", so the name comes from the loader's main library.
  // Both loaders' libraries are listed, each with ".." as its version, to let one profile serve
  // both runs. An unsafe main artifact or client data ends the install with an error, whereas an
  // unsafe ordinary library is skipped.
  const std::vector<Case> cases = {
      {"main artifact", {{"path", "org.test:..:1"}, {"json", "v.json"}}, {{"v.json", "{}"}},
       "unsafe maven coordinate", "unsafe maven coordinate"},
      {"old-layout main artifact", {{"install", {{"path", "../x:y:1"}, {"filePath", "a.jar"}}}}, {{"a.jar", "x"}},
       "unsafe maven coordinate", "unsafe maven coordinate"},
      {"client data named by the main library",
       {{"json", "v.json"},
        {"processors", {{{"sides", {"server"}}}}},
        {"libraries", {{{"name", "net.minecraftforge:forge:.."}}, {{"name", "net.neoforged:neoforge:.."}}}}},
       {{"v.json", "{}"}, {"data/client.lzma", "x"}},
       "unsafe maven coordinate", "unsafe maven coordinate"},
      {"a library is left out",
       {{"json", "v.json"}, {"libraries", {{{"name", "org.test:lib:../../../../escape"}}}}},
       {{"v.json", "{}"}},
       "", ""},
  };
  for (const LoaderKind kind : kKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(kind_name(kind) + ": " + c.name);
      fs::remove_all(data / "loader");
      forge.clear_requests();
      Recorded recorded;
      const auto installed = install_jar(kind, installer_jar(c.profile, c.entries), recorded);
      const std::string& error = kind == LoaderKind::Forge ? c.forge_error : c.neoforge_error;
      if (error.empty()) {
        ASSERT_THAT(installed, Succeeded());
        // The skipped library still counts towards the progress.
        EXPECT_EQ(library_progress(recorded), std::vector<std::string>{"libraries 0/1"});
      } else {
        EXPECT_THAT(installed, FailsWith(LauncherError::loader(error)));
      }
      // The coordinate must not reach the server either, neither as a mirror probe nor as a
      // download.
      for (const auto& request : forge.requests()) EXPECT_EQ(request.find("escape"), std::string::npos) << request;
      // The snapshot starts one level above the data folder, so a file written through ".." next
      // to it would show up here.
      for (const auto& [path, stamp] : snapshot(dir.path())) {
        EXPECT_TRUE(path.starts_with("data")) << path;
      }
    }
  }
}

TEST_F(ProfileInstall, LinksPlantedInTheLibrariesFolderAreReplacedNotFollowed) {
  // The target lies beside the data folder. Its single file acts as a marker: a write that follows
  // a link changes its bytes or adds a second entry.
  const fs::path outside = dir / "outside";
  write_all(outside / "file.jar", "keep me");
  const std::string main = "org.test:main:1";
  const Json profile = {{"path", main}, {"json", "v.json"}, {"libraries", {{{"name", "org.test:lib:1"}}}}};
  const std::string jar = installer_jar(
      profile, {{"v.json", "{}"}, {"maven/" + maven_relative(main), "main bytes"}});
  const std::vector<ServedLibrary> served = {{"org.test:lib:1", "lib bytes", Mirror::ForgeMaven}};
  for (const LoaderKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    // A link in the place of the main artifact, and one in the place of a library's partial download.
    const fs::path main_file = library(kind, maven_relative(main));
    const fs::path part = library(kind, maven_relative("org.test:lib:1") + ".part");
    fs::create_directories(main_file.parent_path());
    fs::create_directories(part.parent_path());
    fs::create_symlink(outside / "file.jar", main_file);
    fs::create_symlink(outside / "file.jar", part);

    Recorded recorded;
    ASSERT_THAT(install_jar(kind, jar, recorded, served), Succeeded());
    // Writing through either link would have replaced these bytes with "main bytes" or "lib
    // bytes".
    EXPECT_EQ(read_all(outside / "file.jar"), "keep me");
    EXPECT_FALSE(fs::is_symlink(main_file));
    EXPECT_EQ(read_all(main_file), "main bytes");
    EXPECT_EQ(read_all(library(kind, maven_relative("org.test:lib:1"))), "lib bytes");

    // A link standing for a folder of the artifact's path is replaced by a real folder.
    fs::remove_all(loader_folder(kind) / "libraries/org");
    fs::create_directory_symlink(outside, loader_folder(kind) / "libraries/org");
    Recorded again;
    ASSERT_THAT(install_jar(kind, jar, again, served), Succeeded());
    EXPECT_FALSE(fs::is_symlink(loader_folder(kind) / "libraries/org"));
    EXPECT_EQ(read_all(main_file), "main bytes");
    // One entry means just file.jar. Had the link been followed, a "test" folder would have
    // appeared here.
    EXPECT_EQ(snapshot(outside).size(), 1u);

    // A link for a folder only a downloaded library's path crosses: the download makes the real folder.
    const fs::path lib_file = library(kind, maven_relative("org.test:lib:1"));
    // Two steps up from "org/test/lib/1/lib-1.jar" is "org/test/lib". The main artifact lives in
    // "org/test/main", so its extraction does not touch this link.
    fs::remove_all(lib_file.parent_path().parent_path());
    fs::create_directory_symlink(outside, lib_file.parent_path().parent_path());
    Recorded third;
    ASSERT_THAT(install_jar(kind, jar, third, served), Succeeded());
    EXPECT_FALSE(fs::is_symlink(lib_file.parent_path().parent_path()));
    EXPECT_EQ(read_all(lib_file), "lib bytes");
    EXPECT_EQ(snapshot(outside).size(), 1u);
    EXPECT_EQ(read_all(outside / "file.jar"), "keep me");
  }
}

}  // namespace
}  // namespace mcl::testing
