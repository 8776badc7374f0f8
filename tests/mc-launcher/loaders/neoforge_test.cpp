// The NeoForge installer's first half: line and build choice, and the installer jar against the loopback
// services.

#include "mc-launcher/loaders/neoforge.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/mc-launcher/loaders/forge_env.hpp"
#include "tests/support/expected_matchers.hpp"

namespace mcl::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using testsupport::FailsWith;
using testsupport::Succeeded;

TEST(NeoForgeBuild, PrefixOfTheMinecraftVersion) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.21.1", "21.1"}, {"1.21", "21.0"}, {"1.20.4", "20.4"}, {"1.21.", "21.0"}, {"24w14a", ".0"}, {"1.20.1.5", "20.1"},
  };
  for (const auto& [minecraft, prefix] : cases) EXPECT_EQ(neoforge_version_prefix(minecraft), prefix) << minecraft;
}

TEST(NeoForgeBuild, LineAndBuildChoice) {
  const Json legacy = Json::parse(R"(["1.20.1-47.1.3", "1.19.2-43.3.0", "1.20.1-47.1.106", 7, "x-1.20.1-47.0.1"])");
  const Json current = Json::parse(R"(["21.1.1", "21.10.3", "21.1", "21.1.0-beta", "21.1.77", "20.4.1", null])");
  struct Case {
    std::string name;
    std::string minecraft;
    std::string requested;
    std::string expected;  // "<build>", "legacy <build>", or "!" and the loader error's text
  };
  const std::vector<Case> cases = {
      {"legacy line, latest is the last listed (even one holding the version elsewhere)", "1.20.1", "latest",
       "legacy x-1.20.1-47.0.1"},
      {"legacy line, exact build", "1.20.1", "1.20.1-47.1.3", "legacy 1.20.1-47.1.3"},
      {"current line, recommended is the last candidate", "1.21.1", "recommended", "21.1.77"},
      {"current line, exact build", "1.21.1", "21.1.1", "21.1.1"},
      {"another line's build is no candidate", "1.21.1", "21.10.3",
       "!NeoForge Loader 21.10.3 not found, Available builds: 21.1.1, 21.1, 21.1.0-beta, 21.1.77"},
      {"Latest is a build name", "1.21.1", "Latest",
       "!NeoForge Loader Latest not found, Available builds: 21.1.1, 21.1, 21.1.0-beta, 21.1.77"},
      {"no build for the version", "1.21.4", "latest", "!NeoForge doesn't support Minecraft 1.21.4"},
      {"a snapshot without dots", "24w14a", "latest", "!NeoForge doesn't support Minecraft 24w14a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chosen = choose_neoforge_build(legacy, current, c.minecraft, c.requested);
    if (c.expected.starts_with("!")) {
      EXPECT_THAT(chosen, FailsWith(LauncherError::loader(c.expected.substr(1))));
      continue;
    }
    ASSERT_THAT(chosen, Succeeded());
    const bool legacy_line = c.expected.starts_with("legacy ");
    EXPECT_EQ(*chosen, (NeoForgeBuild{legacy_line ? c.expected.substr(7) : c.expected, legacy_line}));
  }
  // Lists that are no arrays count as empty; a build that is no plain name is refused.
  EXPECT_THAT(choose_neoforge_build(nullptr, Json::object(), "1.21.1", "latest"),
              FailsWith(LauncherError::loader("NeoForge doesn't support Minecraft 1.21.1")));
  EXPECT_THAT(choose_neoforge_build(Json{"1.20.1-47/../../x"}, nullptr, "1.20.1", "latest"),
              FailsWith(LauncherError::loader("invalid build name")));
}

// ---- Installer jar against the services -----------------------------------------------------------------

class NeoForgeInstallerJar : public ForgeInstallTest {
 protected:
  void SetUp() override {
    ForgeInstallTest::SetUp();
    release = neoforge_release(false);
    release.libraries.clear();
    // No processors and no libraries: the installation ends once the profile is read and stored.
    release.jar = installer_jar({{"json", "version.json"}}, {{"version.json", Json{{"id", "neo-small"}}.dump()}});
    publish(forge, release);
  }
  std::string url_path() const { return ForgeServicesFake::neoforge_installer_path(false, release.build); }
  fs::path installer() const { return loader_folder(LoaderKind::NeoForge) / installer_relative(release); }

  LoaderRelease release;
};

TEST_F(NeoForgeInstallerJar, AJarOnDiskIsUsedUncheckedUnlessItCannotBeRead) {
  Recorded first;
  ASSERT_THAT(install(release, first), Succeeded());
  EXPECT_EQ(forge.count("GET", url_path()), 1u);
  EXPECT_EQ(read_all(installer()), release.jar);

  // Another readable jar in its place is used as it is.
  const std::string other = installer_jar({{"json", "version.json"}}, {{"version.json", Json{{"id", "neo-other"}}.dump()}});
  write_all(installer(), other);
  forge.clear_requests();
  Recorded second;
  EXPECT_EQ(install(release, second), Json({{"id", "neo-other"}}));
  EXPECT_EQ(forge.count("GET", url_path()), 0u);

  // A truncated one is refused by the zip reader: deleted, so that the next run fetches it again.
  write_all(installer(), release.jar.substr(0, release.jar.size() / 2));
  Recorded truncated;
  EXPECT_THAT(install(release, truncated), FailsWith(LauncherError::Archive));
  EXPECT_FALSE(fs::exists(installer()));
  Recorded again;
  ASSERT_THAT(install(release, again), Succeeded());
  EXPECT_EQ(forge.count("GET", url_path()), 1u);
  EXPECT_EQ(read_all(installer()), release.jar);
}

TEST_F(NeoForgeInstallerJar, ACutDownloadLeavesNothingAndIsFetchedAgain) {
  forge.cut(url_path());
  Recorded first;
  EXPECT_THAT(install(release, first), FailsWith(LauncherError::Http));
  EXPECT_FALSE(fs::exists(installer()));
  EXPECT_THAT(files_ending_with(data, ".part"), IsEmpty());

  forge.restore(url_path());
  forge.clear_requests();
  Recorded second;
  ASSERT_THAT(install(release, second), Succeeded());
  EXPECT_EQ(forge.count("GET", url_path()), 1u);
}

TEST_F(NeoForgeInstallerJar, BothListsAreReadBeforeAnyChoice) {
  // The legacy list failing ends the installation even for a version only the current line serves.
  forge.remove(ForgeServicesFake::neoforge_versions_path(true));
  Recorded failed;
  EXPECT_THAT(install(release, failed), FailsWith(LauncherError::Http));
  EXPECT_EQ(forge.count("GET", ForgeServicesFake::neoforge_versions_path(false)), 0u);

  // A list without "versions" (an error reply whose body is JSON) counts as empty.
  forge.put_json(ForgeServicesFake::neoforge_versions_path(true), {{"error", "not found"}});
  Recorded read;
  ASSERT_THAT(install(release, read), Succeeded());
  EXPECT_EQ(forge.count("GET", ForgeServicesFake::neoforge_versions_path(false)), 1u);
}

}  // namespace
}  // namespace mcl::testing
