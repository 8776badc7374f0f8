// The loader step inside whole preparations against the loopback mirror and loader services, and a launch of
// the fake game through a Fabric profile.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mc-launcher/launcher/launcher.hpp"
#include "tests/mc-launcher/launch/launch_env.hpp"
#include "tests/mc-launcher/loaders/loader_env.hpp"
#include "tests/support/mc_mirror.hpp"
#include "tests/support/temp_dir.hpp"

namespace mcl::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::LoaderMetaFake;
using testsupport::McMirror;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PrepareWithLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mirror.start());
    ASSERT_TRUE(meta.start());
    settings = mirror_settings(mirror);
    settings.loaders = fake_loader_services(meta);
    options = mirror_options(mirror, dir.path());
  }

  std::expected<PreparedInstance, LauncherError> prepare(Recorded& recorded, EventHook hook = {}) {
    return env.prepare(options, settings, recorded, std::move(hook));
  }

  void use_loader(Family family, std::string version) {
    options.install_loader = true;
    options.loader_kind = static_cast<std::uint8_t>(kind_of(family));
    options.loader_version = std::move(version);
  }

  // The default loader folder of a family, as the step names it.
  std::string loader_dir(Family family) const { return dir.path().string() + "/./loader/" + family_name(family); }

  McMirror mirror;
  LoaderMetaFake meta;
  testsupport::TempDir dir;
  PrepareEnv env;
  PrepareSettings settings;
  LaunchOptions options;
};

TEST_F(PrepareWithLoader, EachFamilyInstallsInItsOwnFolderAndASecondRunFetchesNoLibrary) {
  Recorded vanilla;
  ASSERT_TRUE(prepare(vanilla));
  const auto before = snapshot(dir.path());

  for (const Family family : LoaderMetaFake::kFamilies) {
    SCOPED_TRACE(family_name(family));
    use_loader(family, "latest");
    const std::string build = LoaderMetaFake::default_builds().front();
    const std::string id = family_name(family) + "-loader-" + build + "-" + std::string(McMirror::kRelease);
    const fs::path folder = dir.path() / "loader" / family_name(family);

    for (const int run : {1, 2}) {
      SCOPED_TRACE(run);
      meta.clear_requests();
      Recorded recorded;
      auto prepared = prepare(recorded);
      ASSERT_TRUE(prepared) << prepared.error();
      EXPECT_THAT(recorded.folded_trace(),
                  ElementsAre("Résolution version", "Résolution version:ok", "<tasks>", "Vérification bundle",
                              "Vérification bundle:ok", "Install loader", "Install loader:ok", "Extraction natives",
                              "Extraction natives:ok"));
      EXPECT_EQ(recorded.start_of("Install loader")->category, "loader");
      EXPECT_EQ(meta.count("GET", meta.profile_path(family, McMirror::kRelease, build)), 1u);

      // The profile as served, with every library tagged with the loader folder.
      ASSERT_TRUE(prepared->loader_profile);
      Json expected = meta.generated_profile(family, McMirror::kRelease, build);
      for (auto& library : expected["libraries"]) library["loader"] = loader_dir(family);
      EXPECT_EQ(*prepared->loader_profile, expected);

      // Its files below the loader folder; the stored JSON carries no tags.
      const Json stored = Json::parse(read_all(folder / "versions" / id / (id + ".json")));
      EXPECT_EQ(stored, meta.generated_profile(family, McMirror::kRelease, build));
      EXPECT_EQ(read_all(folder / "versions" / id / (id + ".jar")),
                read_all(dir.path() / "versions/1.20.1/1.20.1.jar"));
      for (const auto& library : stored["libraries"]) {
        const std::string url_path = LoaderMetaFake::maven_path(library["name"].get<std::string>());
        EXPECT_EQ(read_all(folder / "libraries" / url_path.substr(std::string("/maven/").size())),
                  LoaderMetaFake::maven_body(url_path));
      }
      // Nothing else of the data folder changed.
      EXPECT_EQ(snapshot(dir.path(), "loader"), before);
      if (run == 1) {
        EXPECT_EQ(meta.maven_requests().size(), 4u);  // a probe and a fetch for each of the two libraries
      } else {
        EXPECT_THAT(meta.maven_requests(), IsEmpty());
      }
    }
  }
}

TEST_F(PrepareWithLoader, AnUnknownVersionOrBuildFailsTheStepBeforeThePurge) {
  Recorded vanilla;
  ASSERT_TRUE(prepare(vanilla));
  const auto before = snapshot(dir.path());
  options.verify_files = true;

  struct Case {
    std::string name;
    Family family;
    std::string version;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unsupported Minecraft version", Family::Quilt, "latest",
       [&] { meta.set_versions(Family::Quilt, Json::parse(R"({"game": [{"version": "1.19.4"}], "loader": []})")); },
       "QuiltMC doesn't support Minecraft 1.20.1"},
      {"unknown build", Family::LegacyFabric, "9.9.9", [] {},
       "FabricMC Loader 9.9.9 not found, Available builds: 0.16.0-beta.2, 0.15.11, 0.15.10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    use_loader(c.family, c.version);
    Recorded recorded;
    auto prepared = prepare(recorded);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), LauncherError::loader(c.error));
    EXPECT_THAT(recorded.folded_trace(),
                ElementsAre("Résolution version", "Résolution version:ok", "<tasks>", "Vérification bundle",
                            "Vérification bundle:ok", "Install loader", "Install loader:error"));
    EXPECT_EQ(recorded.end_of("Install loader")->message, "loader error: " + c.error);
    EXPECT_FALSE(fs::exists(dir.path() / "loader"));
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST_F(PrepareWithLoader, CancellingDuringTheInstallationEndsAborted) {
  use_loader(Family::Fabric, "latest");
  options.verify_files = true;
  Recorded recorded;
  auto prepared = prepare(recorded, [](const LauncherEvent& e, const core::CancellationToken& cancel) {
    const auto* step = e.get_if<ProgressStep>();
    if (step != nullptr && step->phase == "start" && step->label == "Install loader") cancel.cancel();
  });
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().is_aborted());
  EXPECT_FALSE(recorded.has_step("Purge fichiers"));
  EXPECT_FALSE(recorded.has_step("Extraction natives"));
}

// ---- Launch ---------------------------------------------------------------------------------------------

TEST(LaunchWithLoader, TheFakeGameRunsWithTheLoaderLibraryOnItsClassPath) {
  McMirror mirror;
  LoaderMetaFake meta;
  ASSERT_TRUE(mirror.start());
  ASSERT_TRUE(meta.start());
  testsupport::TempDir data("loader-launch-");

  // The build's profile starts the fake game, which the options put on the class path as the client jar.
  const std::string build = "0.15.11";
  Json profile = meta.generated_profile(Family::Fabric, McMirror::kRelease, build);
  profile["mainClass"] = "FakeGame";
  meta.set_profile(Family::Fabric, McMirror::kRelease, build, profile);

  LaunchSettings settings;
  settings.prepare = mirror_settings(mirror);
  settings.prepare.loaders = fake_loader_services(meta);
  LaunchOptions options = mirror_options(mirror, data.path() / "Game Data");
  options.account = launch_testing::test_account();
  options.java_path = std::string(launch_testing::kJava);
  options.client_jar = std::string(launch_testing::kFakeGameJar);
  options.min_memory = "32M";
  options.max_memory = "128M";
  options.install_loader = true;
  options.loader_kind = static_cast<std::uint8_t>(LoaderKind::Fabric);
  options.loader_version = build;

  auto [handle, receiver] = start_launch(options, std::nullopt, settings);
  launch_testing::EventLog log(std::move(receiver));
  ASSERT_TRUE(log.wait_for_end());
  ASSERT_TRUE(log.wait_for_output("FAKE-GAME REPORT END"));
  const auto events = log.events();
  const auto trace = launch_testing::trace(events);
  EXPECT_THAT(trace, Contains("Step+Install loader"));
  EXPECT_THAT(trace, Contains("Finished:0:ended"));

  const auto class_path = launch_testing::report_lines(launch_testing::game_output(events), "CP ");
  ASSERT_EQ(class_path.size(), 1u);
  std::vector<std::string> entries;
  std::istringstream in(class_path[0]);
  for (std::string entry; std::getline(in, entry, ':');) entries.push_back(entry);
  const std::string loader_library =
      options.root_dir + "/./loader/fabric/libraries/org/ambervale/fabric/loader/0.15.11/loader-0.15.11.jar";
  EXPECT_THAT(entries, Contains(loader_library));
  EXPECT_TRUE(fs::is_regular_file(loader_library));
  EXPECT_THAT(entries, Contains(std::string(launch_testing::kFakeGameJar)));
  { const LaunchHandle gone = std::move(handle); }
  EXPECT_TRUE(log.wait_closed());
}

}  // namespace
}  // namespace mcl::testing
