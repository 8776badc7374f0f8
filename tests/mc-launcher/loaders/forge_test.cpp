// The Forge installer's first half: build choice, the artifact of the meta document, the installer digest, and
// the installer jar fetched or found against the loopback Forge services.

#include "mc-launcher/loaders/forge.hpp"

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
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::FailsWith;
using testsupport::Succeeded;

// ---- Build choice ---------------------------------------------------------------------------------------

TEST(ForgeBuild, ChoiceByPromotionOrExactName) {
  // The promotion "47.2.0" is matched as a substring, so "1.20.1-47.2.01" also contains it and
  // wins by coming first. The number 3 is there to be skipped: it is no text, so it can neither be
  // chosen nor appear in an error.
  const Json builds = Json::parse(R"(["1.20.1-47.2.01", "1.20.1-47.2.0", 3, "1.20.1-46.0.1"])");
  // The text entries of `builds` in their listed order, as the "not found" error joins them; it
  // has to change together with `builds`.
  const std::string listed = "1.20.1-47.2.01, 1.20.1-47.2.0, 1.20.1-46.0.1";
  // Each entry feeds one path: 1.20.1 has no "recommended" and so uses "latest", the number 45 is
  // a promotion that is no text, and "99.0.0" is contained in no listed build.
  const Json promotions = Json::parse(R"({"promos": {"1.20.1-latest": "47.2.0", "1.19.4-recommended": 45,
                                                     "1.19.4-latest": "45.1.0", "1.18.2-latest": "99.0.0"}})");
  struct Case {
    std::string name;
    std::string minecraft;
    std::string requested;
    Json builds;
    Json promotions;
    std::string expected;  // the build, or "!" and the loader error's text
  };
  // When a promotion leads to no build, the error has an empty name, hence the two spaces in
  // "Build  not found". The exact-name cases pass null promotions, so that path has to work
  // without the document. The last case contains "47.2.0" and is therefore selected, then refused
  // because the build name becomes part of file paths.
  const std::vector<Case> cases = {
      {"latest: the first listed build containing the promotion", "1.20.1", "latest", builds, promotions,
       "1.20.1-47.2.01"},
      {"recommended falls back to latest", "1.20.1", "recommended", builds, promotions, "1.20.1-47.2.01"},
      {"a recommended promotion that is no text has no fallback", "1.19.4", "recommended", builds, promotions,
       "!Build  not found, Available builds: " + listed},
      {"a promotion no build contains", "1.18.2", "latest", builds, promotions,
       "!Build  not found, Available builds: " + listed},
      {"no promotions", "1.20.1", "latest", builds, Json::object(), "!Build  not found, Available builds: " + listed},
      {"an exact build must match a whole entry", "1.20.1", "47.2.0", builds, nullptr,
       "!Build 47.2.0 not found, Available builds: " + listed},
      {"an exact build", "1.20.1", "1.20.1-46.0.1", builds, nullptr, "1.20.1-46.0.1"},
      {"Latest is a build name", "1.20.1", "Latest", builds, promotions,
       "!Build Latest not found, Available builds: " + listed},
      {"an empty list", "1.20.1", "1.20.1-47.2.0", Json::array(), nullptr,
       "!Build 1.20.1-47.2.0 not found, Available builds: "},
      {"a listed build that is no plain name", "1.20.1", "latest", Json::parse(R"(["1.20.1-47.2.0/../../x"])"),
       promotions, "!invalid build name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto build = choose_forge_build(c.builds, c.requested, c.minecraft, c.promotions);
    if (c.expected.starts_with("!")) {
      EXPECT_THAT(build, FailsWith(LauncherError::loader(c.expected.substr(1))));
    } else {
      EXPECT_EQ(build, c.expected);
    }
  }
}

TEST(ForgeBuild, TheArtifactComesFromTheFirstClassifierWithFiles) {
  struct Case {
    std::string name;
    std::string meta;
    std::optional<ForgeArtifact> expected;
  };
  // The order tried is installer, client, universal, and an empty object or array counts as having
  // no files. Within a classifier the extensions go by name, so "jar" comes before "txt" although
  // the text lists "txt" first. A hash that is no text, such as 5, becomes an empty string instead
  // of ruling the artifact out.
  const std::vector<Case> cases = {
      {"installer, first extension by name", R"({"classifiers": {"installer": {"txt": "t", "jar": "h"}}})",
       ForgeArtifact{"installer", "jar", "h"}},
      {"an empty installer leaves the client", R"({"classifiers": {"installer": {}, "client": {"zip": "c"}}})",
       ForgeArtifact{"client", "zip", "c"}},
      {"then the universal jar", R"({"classifiers": {"installer": [], "universal": {"jar": 5}}})",
       ForgeArtifact{"universal", "jar", ""}},
      {"none", R"({"classifiers": {"changelog": {"txt": "x"}}})", std::nullopt},
      {"no classifiers object", R"({"classifiers": []})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole optionals, so a missing artifact and a wrong field both fail here.
    EXPECT_EQ(choose_forge_artifact(Json::parse(c.meta)), c.expected);
  }
}

// ---- Installer digest -----------------------------------------------------------------------------------

TEST(ForgeDigest, TheExpectedTextsLengthChoosesTheDigest) {
  testsupport::TempDir dir;
  const std::string bytes = "installer bytes";
  std::string upper_md5 = md5_hex(bytes);
  // Goes through unsigned char because std::toupper is undefined for negative values other than
  // EOF, and plain char may be signed.
  for (auto& c : upper_md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string expected;
    bool matches;
  };
  // 32 hex digits select MD5 and 40 select SHA-1; the 64 digits of a SHA-256 select nothing and
  // count as a mismatch. The capitals case has the right length but still fails, because the
  // digits are compared exactly.
  const std::vector<Case> cases = {
      {"MD5", md5_hex(bytes), true},
      {"SHA-1", sha1_hex(bytes), true},
      {"MD5 in capitals", upper_md5, false},
      {"MD5 of other bytes", md5_hex("other"), false},
      {"SHA-256 length", std::string(64, 'a'), false},
      {"empty (a digest that was no text)", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path jar = dir / "installer.jar";
    // Written anew for each case, since a mismatch deletes the file and the next case would find
    // nothing to hash.
    write_all(jar, bytes);
    const auto checked = check_installer_digest(jar.string(), c.expected);
    if (c.matches) {
      EXPECT_THAT(checked, Succeeded());
      EXPECT_TRUE(fs::exists(jar));
    } else {
      EXPECT_THAT(checked, FailsWith(LauncherError::loader("Invalid hash")));
      // The deletion matters as much as the error: a bad jar left in place would be found and
      // refused again on every later run instead of being fetched.
      EXPECT_FALSE(fs::exists(jar));
    }
  }
  // A folder in the jar's place cannot be read: an input/output error, and the folder stays.
  fs::create_directories(dir / "folder.jar");
  EXPECT_THAT(check_installer_digest((dir / "folder.jar").string(), md5_hex(bytes)), FailsWith(LauncherError::Io));
  EXPECT_TRUE(fs::is_directory(dir / "folder.jar"));
}

// ---- Installer jar against the services -----------------------------------------------------------------

class ForgeInstallerJar : public ForgeInstallTest {
 protected:
  // An old-layout release without libraries or processors: the installation ends right after the jar.
  LoaderRelease small_release() {
    // Clearing the list only keeps publish() from putting the support library on a mirror. The jar
    // is already built, so the version JSON inside it still names that library.
    LoaderRelease release = forge_old_release();
    release.libraries.clear();
    return release;
  }
  std::string artifact(const LoaderRelease& release) const {
    return ForgeServicesFake::forge_artifact_path(release.build, "installer", "jar");
  }
  fs::path installer(const LoaderRelease& release) const {
    return loader_folder(LoaderKind::Forge) / installer_relative(release);
  }
  // Searches the whole data folder, so a leftover partial download is noticed wherever it lies.
  std::vector<std::string> part_files() const { return files_ending_with(data, ".part"); }
};

TEST_F(ForgeInstallerJar, AJarOnDiskIsOnlyHashedAndADamagedOneIsFetchedAgain) {
  const LoaderRelease release = small_release();
  // Publishes a SHA-1 where the other tests mostly use the MD5 default, so the 40-digit digest is
  // also covered through a complete installation.
  publish(forge, release, sha1_hex(release.jar));

  Recorded first;
  ASSERT_THAT(install(release, first), Succeeded());
  EXPECT_EQ(forge.count("GET", artifact(release)), 1u);
  EXPECT_EQ(read_all(installer(release)), release.jar);
  EXPECT_THAT(part_files(), IsEmpty());

  // Present and intact: not fetched again.
  forge.clear_requests();
  Recorded second;
  ASSERT_THAT(install(release, second), Succeeded());
  EXPECT_EQ(forge.count("GET", artifact(release)), 0u);

  // Damaged on disk: deleted with "Invalid hash", then fetched again by the next run.
  write_all(installer(release), release.jar.substr(0, release.jar.size() / 2));
  Recorded damaged;
  EXPECT_THAT(install(release, damaged), FailsWith(LauncherError::loader("Invalid hash")));
  EXPECT_FALSE(fs::exists(installer(release)));
  Recorded again;
  ASSERT_THAT(install(release, again), Succeeded());
  // Counts from the clear before the second run, so it spans the damaged run too. That run left no
  // jar behind, so the single GET must be this run's: a damaged jar is reported without being
  // replaced in the same run.
  EXPECT_EQ(forge.count("GET", artifact(release)), 1u);
  EXPECT_EQ(read_all(installer(release)), release.jar);
}

TEST_F(ForgeInstallerJar, ACutOrMismatchingDownloadNeverTakesTheJarsPlace) {
  const LoaderRelease release = small_release();
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut" : "digest differs");
    // The previous round ends with a good jar on disk, which would be found and hashed instead of
    // downloaded.
    fs::remove_all(data / "loader");
    // Each round breaks one thing only: the cut transfer has the correct digest, and the wrong
    // digest comes with a complete transfer. The error then tells which check stopped the
    // installation.
    publish(forge, release, cut ? md5_hex(release.jar) : md5_hex("another jar"));
    if (cut) forge.cut(artifact(release));
    Recorded recorded;
    const auto installed = install(release, recorded);
    if (cut) {
      EXPECT_THAT(installed, FailsWith(LauncherError::Http));
    } else {
      EXPECT_THAT(installed, FailsWith(LauncherError::loader("Invalid hash")));
    }
    EXPECT_FALSE(fs::exists(installer(release)));
    EXPECT_THAT(part_files(), IsEmpty());

    // With the service mended, the next run fetches it.
    forge.restore(artifact(release));
    // Puts the right digest back after the mismatch round; after the cut round it publishes the
    // same data again.
    publish(forge, release, md5_hex(release.jar));
    forge.clear_requests();
    Recorded next;
    ASSERT_THAT(install(release, next), Succeeded());
    EXPECT_EQ(forge.count("GET", artifact(release)), 1u);
  }
}

TEST_F(ForgeInstallerJar, ALinkPlantedAtThePartFileIsNotWrittenThrough) {
  const LoaderRelease release = small_release();
  publish(forge, release, md5_hex(release.jar));
  const fs::path outside = dir / "outside.txt";
  write_all(outside, "keep me");
  // Nothing has been installed yet, so the folder must exist before the link can be created in it.
  fs::create_directories(installer(release).parent_path());
  // The download goes to the jar's path plus ".part" first, so the link has to carry exactly that
  // name to be in its way.
  fs::create_symlink(outside, installer(release).string() + ".part");

  Recorded recorded;
  ASSERT_THAT(install(release, recorded), Succeeded());
  EXPECT_EQ(read_all(outside), "keep me");
  // read_all follows links, so the content check alone would not notice a link moved into the
  // jar's place; is_symlink looks at the entry itself.
  EXPECT_FALSE(fs::is_symlink(installer(release)));
  EXPECT_EQ(read_all(installer(release)), release.jar);
}

TEST_F(ForgeInstallerJar, MetadataAndArtifactFailures) {
  const LoaderRelease release = small_release();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string requested;
    LauncherError error;
  };
  // "latest" is requested where the failure lies in the metadata or promotions; the last two cases
  // name the build exactly, so they reach the meta document and the jar without depending on a
  // promotion.
  const std::vector<Case> cases = {
      {"version missing from the maven metadata",
       [&] { forge.put_json(ForgeServicesFake::forge_metadata_path(), {{"1.19.4", {"1.19.4-45.1.0"}}}); }, "latest",
       LauncherError::loader("Forge 1.20.1 not supported")},
      {"version not an array",
       [&] { forge.put_json(ForgeServicesFake::forge_metadata_path(), {{"1.20.1", "1.20.1-47.1.0"}}); }, "latest",
       LauncherError::loader("Forge 1.20.1 not supported")},
      {"no promotions document", [&] { forge.remove(ForgeServicesFake::promotions_path()); }, "latest",
       LauncherError::http("")},
      {"no usable classifier",
       [&] { forge.put_json(ForgeServicesFake::forge_meta_path(release.build), {{"classifiers", {{"installer", {}}}}}); },
       release.build, LauncherError::loader("Invalid forge installer")},
      {"a jar without an install profile",
       [&] {
         const std::string jar = testsupport::make_stored_zip({{"version.json", "{}"}});
         forge.put(ForgeServicesFake::forge_artifact_path(release.build, "installer", "jar"), jar);
         // The digest is that of the replacement jar, so the digest check passes and the missing
         // profile is what fails.
         forge.put_json(ForgeServicesFake::forge_meta_path(release.build),
                        {{"classifiers", {{"installer", {{"jar", md5_hex(jar)}}}}}});
       },
       release.build, LauncherError::loader("Invalid forge installer")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data / "loader");
    // Restores every document the previous case removed or replaced; `arrange` must therefore run
    // after it.
    publish(forge, release);
    forge.put_json(ForgeServicesFake::promotions_path(), {{"promos", {{"1.20.1-latest", "47.1.0"}}}});
    c.arrange();
    Recorded recorded;
    const auto installed = install(LoaderKind::Forge, c.requested, recorded);
    // Only the kind is compared for HTTP errors, as the case gives no text for them.
    if (c.error.kind() == LauncherError::Http) {
      EXPECT_THAT(installed, FailsWith(LauncherError::Http));
    } else {
      EXPECT_THAT(installed, FailsWith(c.error));
    }
  }
}

TEST_F(ForgeInstallerJar, AClientArtifactIsStoredAndCheckedLikeAnInstaller) {
  const LoaderRelease release = small_release();
  publish(forge, release);
  // The empty installer entry makes the choice move on to the client, whose digest is a SHA-1
  // here.
  forge.put_json(ForgeServicesFake::forge_meta_path(release.build),
                 {{"classifiers", {{"installer", Json::object()}, {"client", {{"jar", sha1_hex(release.jar)}}}}}});
  const std::string client = ForgeServicesFake::forge_artifact_path(release.build, "client", "jar");
  // publish() stores the jar under the installer's path only, so the client's path has to be
  // served separately.
  forge.put(client, release.jar);
  Recorded recorded;
  ASSERT_THAT(install(LoaderKind::Forge, release.build, recorded), Succeeded());
  EXPECT_EQ(forge.count("GET", client), 1u);
  // Spelled out because installer_relative() always ends in "-installer.jar", while the stored
  // name carries the chosen classifier: "forge-1.20.1-47.1.0-client.jar".
  EXPECT_EQ(read_all(loader_folder(LoaderKind::Forge) / "libraries/net/minecraftforge/installer" /
                     ("forge-" + release.build + "-client.jar")),
            release.jar);
}

}  // namespace
}  // namespace mcl::testing
