// The loader step inside whole preparations against the loopback mirror and loader services, and launches of
// the fake game through a Fabric and a Forge profile.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mc-launcher/launcher/launcher.hpp"
#include "tests/mc-launcher/launch/launch_env.hpp"
#include "tests/mc-launcher/loaders/forge_env.hpp"
#include "tests/mc-launcher/loaders/loader_env.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/mc_mirror.hpp"
#include "tests/support/temp_dir.hpp"

namespace mcl::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::LoaderMetaFake;
using testsupport::McMirror;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs whole preparations with the Minecraft mirror and the loader metadata service faked on
// loopback. The options are shared by the runs of a test, so a test can prepare the plain game
// first and then add a loader with use_loader in the same data folder.
class PrepareWithLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test runs against a server that did not
    // start.
    ASSERT_TRUE(mirror.start());
    ASSERT_TRUE(meta.start());
    settings = mirror_settings(mirror);
    settings.loaders = fake_loader_services(meta);
    options = mirror_options(mirror, dir.path());
  }

  // Uses the options as they stand at the call; the caller passes a fresh Recorded for each run,
  // so that traces do not run together.
  std::expected<PreparedInstance, LauncherError> prepare(Recorded& recorded, EventHook hook = {}) {
    return env.prepare(options, settings, recorded, std::move(hook));
  }

  void use_loader(Family family, std::string version) {
    // These settings stay in the options for later runs, until the next call replaces them.
    options.install_loader = true;
    options.loader_kind = static_cast<std::uint8_t>(kind_of(family));
    options.loader_version = std::move(version);
  }

  // The default loader folder of a family, as the step names it.
  std::string loader_dir(Family family) const { return dir.path().string() + "/./loader/" + family_name(family); }

  // Members are destroyed from the bottom up, so the environment goes before the data folder and
  // the two servers it works with.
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
  // Taken after a preparation without a loader. The loader runs are compared with it to show that
  // they add files under "loader" and change nothing else.
  const auto before = snapshot(dir.path());

  // The families are installed one after another in the same data folder, so a family that wrote
  // outside its own subfolder would be noticed.
  for (const Family family : LoaderMetaFake::kFamilies) {
    SCOPED_TRACE(family_name(family));
    use_loader(family, "latest");
    // "latest" has to resolve to the first build of the list, because the id, the paths and the
    // profile expected below are made from it.
    const std::string build = LoaderMetaFake::default_builds().front();
    const std::string id = family_name(family) + "-loader-" + build + "-" + std::string(McMirror::kRelease);
    const fs::path folder = dir.path() / "loader" / family_name(family);

    for (const int run : {1, 2}) {
      SCOPED_TRACE(run);
      // Makes the request counts below cover this run alone.
      meta.clear_requests();
      Recorded recorded;
      auto prepared = prepare(recorded);
      ASSERT_TRUE(prepared) << prepared.error();
      // The loader step comes after the bundle check and before the natives are extracted. No
      // download step appears, since the run without a loader has already fetched the game's
      // files.
      EXPECT_THAT(recorded.folded_trace(),
                  ElementsAre("Résolution version", "Résolution version:ok", "<tasks>", "Vérification bundle",
                              "Vérification bundle:ok", "Install loader", "Install loader:ok", "Extraction natives",
                              "Extraction natives:ok"));
      EXPECT_EQ(recorded.start_of("Install loader")->category, "loader");
      // Expected on both runs: the profile is asked for again each time, while the libraries on
      // disk are reused.
      EXPECT_EQ(meta.count("GET", meta.profile_path(family, McMirror::kRelease, build)), 1u);

      // The profile as served, with every library tagged with the loader folder.
      ASSERT_TRUE(prepared->loader_profile);
      // The tag tells later steps which folder a library lies in. It is added to the profile in
      // memory, so the expected one is built from the served profile plus the tags.
      Json expected = meta.generated_profile(family, McMirror::kRelease, build);
      for (auto& library : expected["libraries"]) library["loader"] = loader_dir(family);
      EXPECT_EQ(*prepared->loader_profile, expected);

      // Its files below the loader folder; the stored JSON carries no tags.
      const Json stored = Json::parse(read_all(folder / "versions" / id / (id + ".json")));
      EXPECT_EQ(stored, meta.generated_profile(family, McMirror::kRelease, build));
      EXPECT_EQ(read_all(folder / "versions" / id / (id + ".jar")),
                read_all(dir.path() / "versions/1.20.1/1.20.1.jar"));
      for (const auto& library : stored["libraries"]) {
        // The service's path starts with "/maven/", which is cut off to get the place on disk:
        // "/maven/org/x.jar" becomes "org/x.jar" below the libraries folder.
        const std::string url_path = LoaderMetaFake::maven_path(library["name"].get<std::string>());
        EXPECT_EQ(read_all(folder / "libraries" / url_path.substr(std::string("/maven/").size())),
                  LoaderMetaFake::maven_body(url_path));
      }
      // Nothing else of the data folder changed.
      EXPECT_EQ(snapshot(dir.path(), "loader"), before);
      if (run == 1) {
        EXPECT_EQ(meta.maven_requests().size(), 4u);  // a probe and a fetch for each of the two libraries
      } else {
        // Neither a probe nor a fetch is allowed: a library already in place must be accepted
        // without asking the server.
        EXPECT_THAT(meta.maven_requests(), IsEmpty());
      }
    }
  }
}

TEST_F(PrepareWithLoader, AnUnknownVersionOrBuildFailsTheStepBeforeThePurge) {
  Recorded vanilla;
  ASSERT_TRUE(prepare(vanilla));
  const auto before = snapshot(dir.path());
  // With this option set, the traces expected below still end at the failed loader step, so no
  // purge has been started.
  options.verify_files = true;

  struct Case {
    std::string name;
    Family family;
    std::string version;
    // Changes what the service answers for this case; it runs before the preparation that reads
    // the answer.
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
    // The caller gets the bare text as a loader error; the step's end event checked below carries
    // the same text behind "loader error: ".
    EXPECT_EQ(prepared.error(), LauncherError::loader(c.error));
    EXPECT_THAT(recorded.folded_trace(),
                ElementsAre("Résolution version", "Résolution version:ok", "<tasks>", "Vérification bundle",
                            "Vérification bundle:ok", "Install loader", "Install loader:error"));
    EXPECT_EQ(recorded.end_of("Install loader")->message, "loader error: " + c.error);
    // Both failures come from metadata, so the loader folder must not have been made yet. That is
    // why the snapshot below can compare the whole data folder without skipping anything.
    EXPECT_FALSE(fs::exists(dir.path() / "loader"));
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST_F(PrepareWithLoader, CancellingDuringTheInstallationEndsAborted) {
  use_loader(Family::Fabric, "latest");
  options.verify_files = true;
  Recorded recorded;
  // The token is cancelled when the loader step announces its start, so the steps before it have
  // ended normally and the installer is the one that has to notice.
  auto prepared = prepare(recorded, [](const LauncherEvent& e, const core::CancellationToken& cancel) {
    const auto* step = e.get_if<ProgressStep>();
    if (step != nullptr && step->phase == "start" && step->label == "Install loader") cancel.cancel();
  });
  ASSERT_FALSE(prepared);
  // The cancellation must come out as aborted and not as a loader error, so that callers can tell
  // it from a failed installation.
  EXPECT_TRUE(prepared.error().is_aborted());
  EXPECT_FALSE(recorded.has_step("Purge fichiers"));
  EXPECT_FALSE(recorded.has_step("Extraction natives"));
}

// ---- Forge and NeoForge ---------------------------------------------------------------------------------

class PrepareWithForgeFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mirror.start());
    ASSERT_TRUE(forge.start());
    settings = mirror_settings(mirror);
    settings.loaders = forge_loader_services(forge);
  }

  // Keeps a result together with the events of the same run, because the checks below need both.
  struct Run {
    std::expected<PreparedInstance, LauncherError> prepared;
    Recorded recorded;
  };
  Run prepare(const LaunchOptions& options) {
    Run run;
    run.prepared = env.prepare(options, settings, run.recorded);
    return run;
  }

  McMirror mirror;
  ForgeServicesFake forge;
  testsupport::TempDir dir;
  PrepareEnv env;
  PrepareSettings settings;
};

TEST_F(PrepareWithForgeFamily, BothForgeLayoutsAndBothNeoForgeLinesInstallAndASecondRunFetchesNothing) {
  struct Case {
    std::string name;
    LoaderRelease release;
  };
  const std::vector<Case> cases = {
      {"forge, current layout", forge_current_release()},
      {"forge, old layout", forge_old_release()},
      {"neoforge, legacy line", neoforge_release(true)},
      {"neoforge, current line", neoforge_release(false)},
  };
  // The case name is also the name of its data folder, so each release starts from an empty one.
  // The names contain a comma and a space, as in "forge, current layout", which the paths given to
  // the processors must survive.
  for (const auto& [name, release] : cases) {
    SCOPED_TRACE(name);
    publish(forge, release);
    const std::string kind = release.neoforge ? "neoforge" : "forge";
    LaunchOptions options = mirror_options(mirror, dir / name);
    options.java_path = std::string(TEST_JAVA_EXECUTABLE);
    options.install_loader = true;
    options.loader_kind = static_cast<std::uint8_t>(release.neoforge ? LoaderKind::NeoForge : LoaderKind::Forge);
    // The same folder in two forms: `root` is the text the installer writes into tags and
    // arguments, with its "/./", and has to match character by character; `folder` is used to read
    // files.
    const std::string root = options.root_dir + "/./loader/" + kind;
    const fs::path folder = dir / name / "loader" / kind;
    const std::string id = release.version["id"].get<std::string>();
    const std::string installer_url = release.neoforge
                                          ? ForgeServicesFake::neoforge_installer_path(release.legacy_line, release.build)
                                          : ForgeServicesFake::forge_artifact_path(release.build, "installer", "jar");

    // First run: everything is fetched, extracted and made.
    forge.clear_requests();
    Run first = prepare(options);
    ASSERT_THAT(first.prepared, testsupport::Succeeded());
    // A download step appears here because the data folder is new and the game's own files have to
    // be fetched first.
    EXPECT_THAT(first.recorded.folded_trace(),
                ElementsAre("Résolution version", "Résolution version:ok", "<tasks>", "Vérification bundle",
                            "Vérification bundle:ok", "Téléchargement", "Téléchargement:ok", "Install loader",
                            "Install loader:ok", "Extraction natives", "Extraction natives:ok"));
    EXPECT_THAT(error_events(first.recorded), IsEmpty());
    // The expected profile in memory, compared after the first run and again after the second.
    Json tagged = release.version;
    for (auto& library : tagged["libraries"]) library["loader"] = root;
    EXPECT_EQ(first.prepared->loader_profile, tagged);
    // The stored file is compared as text and without tags, so its layout counts as well as its
    // content.
    EXPECT_EQ(read_all(folder / "versions" / id / (id + ".json")), version_json_text(release.version));
    // The installer jar is kept after a successful installation. The second run reuses it, and the
    // truncated case below damages it.
    EXPECT_EQ(read_all(folder / installer_relative(release)), release.jar);
    EXPECT_EQ(forge.count("GET", installer_url), 1u);
    // The files unpacked from the jar need only exist, while the outputs must hold "processed",
    // which shows that the processors ran.
    for (const auto& file : release.extracted) EXPECT_TRUE(fs::is_regular_file(folder / "libraries" / file)) << file;
    for (const auto& file : release.outputs) EXPECT_EQ(read_all(folder / "libraries" / file), "processed") << file;
    for (const auto& library : release.libraries) {
      // Each from its own mirror, after the mirrors before it answered 404.
      const std::string relative = maven_relative(library.coordinate);
      EXPECT_EQ(read_all(folder / "libraries" / relative), library.bytes) << library.coordinate;
      // Walks the mirrors in the order they are tried and stops at the library's own. For a
      // library on the second mirror it checks one HEAD request on the first; for one on the first
      // mirror it checks nothing.
      for (const Mirror mirror_before : ForgeServicesFake::kMirrors) {
        if (mirror_before == library.mirror) break;
        EXPECT_EQ(forge.count("HEAD", ForgeServicesFake::library_path(mirror_before, relative)), 1u);
      }
      EXPECT_EQ(forge.count("GET", ForgeServicesFake::library_path(library.mirror, relative)), 1u);
    }
    const std::string output = installer_output(first.recorded);
    // A release without outputs has no processor arguments to look for.
    if (!release.outputs.empty()) {
      const std::string libraries = root + "/libraries/";
      // Options and values alternate, so a value's index is odd: "--side" is argument 0 and
      // "client" argument 1. Matching across the line break ties the value to its option and to
      // its position at once.
      for (const std::string& argument : std::vector<std::string>{
               "--side\nPROCESSOR ARG 1=client", "--binpatch\nPROCESSOR ARG 3=" + libraries + release.extracted.back(),
            "--minecraft-jar\nPROCESSOR ARG 5=" + options.root_dir + "/versions/1.20.1/1.20.1.jar",
            "--version\nPROCESSOR ARG 7=1.20.1",
            "--installer\nPROCESSOR ARG 9=" + root + "/" + installer_relative(release),
            "--out\nPROCESSOR ARG 11=" + libraries + release.outputs.front()}) {
        EXPECT_THAT(output, HasSubstr(argument));
      }
      EXPECT_THAT(output, Not(HasSubstr("ARG 1=9")));  // the server-side processor never runs
    }

    // Second run: nothing is downloaded or probed; processors run again only when a data value is no
    // coordinate.
    forge.clear_requests();
    // This counter is not cleared between runs, so its value is kept and must be the same after
    // the second run.
    const std::size_t mirror_files = mirror.file_requests();
    Run second = prepare(options);
    ASSERT_THAT(second.prepared, testsupport::Succeeded());
    for (const auto& request : forge.requests()) {
      // What may still be asked for are the documents: JSON files and the Maven listings.
      // Requiring "GET " also rules out HEAD probes, so a library that was looked for again would
      // fail here.
      const bool document = request.starts_with("GET ") &&
                            (request.ends_with(".json") || request.find("/api/maven/") != std::string::npos);
      EXPECT_TRUE(document) << request;
    }
    EXPECT_EQ(mirror.file_requests(), mirror_files);
    // Comparing two booleans checks both directions: processors must run again for the releases
    // marked so and must stay silent for the others.
    EXPECT_EQ(installer_output(second.recorded).find("PROCESSOR ARG") != std::string::npos,
              release.processors_run_every_time);
    EXPECT_EQ(second.prepared->loader_profile, tagged);

    // A truncated installer jar on disk is refused (Forge by its digest, NeoForge by the zip reader), deleted,
    // and fetched again by the next run.
    const std::string truncated = release.jar.substr(0, release.jar.size() / 2);
    write_all(folder / installer_relative(release), truncated);
    Run refused = prepare(options);
    ASSERT_FALSE(refused.prepared);
    if (release.neoforge) {
      EXPECT_EQ(refused.prepared.error().kind(), LauncherError::Archive);
    } else {
      EXPECT_EQ(refused.prepared.error(), LauncherError::loader("Invalid hash"));
    }
    EXPECT_EQ(refused.recorded.end_of("Install loader")->status, "error");
    // The deletion is what lets the next run recover: a damaged jar left in place would be found
    // and refused again.
    EXPECT_FALSE(fs::exists(folder / installer_relative(release)));
    // Leaves the refused run out of the count, so the single GET below belongs to the recovery.
    forge.clear_requests();
    Run fetched = prepare(options);
    ASSERT_THAT(fetched.prepared, testsupport::Succeeded());
    EXPECT_EQ(forge.count("GET", installer_url), 1u);
    EXPECT_EQ(read_all(folder / installer_relative(release)), release.jar);
  }
}

// ---- Launch ---------------------------------------------------------------------------------------------

// Launches the fake game through the loader `kind` (build `build`) installed from `loaders`, and returns the
// class path it reports.
std::vector<std::string> launched_class_path(const McMirror& mirror, const LoaderServices& loaders,
                                             const fs::path& data, LoaderKind kind, const std::string& build) {
  LaunchSettings settings;
  settings.prepare = mirror_settings(mirror);
  settings.prepare.loaders = loaders;
  LaunchOptions options = mirror_options(mirror, data);
  options.account = launch_testing::test_account();
  options.java_path = std::string(launch_testing::kJava);
  // The profile starts the fake game, which the options put on the class path as the client jar.
  options.client_jar = std::string(launch_testing::kFakeGameJar);
  options.min_memory = "32M";
  options.max_memory = "128M";
  options.install_loader = true;
  options.loader_kind = static_cast<std::uint8_t>(kind);
  options.loader_version = build;

  auto [handle, receiver] = start_launch(options, std::nullopt, settings);
  launch_testing::EventLog log(std::move(receiver));
  // The fatal assertions need a function that returns void, so this helper uses the non-fatal ones
  // and the caller still gets a list to check.
  EXPECT_TRUE(log.wait_for_end());
  // The events are copied below only after both waits, so that the end of the launch and the whole
  // report of the game are among them.
  EXPECT_TRUE(log.wait_for_output("FAKE-GAME REPORT END"));
  const auto events = log.events();
  const auto trace = launch_testing::trace(events);
  EXPECT_THAT(trace, Contains("Step+Install loader"));
  EXPECT_THAT(trace, Contains("Finished:0:ended"));
  { const LaunchHandle gone = std::move(handle); }
  // The handle was moved into the block above and died at its end; the event stream is expected to
  // close after that.
  EXPECT_TRUE(log.wait_closed());

  const auto class_path = launch_testing::report_lines(launch_testing::game_output(events), "CP ");
  std::vector<std::string> entries;
  // Without exactly one class path line there is nothing sound to split. The empty list then fails
  // the callers' checks instead of an index going out of range.
  if (class_path.size() != 1) return entries;
  std::istringstream in(class_path[0]);
  // Splits at the path separator: "a.jar:b.jar" gives two entries. A space inside a path does not
  // split it.
  for (std::string entry; std::getline(in, entry, ':');) entries.push_back(entry);
  EXPECT_THAT(entries, Contains(std::string(launch_testing::kFakeGameJar)));
  return entries;
}

TEST(LaunchWithLoader, TheFakeGameRunsWithTheLoaderLibraryOnItsClassPath) {
  McMirror mirror;
  LoaderMetaFake meta;
  ASSERT_TRUE(mirror.start());
  ASSERT_TRUE(meta.start());
  testsupport::TempDir data("loader-launch-");
  const std::string build = "0.15.11";
  Json profile = meta.generated_profile(Family::Fabric, McMirror::kRelease, build);
  // The served profile names the fake game as its main class. This has to be set before the
  // launch, which fetches the profile and starts whatever class it names.
  profile["mainClass"] = "FakeGame";
  meta.set_profile(Family::Fabric, McMirror::kRelease, build, profile);

  // The space in the folder name checks that the path reaches Java as one class path entry and is
  // not broken up on the way.
  const fs::path root = data.path() / "Game Data";
  const auto entries = launched_class_path(mirror, fake_loader_services(meta), root, LoaderKind::Fabric, build);
  // Entries are compared as whole strings, so the expected path keeps the "/./" that the loader
  // folder has in the tags.
  const std::string loader_library =
      root.string() + "/./loader/fabric/libraries/org/ambervale/fabric/loader/0.15.11/loader-0.15.11.jar";
  EXPECT_THAT(entries, Contains(loader_library));
  EXPECT_TRUE(fs::is_regular_file(loader_library));
}

TEST(LaunchWithLoader, TheFakeGameRunsWithTheForgeLibrariesOnItsClassPath) {
  McMirror mirror;
  ForgeServicesFake forge;
  ASSERT_TRUE(mirror.start());
  ASSERT_TRUE(forge.start());
  testsupport::TempDir data("forge-launch-");
  const LoaderRelease release = forge_current_release("1.20.1-47.2.0", false, "FakeGame");
  // The release must be on the services before the launch, since the launch itself installs the
  // loader into a new data folder.
  publish(forge, release);

  const fs::path root = data.path() / "Game Data";
  const auto entries = launched_class_path(mirror, forge_loader_services(forge), root, LoaderKind::Forge, release.build);
  const std::string libraries = root.string() + "/./loader/forge/libraries/";
  for (const std::string library : {"org/ambervale/forge/loader-support/1.0.0/loader-support-1.0.0.jar",
                                    "net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0.jar"}) {
    // Being on the class path does not prove that a jar exists, because Java ignores missing
    // entries; the file itself is therefore checked as well.
    EXPECT_THAT(entries, Contains(libraries + library));
    EXPECT_TRUE(fs::is_regular_file(libraries + library)) << library;
  }
}

}  // namespace
}  // namespace mcl::testing
