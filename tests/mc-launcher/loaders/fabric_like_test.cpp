// The Fabric-family installer against the loopback loader services and maven: build choice, profile storage,
// libraries, unsafe profile contents, interrupted downloads and silent services.

#include "mc-launcher/loaders/fabric_like.hpp"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/mc-launcher/loaders/loader_env.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/mc_mirror.hpp"
#include "tests/support/temp_dir.hpp"

namespace mcl::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::LoaderMetaFake;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kMinecraft = "1.20.1";

// Each test gets its own fake services, its own temporary folder and one vanilla client jar.
// Installs go through install(), which collects the events into a Recorded; install_profile()
// narrows this to one Fabric build whose profile the test writes itself.
class FabricInstall : public ::testing::Test {
 protected:
  // The fake has to be running before the services are derived from it. The jar's text is
  // arbitrary, but the build tests look for it again in the copy stored beside the loader profile.
  void SetUp() override {
    ASSERT_TRUE(meta.start());
    services = fake_loader_services(meta);
    write_all(data / "versions/1.20.1/1.20.1.jar", "vanilla client jar");
  }

  // The root deliberately contains a "." component, so the installer has to cope with a path that
  // is not normalised. The tag gives a run a folder of its own.
  std::string root(Family family, const std::string& tag = "") const {
    return (data / ".").string() + "/loader/" + family_name(family) + tag;
  }

  std::expected<Json, LauncherError> install(Family family, const std::string& requested, Recorded& recorded,
                                             const std::string& root_dir, EventHook hook = {},
                                             core::CancellationToken cancel = {},
                                             std::string minecraft = std::string(kMinecraft)) {
    const std::string vanilla = data.string() + "/versions/" + minecraft + "/" + minecraft;
    // The events sender and the token come from run_collecting, so the context can be built only
    // inside this closure. It captures by reference, which works because install() returns after
    // the run has delivered its result.
    auto make = [&](EventSender events, core::CancellationToken token) {
      LoaderContext context = new_loader_context(root_dir, minecraft, requested, "java", vanilla + ".jar",
                                                 vanilla + ".json", std::move(events), std::move(token), 8,
                                                 kind_of(family));
      return install_owned(std::move(context), services);
    };
    return env.run_collecting<std::expected<Json, LauncherError>>(make, recorded, std::move(hook), std::move(cancel));
  }

  // Serves `profile` for Fabric's build "0.15.11" and installs it.
  std::expected<Json, LauncherError> install_profile(const Json& profile, Recorded& recorded, EventHook hook = {},
                                                     core::CancellationToken cancel = {}) {
    // The build is asked for by its exact number, so no choice between builds is involved. The
    // folder has no tag, and library_file() relies on that.
    meta.set_profile(Family::Fabric, kMinecraft, "0.15.11", profile);
    return install(Family::Fabric, "0.15.11", recorded, root(Family::Fabric), std::move(hook), std::move(cancel));
  }

  Json library(const std::string& name) const { return Json{{"name", name}, {"url", meta.maven_url()}}; }
  // The server path of a coordinate starts with "/maven"; cutting that off leaves the Maven layout
  // used on disk. For org.test:present:1 the file is libraries/org/test/present/1/present-1.jar
  // below the Fabric root.
  fs::path library_file(const std::string& coordinate) const {
    const std::string url_path = LoaderMetaFake::maven_path(coordinate);
    return root(Family::Fabric) + "/libraries" + url_path.substr(std::string("/maven").size());
  }

  LoaderMetaFake meta;
  // dir must stay above data, because members are initialised in the order of their declaration
  // and data is computed from dir.
  testsupport::TempDir dir;
  fs::path data = dir / "data";
  PrepareEnv env;
  LoaderServices services;
};

// ---- Build choice ---------------------------------------------------------------------------------------

struct BuildCase {
  std::string name;
  Json loaders;  // the versions document's "loader"; null keeps the default builds
  std::string requested;
  std::string minecraft;
  // The build installed, or "!" and the loader error's text after the display name.
  std::string fabric;  // Fabric and LegacyFabric
  // Quilt has its own column because it reads "recommended" differently: it passes over betas,
  // while the other two families take the first build in the list.
  std::string quilt;
};

TEST_F(FabricInstall, BuildChoiceAcrossTheThreeFamilies) {
  // The default builds in the order they are served, joined the way the error text lists them.
  const std::string defaults = "0.16.0-beta.2, 0.15.11, 0.15.10";
  // "latest" looks at the first entry alone: when its version is the number 3, the choice fails
  // although 0.15.11 follows. Quilt's "recommended" likewise stops at the first entry that is not
  // a beta; in the last of those rows that is {"stable": true}, which has no version, so 0.9 is
  // never tried. Entries without a version text are left out of the list in the error.
  const std::vector<BuildCase> cases = {
      {"recommended, beta listed first", nullptr, "recommended", "1.20.1", "0.16.0-beta.2", "0.15.11"},
      {"latest takes the first, even a beta", nullptr, "latest", "1.20.1", "0.16.0-beta.2", "0.16.0-beta.2"},
      {"exact build", nullptr, "0.15.10", "1.20.1", "0.15.10", "0.15.10"},
      {"exact build differing in case", nullptr, "0.16.0-BETA.2", "1.20.1",
       "! Loader 0.16.0-BETA.2 not found, Available builds: " + defaults,
       "! Loader 0.16.0-BETA.2 not found, Available builds: " + defaults},
      {"latest on an empty list", Json::array(), "latest", "1.20.1", "! Loader latest not found, Available builds: ",
       "! Loader latest not found, Available builds: "},
      {"latest when the first has no string version", Json::parse(R"([{"version": 3}, {"version": "0.15.11"}])"),
       "latest", "1.20.1", "! Loader latest not found, Available builds: 0.15.11",
       "! Loader latest not found, Available builds: 0.15.11"},
      {"recommended when every build is a beta", Json::parse(R"([{"version": "1.0-beta"}, {"version": "0.9-beta"}])"),
       "recommended", "1.20.1", "1.0-beta", "! Loader recommended not found, Available builds: 1.0-beta, 0.9-beta"},
      {"recommended, first non-beta has no version",
       Json::parse(R"([{"version": "1.0-beta"}, {"stable": true}, {"version": "0.9"}])"), "recommended", "1.20.1",
       "1.0-beta", "! Loader recommended not found, Available builds: 1.0-beta, 0.9"},
      {"unsupported Minecraft version", nullptr, "latest", "1.99", "! doesn't support Minecraft 1.99",
       "! doesn't support Minecraft 1.99"},
  };
  // Minecraft 1.99 is missing from this list, which is what makes the last row fail before a build
  // is chosen.
  const Json game = Json::parse(R"([{"version": "1.20.1"}, {"version": "1.5.2"}])");
  int row = 0;
  for (const auto& c : cases) {
    for (const Family family : LoaderMetaFake::kFamilies) {
      SCOPED_TRACE(c.name + " / " + family_name(family));
      Json loaders = c.loaders;
      if (loaders.is_null()) {
        loaders = Json::array();
        for (const auto& build : LoaderMetaFake::default_builds()) loaders.push_back({{"version", build}});
      }
      meta.set_versions(family, Json{{"game", game}, {"loader", loaders}});
      meta.clear_requests();
      // A fresh number for each row and family keeps the folders apart, so the check that a
      // refused build leaves no folder cannot trip over an earlier success.
      const std::string loader_root = root(family, "-" + std::to_string(++row));

      Recorded recorded;
      const auto profile = install(family, c.requested, recorded, loader_root, {}, {}, c.minecraft);
      const std::string& expected = family == Family::Quilt ? c.quilt : c.fabric;
      EXPECT_EQ(meta.count("GET", meta.versions_path(family)), 1u);
      if (expected.starts_with("!")) {
        ASSERT_FALSE(profile);
        // Dropping the "!" keeps the space behind it, so the expected text reads as the display
        // name, a space and the reason.
        EXPECT_EQ(profile.error(), LauncherError::loader(display_name(family) + expected.substr(1)));
        EXPECT_EQ(meta.requests().size(), 1u);  // the versions document only
        EXPECT_FALSE(fs::exists(loader_root));
        continue;
      }
      ASSERT_TRUE(profile) << profile.error();
      EXPECT_EQ(*profile, meta.generated_profile(family, c.minecraft, expected));
      EXPECT_EQ(meta.count("GET", meta.profile_path(family, c.minecraft, expected)), 1u);
      // The profile's id names both the folder and the two files in it, for example ending in
      // "-loader-0.15.10-1.20.1". The vanilla jar is stored under that same id.
      const std::string id = family_name(family) + "-loader-" + expected + "-" + c.minecraft;
      EXPECT_EQ(read_all(loader_root + "/versions/" + id + "/" + id + ".json"), version_json_text(*profile));
      EXPECT_EQ(read_all(loader_root + "/versions/" + id + "/" + id + ".jar"), "vanilla client jar");
    }
  }
}

// ---- Libraries ------------------------------------------------------------------------------------------

TEST_F(FabricInstall, LibrariesAreProbedAndFetchedOnlyWhenMissingAndEachGetsOneProgressEvent) {
  write_all(library_file("org.test:existing:1"), "");  // even empty, it counts as present
  // Of the six entries two lead to requests. The existing file needs none, a "rules" key excludes
  // an entry even when its list is empty, an entry without a url has no source, and the bare
  // string is not a library.
  const Json profile = {
      {"id", "lib-test"},
      {"mainClass", "x"},
      {"libraries",
       {library("org.test:present:1"), library("org.test:existing:1"),
        Json{{"name", "org.test:ruled:1"}, {"url", meta.maven_url()}, {"rules", Json::array()}},
        Json{{"name", "org.test:nourl:1"}}, library("org.test:missing:1"), "not an object"}},
  };
  meta.fail(LoaderMetaFake::maven_path("org.test:missing:1"));
  Recorded recorded;
  const auto installed = install_profile(profile, recorded);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, profile);  // returned as received

  // The events count entries, not downloads, and are numbered from zero, so six entries end at
  // 5/6. Skipped and failed ones get theirs as well.
  EXPECT_THAT(library_progress(recorded), ElementsAre("libraries 0/6", "libraries 1/6", "libraries 2/6",
                                                      "libraries 3/6", "libraries 4/6", "libraries 5/6"));
  const std::string present = LoaderMetaFake::maven_path("org.test:present:1");
  const std::string missing = LoaderMetaFake::maven_path("org.test:missing:1");
  EXPECT_EQ(meta.count("HEAD", present), 1u);
  EXPECT_EQ(meta.count("GET", present), 1u);
  EXPECT_EQ(meta.count("HEAD", missing), 1u);
  for (const auto& request : meta.maven_requests()) {
    EXPECT_TRUE(request.ends_with(present) || request.ends_with(missing)) << request;
  }
  // The probed size is the batch's byte total; the failed probe adds nothing.
  for (const auto& e : recorded.events) {
    if (const auto* p = e.get_if<LauncherEvent::Progress>()) {
      EXPECT_EQ(p->total, LoaderMetaFake::maven_body(present).size());
      EXPECT_EQ(p->label, "libraries");
    }
  }

  EXPECT_EQ(read_all(library_file("org.test:present:1")), LoaderMetaFake::maven_body(present));
  EXPECT_EQ(read_all(library_file("org.test:existing:1")), "");
  for (const auto* absent : {"org.test:ruled:1", "org.test:nourl:1", "org.test:missing:1"}) {
    EXPECT_FALSE(fs::exists(library_file(absent))) << absent;
  }
  // A .part file is the unfinished form of a download; the finished ones must have been renamed
  // and the failed one must have left nothing.
  EXPECT_THAT(files_ending_with(root(Family::Fabric), ".part"), IsEmpty());
}

TEST_F(FabricInstall, ALibraryListedTwiceIsProbedAndFetchedOnce) {
  const std::string twice = LoaderMetaFake::maven_path("org.test:twice:1");
  const Json profile = {{"id", "twice"},
                        {"libraries", {library("org.test:twice:1"), library("org.test:other:1"),
                                       library("org.test:twice:1")}}};
  // Handling the repeated entry must not cause a warning, for instance from two downloads
  // competing for one file.
  testsupport::LogCapture logs(spdlog::level::warn);
  Recorded recorded;
  ASSERT_TRUE(install_profile(profile, recorded));

  EXPECT_EQ(meta.count("HEAD", twice), 1u);
  EXPECT_EQ(meta.count("GET", twice), 1u);
  EXPECT_EQ(read_all(library_file("org.test:twice:1")), LoaderMetaFake::maven_body(twice));
  // Repetition saves requests but not events: all three entries still count, so the total stays 3.
  EXPECT_THAT(library_progress(recorded), ElementsAre("libraries 0/3", "libraries 1/3", "libraries 2/3"));
  EXPECT_THAT(logs.messages(), IsEmpty());
  for (const auto& e : recorded.events) {
    if (const auto* p = e.get_if<LauncherEvent::Progress>()) {
      // The library listed twice adds its size once, matching the bytes that are really
      // transferred.
      EXPECT_EQ(p->total, LoaderMetaFake::maven_body(twice).size() +
                              LoaderMetaFake::maven_body(LoaderMetaFake::maven_path("org.test:other:1")).size());
    }
  }
  EXPECT_THAT(files_ending_with(root(Family::Fabric), ".part"), IsEmpty());
}

TEST_F(FabricInstall, AProfileWithoutALibraryArrayIsStoredWithoutProbesOrEvents) {
  // The null value stands for a profile with no "libraries" key at all; the string and the object
  // are keys of the wrong type. None of them is an error.
  for (const Json& libraries : {Json(), Json("lib"), Json::object()}) {
    SCOPED_TRACE(libraries.dump());
    Json profile = {{"id", "bare"}, {"mainClass", "x"}};
    if (!libraries.is_null()) profile["libraries"] = libraries;
    meta.clear_requests();
    Recorded recorded;
    const auto installed = install_profile(profile, recorded);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, profile);
    EXPECT_THAT(library_progress(recorded), IsEmpty());
    EXPECT_THAT(meta.maven_requests(), IsEmpty());
    EXPECT_TRUE(fs::is_regular_file(root(Family::Fabric) + "/versions/bare/bare.json"));
  }
}

TEST_F(FabricInstall, ALinkPlantedAtALibrarysPartFileIsNotWrittenThrough) {
  const std::string coordinate = "org.test:linked:1";
  const fs::path outside = dir / "outside.txt";
  write_all(outside, "keep me");
  fs::create_directories(library_file(coordinate).parent_path());
  // The link sits exactly where the download writes its unfinished file. Opening that name for
  // writing would follow the link and overwrite the file outside, so the link has to be removed or
  // replaced first.
  fs::create_symlink(outside, library_file(coordinate).string() + ".part");

  Recorded recorded;
  const Json profile = {{"id", "linked"}, {"libraries", {library(coordinate)}}};
  ASSERT_TRUE(install_profile(profile, recorded));
  EXPECT_EQ(read_all(outside), "keep me");
  EXPECT_EQ(read_all(library_file(coordinate)), LoaderMetaFake::maven_body(LoaderMetaFake::maven_path(coordinate)));
}

// ---- Unsafe profile contents ----------------------------------------------------------------------------

TEST_F(FabricInstall, UnsafeIdsFailAndUnsafeCoordinatesAreSkipped) {
  struct Case {
    std::string id;
    std::string coordinate;  // the first of two libraries; the second is fine
    bool fails;
  };
  // The id becomes a folder and file name, so a bad one ends the installation: "..", either kind
  // of slash, an empty text or a line break. A bad coordinate costs just that library, and the
  // second one is still fetched.
  const std::vector<Case> cases = {
      {"..", "org.test:good:1", true},
      {"../../escape", "org.test:good:1", true},
      {"nested/id", "org.test:good:1", true},
      {"back\\slash", "org.test:good:1", true},
      {"", "org.test:good:1", true},
      {"line\nbreak", "org.test:good:1", true},
      {"safe-1", "org.test:..:1", false},
      {"safe-2", "org.test:lib:../../../../../../../tmp/evil", false},
      {"safe-3", "org.test:lib\\..\\..\\..\\..:1", false},
      {"safe-4", "/etc:passwd:1", false},
      {"safe-5", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.id) + " " + c.coordinate);
    // Starting without a loader folder gives meaning to the check that a refused id creates none,
    // and stops a library from an earlier row counting as present.
    fs::remove_all(data / "loader");
    meta.clear_requests();
    testsupport::LogCapture logs;
    const Json profile = {{"id", c.id}, {"libraries", {library(c.coordinate), library("org.test:second:1")}}};
    Recorded recorded;
    const auto installed = install_profile(profile, recorded);
    if (c.fails) {
      EXPECT_EQ(installed, std::unexpected(LauncherError::loader("unsafe version id in loader profile")));
      // The id is judged before any library is touched, so a refused profile causes no download.
      EXPECT_THAT(meta.maven_requests(), IsEmpty());
      EXPECT_FALSE(fs::exists(data / "loader"));
    } else {
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_THAT(logs.messages(), Contains("[loader] coordonnee maven refusee"));
      // The refused coordinate keeps its place in the count, so the total is still 2.
      EXPECT_THAT(library_progress(recorded), ElementsAre("libraries 0/2", "libraries 1/2"));
      EXPECT_THAT(meta.maven_requests(),
                  ElementsAre("HEAD " + LoaderMetaFake::maven_path("org.test:second:1"),
                              "GET " + LoaderMetaFake::maven_path("org.test:second:1")));
      EXPECT_TRUE(fs::is_regular_file(library_file("org.test:second:1")));
    }
    // Nothing anywhere but the vanilla jar and the loader folder.
    for (const auto& [path, stamp] : snapshot(dir.path())) {
      // The snapshot covers the whole temporary folder, one level above data, so a file that
      // climbed out of the loader folder shows up under another path.
      const bool allowed = path.starts_with("data/loader") || path == "data" || path.starts_with("data/versions");
      EXPECT_TRUE(allowed) << path;
    }
    EXPECT_EQ(snapshot(data / "versions").size(), 2u);  // "1.20.1" and "1.20.1/1.20.1.jar"
  }
}

// ---- Interrupted downloads ------------------------------------------------------------------------------

TEST_F(FabricInstall, ACutOrCancelledLibraryIsFetchedAgainByTheNextRun) {
  const std::string coordinate = "org.test:big:1";
  const std::string path = LoaderMetaFake::maven_path(coordinate);
  // Larger than one piece of the HTTP client, so that half of it reaches the disk before the silence.
  const std::string body = testsupport::make_stored_zip({{"big.bin", std::string(640 * 1024, 'b')}});
  // The content is 640 * 1024 = 655360 equal bytes. They are stored without compression, since
  // otherwise such a run would shrink to almost nothing.
  meta.put_maven(path, body);
  const Json profile = {{"id", "partial"}, {"libraries", {library(coordinate)}}};

  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "cut");
    fs::remove_all(data / "loader");
    meta.clear_requests();
    // A new token for each pass: once cancelled, a token stays so, and reusing it would abort a
    // later installation at once.
    core::CancellationToken cancel;
    EventHook hook;
    if (cancelled) {
      // Half the body arrives, then the service falls silent; the launch is cancelled on the first bytes.
      meta.hold(path);
      // A Progress event is proof that bytes have arrived, so the cancellation falls in the middle
      // of the transfer and not before it.
      hook = [](const LauncherEvent& e, const core::CancellationToken& token) {
        if (e.is<LauncherEvent::Progress>()) token.cancel();
      };
    } else {
      meta.cut(path);
    }
    Recorded first;
    const auto interrupted = install_profile(profile, first, hook, cancel);
    if (cancelled) {
      EXPECT_EQ(interrupted, std::unexpected(LauncherError::aborted()));
    } else {
      ASSERT_TRUE(interrupted) << interrupted.error();  // a failed library does not fail the installation
      EXPECT_EQ(meta.count("GET", path), 3u);            // every attempt was cut
    }
    // Neither the final file nor a .part may remain. An existing library counts as present
    // whatever it contains, so half a file under the final name would be accepted by each later
    // run.
    EXPECT_FALSE(fs::exists(library_file(coordinate)));
    EXPECT_THAT(files_ending_with(root(Family::Fabric), ".part"), IsEmpty());

    meta.restore(path);
    meta.clear_requests();
    Recorded second;
    ASSERT_TRUE(install_profile(profile, second));
    EXPECT_EQ(meta.count("GET", path), 1u);
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two texts of
    // over 600 KB.
    EXPECT_TRUE(read_all(library_file(coordinate)) == body) << "the library is not the served one";
  }
}

// ---- Metadata failures ----------------------------------------------------------------------------------

TEST_F(FabricInstall, MetadataThatCannotBeReadEndsTheInstallation) {
  // Short limits stand in for the 15 s / 30 s of production.
  services.request_timeouts = core::http::Timeouts{std::chrono::seconds(5), std::chrono::milliseconds(300),
                                                   std::chrono::milliseconds(0)};
  const std::string versions = meta.versions_path(Family::Fabric);
  const std::string profile = meta.profile_path(Family::Fabric, kMinecraft, "0.15.11");
  struct Case {
    std::string name;
    // Puts the fake into the state of the row. The closures refer to the two path strings above,
    // which live until the end of the test.
    std::function<void()> arrange;
    bool cancel;
    LauncherError::Kind kind;
    std::string text;  // part of the display text
  };
  const std::vector<Case> cases = {
      {"versions service falls silent", [&] { meta.hold(versions); }, false, LauncherError::Http, "http error: "},
      {"versions document is not JSON", [&] { meta.set_versions_text(Family::Fabric, "<html>"); }, false,
       LauncherError::Http, "http error: "},
      {"profile answers 500 without a body", [&] { meta.fail(profile, 500); }, false, LauncherError::Http,
       "http error: "},
      {"cancelled while the service is silent", [&] { meta.hold(versions); }, true, LauncherError::Aborted,
       "aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    meta.set_versions(Family::Fabric,
                      Json::parse(R"({"game": [{"version": "1.20.1"}], "loader": [{"version": "0.15.11"}]})"));
    // The previous row may have left a path silent or failing. Both are restored and a valid
    // versions document is served before the row arranges its own failure.
    meta.restore(versions);
    meta.restore(profile);
    meta.clear_requests();
    c.arrange();
    core::CancellationToken cancel;
    std::thread canceller;
    if (c.cancel) {
      // The read limit is raised so that the cancellation ends the wait. With 300 ms the timeout
      // could come first, and the result would be an Http error where Aborted is expected.
      services.request_timeouts.read = std::chrono::seconds(60);
      // The cancellation waits until the request has reached the service, so it hits an
      // installation that is already blocked on the answer. This needs a thread of its own because
      // install() blocks the test's thread.
      canceller = std::thread([this, cancel, versions] {
        if (meta.wait_for_request("GET " + versions)) cancel.cancel();
      });
    }
    Recorded recorded;
    const auto installed = install(Family::Fabric, "latest", recorded, root(Family::Fabric), {}, cancel);
    // The join has to come before the assertions: a failing ASSERT leaves the function, and
    // destroying a thread that is still joinable terminates the program.
    if (canceller.joinable()) canceller.join();
    services.request_timeouts.read = std::chrono::milliseconds(300);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), c.kind);
    EXPECT_THAT(installed.error().display(), HasSubstr(c.text));
    // Nothing may be created on disk before both metadata documents have been read, so a failed
    // run leaves not even an empty folder.
    EXPECT_FALSE(fs::exists(root(Family::Fabric)));
  }
}

}  // namespace
}  // namespace mcl::testing
