// End-to-end runs of the preparation against the loopback mirror.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "mc-launcher/minecraft/platform_profile.hpp"
#include "mc-launcher/minecraft/verify_cache.hpp"
#include "tests/mc-launcher/prepare/prepare_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace mcl::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testsupport::McMirror;

// Gives each test a running mirror, a data folder of its own and options that join the two.
// Calling prepare() again on the same folder plays a later launch, and changes made to options,
// settings or the mirror in between take effect in that call. root and at() keep pointing at dir
// even when a test moves options.root_dir elsewhere.
class PreparePipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    // settings and options are derived from the mirror, so it has to be running first.
    ASSERT_TRUE(mirror.start());
    settings = mirror_settings(mirror);
    options = mirror_options(mirror, dir.path());
    root = dir.path().string();
  }

  // The hook receives the events of the run together with its cancellation token, which lets a
  // test cancel at a chosen step. Left empty, the run is merely recorded.
  std::expected<PreparedInstance, LauncherError> prepare(Recorded& recorded, EventHook hook = {}) {
    return env.prepare(options, settings, recorded, std::move(hook));
  }

  fs::path at(const std::string& relative) const { return dir.path() / relative; }

  // Everything the mirror delivers to the instance: what a first run must download.
  std::vector<McMirror::InstanceFile> delivered() const {
    // The paths start at the data folder and depend on the current instance name. Custom assets
    // are included even when options.custom_assets_url has been reset, so the list suits only runs
    // that have the URL.
    std::vector<McMirror::InstanceFile> all = mirror.library_files();
    for (auto list : {mirror.custom_asset_files(options.instance_name), mirror.asset_files(), mirror.runtime_files()}) {
      all.insert(all.end(), list.begin(), list.end());
    }
    return all;
  }

  McMirror mirror;
  testsupport::TempDir dir;
  PrepareEnv env;
  PrepareSettings settings;
  LaunchOptions options;
  // Kept as text because results, errors and cache keys are compared as root, a slash and the
  // relative path.
  std::string root;
};

// Picks out the three tasks that folded_trace() sums up as "<tasks>". The order of their records
// is not fixed, so callers compare the result without order.
std::vector<std::string> task_trace(const Recorded& recorded) {
  std::vector<std::string> out;
  for (const auto& item : recorded.step_trace()) {
    // Matching by prefix takes in both the start record and the end record, which has ":ok" or
    // ":error" after the label.
    if (item.starts_with("Assets custom (backend)") || item.starts_with("Asset index Mojang") ||
        item.starts_with("Runtime Java")) {
      out.push_back(item);
    }
  }
  return out;
}

// The first run is compared with the mirror's own file lists: steps, announced totals, contents on
// disk and the returned result. The second run on the same folder must then get by without a
// download step or a single file request.
TEST_F(PreparePipeline, FirstRunDownloadsEverythingAndSecondRunNeitherHashesNorDownloads) {
  Recorded first;
  auto prepared = prepare(first);
  ASSERT_TRUE(prepared) << prepared.error().display();

  EXPECT_THAT(first.folded_trace(), ElementsAre("Résolution version", "Résolution version:ok", "<tasks>",
                                               "Vérification bundle", "Vérification bundle:ok", "Téléchargement",
                                               "Téléchargement:ok", "Extraction natives", "Extraction natives:ok"));
  EXPECT_THAT(task_trace(first),
              UnorderedElementsAre("Assets custom (backend)", "Assets custom (backend):ok", "Asset index Mojang",
                                   "Asset index Mojang:ok", "Runtime Java", "Runtime Java:ok"));
  for (const auto& s : first.steps()) {
    // For a start the category is compared with itself and passes; the check concerns end records,
    // whose category must be empty. The start categories are checked by name below.
    EXPECT_EQ(s.category, s.phase == "start" ? s.category : "") << s.label;
    if (s.phase == "start") {
      EXPECT_FALSE(s.parent_id.has_value()) << s.label;
    }
  }
  EXPECT_EQ(first.start_of("Vérification bundle")->category, "verify");
  EXPECT_EQ(first.start_of("Téléchargement")->category, "download");
  EXPECT_EQ(first.start_of("Extraction natives")->category, "extract");

  const auto files = delivered();
  // The sum of the listed sizes is what the download step must announce before it begins.
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += f.size;
  EXPECT_EQ(first.end_of("Vérification bundle")->detail, (Json{{"toDownload", files.size()}}));
  EXPECT_EQ(first.start_of("Téléchargement")->detail, (Json{{"fileCount", files.size()}, {"bytes", bytes}}));
  for (const auto& f : files) EXPECT_EQ(read_all(at(f.path)), mirror.body(f.url_path)) << f.path;
  // Exactly one request per file, so nothing is fetched twice and nothing is retried.
  EXPECT_EQ(mirror.file_requests(), files.size());

  // The result.
  EXPECT_EQ(prepared->version_id, McMirror::kRelease);
  EXPECT_EQ(prepared->java_path, root + "/" + mirror.runtime_java_path());
  EXPECT_FALSE(prepared->loader_profile.has_value());
  // The flag is present because this version has natives; the legacy version further down must
  // come back without it.
  EXPECT_EQ(prepared->version_json.value("nativesList", false), true);
  // The order counts as well: library files first, then the version JSON, then the instance's
  // custom assets. Asset objects and runtime files are not in this list, whose length is also the
  // file count the pre-launch recheck reports.
  std::vector<std::string> expected_files;
  for (const auto& f : mirror.library_files()) expected_files.push_back(root + "/" + f.path);
  expected_files.push_back(root + "/versions/1.20.1/1.20.1.json");
  for (const auto& f : mirror.custom_asset_files(options.instance_name)) expected_files.push_back(root + "/" + f.path);
  std::vector<std::string> paths;
  for (const auto& f : prepared->files) paths.push_back(f.path);
  EXPECT_EQ(paths, expected_files);

  // The documents the bundle carries are written locally.
  EXPECT_TRUE(fs::exists(at("versions/1.20.1/1.20.1.json")));
  EXPECT_TRUE(fs::exists(at("assets/indexes/5.json")));
  EXPECT_TRUE(fs::exists(at("instances/Survie/.kitvault-verify-cache.json")));

  // Natives: the library files of the host profile's jar, directly in the version's natives folder.
  const fs::path natives = at("versions/1.20.1/natives");
  EXPECT_TRUE(fs::is_regular_file(natives / "liblwjgl.so"));
  EXPECT_TRUE(fs::is_regular_file(natives / "liblwjgl_opengl.so"));
  // Folders inside the jar are kept, so this file stays below sub.
  EXPECT_TRUE(fs::is_regular_file(natives / "sub/inner.so"));
  EXPECT_FALSE(fs::exists(natives / "META-INF"));
  // This is the parent of the natives folder, where an entry named ../escape.so would land if its
  // path were followed.
  EXPECT_FALSE(fs::exists(at("versions/1.20.1/escape.so")));
  // On a host without drive letters an entry starting with C: would create a folder of that name
  // here.
  EXPECT_FALSE(fs::exists(natives / "C:"));

  // Second run: everything is trusted through the verify cache.
  const std::size_t requests_before = mirror.file_requests();
  Recorded second;
  auto again = prepare(second);
  ASSERT_TRUE(again) << again.error().display();
  // With nothing to download the step is left out altogether; it does not appear with a count of
  // zero.
  EXPECT_THAT(second.folded_trace(),
              ElementsAre("Résolution version", "Résolution version:ok", "<tasks>", "Vérification bundle",
                          "Vérification bundle:ok", "Extraction natives", "Extraction natives:ok"));
  EXPECT_EQ(second.end_of("Vérification bundle")->detail, (Json{{"toDownload", 0}}));
  EXPECT_EQ(mirror.file_requests(), requests_before);
  // The stored index copy is known to come from the index the version names: it is not fetched again.
  EXPECT_EQ(mirror.request_count(mirror.asset_index_url_path()), 1u);
}

// Follows one index through three runs. Its request count goes from 1 to 2 when the mirror's index
// changes and stays at 2 afterwards, while the download count goes from 1 to 0.
TEST_F(PreparePipeline, AChangedAssetIndexIsFetchedAgain) {
  Recorded first;
  ASSERT_TRUE(prepare(first));
  const std::string index_path = mirror.asset_index_url_path();
  ASSERT_EQ(mirror.request_count(index_path), 1u);

  // The version now names an index with one more object (another SHA-1).
  const auto added = mirror.add_asset_object(McMirror::kRelease, "minecraft/sounds/zz-new.ogg");
  ASSERT_TRUE(added);
  const std::size_t requests_before = mirror.file_requests();
  Recorded second;
  ASSERT_TRUE(prepare(second));
  EXPECT_EQ(mirror.request_count(index_path), 2u);
  EXPECT_EQ(second.end_of("Vérification bundle")->detail, (Json{{"toDownload", 1}}));
  // The index was fetched again in this run as well, yet this counter rises by one, for the new
  // object alone. Index requests show up only under their own path.
  EXPECT_EQ(mirror.file_requests(), requests_before + 1);
  EXPECT_EQ(read_all(at(added->path)), mirror.body(added->url_path));
  // Both sides are parsed first, so the stored copy may be formatted differently from the served
  // one.
  EXPECT_EQ(Json::parse(read_all(at("assets/indexes/5.json"))), Json::parse(mirror.body(index_path)));

  // And from then on the new copy stands for it.
  Recorded third;
  ASSERT_TRUE(prepare(third));
  EXPECT_EQ(mirror.request_count(index_path), 2u);
  EXPECT_EQ(third.end_of("Vérification bundle")->detail, (Json{{"toDownload", 0}}));
}

// Checks modes per file: the Java binary must have 0755 while a data file of the same runtime has
// no execute bit for its owner. The data file guards against a repair that marks everything
// executable.
TEST_F(PreparePipeline, RuntimeExecutablesAreDeliveredExecutableAndALostModeIsRepaired) {
  const auto mode_of = [&](const std::string& relative) { return fs::status(at(relative)).permissions(); };
  const std::string java = mirror.runtime_java_path();
  std::string data_file;
  for (const auto& f : mirror.runtime_files()) {
    if (f.path.ends_with("/lib/modules")) data_file = f.path;
  }
  // Without such a file at() would return the folder itself and the mode checks below would say
  // nothing.
  ASSERT_FALSE(data_file.empty());

  Recorded first;
  ASSERT_TRUE(prepare(first));
  // The mask drops the set-id and sticky bits, so just the nine permission bits are compared.
  EXPECT_EQ(mode_of(java) & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(mode_of(data_file) & fs::perms::owner_exec, fs::perms::none);

  // The mode is lost while the content stays trusted: through the verify cache, and when the cache is gone
  // and the file is hashed again. Neither run downloads anything; both give the mode back.
  const std::size_t requests = mirror.file_requests();
  for (const bool drop_cache : {false, true}) {
    // Changing the mode leaves size and modification time as they are, so the cache entry still
    // matches. The first pass restores the mode, which gives the second the same starting point.
    fs::permissions(at(java), fs::perms(0644));
    // With the cache gone the files have to be hashed again. Their content is intact, so the
    // download count must still be 0.
    if (drop_cache) fs::remove(at("instances/Survie/.kitvault-verify-cache.json"));
    Recorded again;
    ASSERT_TRUE(prepare(again));
    EXPECT_EQ(again.end_of("Vérification bundle")->detail, (Json{{"toDownload", 0}})) << drop_cache;
    EXPECT_EQ(mode_of(java) & fs::perms::all, fs::perms(0755)) << drop_cache;
    EXPECT_EQ(mode_of(data_file) & fs::perms::owner_exec, fs::perms::none) << drop_cache;
  }
  EXPECT_EQ(mirror.file_requests(), requests);
}

// Shows the limit of the verify cache and what covers it: a change hidden from size and time
// passes a preparation but not the recheck, which finds the altered library.
TEST_F(PreparePipeline, TrustedFileIsNotHashedAgainButThePreLaunchRecheckCatchesIt) {
  Recorded first;
  ASSERT_TRUE(prepare(first));

  // Same size, same modification time, other content: only a hash can tell.
  const auto library = mirror.library_files()[1];
  const fs::path path = at(library.path);
  // The time is taken before the write, because writing the file updates it.
  const auto mtime = fs::last_write_time(path);
  std::string bytes = read_all(path);
  // XOR with a nonzero value changes the byte whatever it was, and the length stays the same.
  bytes[10] = static_cast<char>(bytes[10] ^ 0x5A);
  write_all(path, bytes);
  // Has to follow the write. Otherwise the newer time would no longer match the cache and the file
  // would be hashed again.
  fs::last_write_time(path, mtime);

  Recorded second;
  auto prepared = prepare(second);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(second.end_of("Vérification bundle")->detail, (Json{{"toDownload", 0}}));
  // The altered byte is still there, so the run neither noticed nor replaced the file.
  EXPECT_EQ(read_all(path), bytes);

  Recorded recheck;
  // The recheck runs on its own, outside a preparation, and its events are collected in a separate
  // recording. It takes the result of the second run to know which files to look at.
  auto checked = env.run_collecting<std::expected<void, LauncherError>>(
      [&](EventSender events, core::CancellationToken cancel) {
        return recheck_prepared_instance(options, std::move(events), std::move(cancel), *prepared);
      },
      recheck);
  ASSERT_FALSE(checked);
  // The error names the altered file alone, by its full path.
  EXPECT_EQ(checked.error(), LauncherError::integrity({root + "/" + library.path}));
  EXPECT_THAT(recheck.step_trace(), ElementsAre("Re-vérif pré-launch", "Re-vérif pré-launch:error"));
  EXPECT_EQ(recheck.start_of("Re-vérif pré-launch")->category, "verify");
  // files counts the whole list of the prepared instance, not just the file at fault.
  EXPECT_EQ(recheck.end_of("Re-vérif pré-launch")->detail, (Json{{"files", prepared->files.size()}, {"corrupted", 1}}));
  EXPECT_THAT(recheck.logs(), ElementsAre("Vérification finale de l'intégrité des fichiers avant le lancement..."));
}

// The counterpart of the test above: with nothing altered the step ends ok, the corrupted count is
// 0 and a second log line announces the success.
TEST_F(PreparePipeline, PreLaunchRecheckPassesOnAFreshInstance) {
  Recorded first;
  auto prepared = prepare(first);
  ASSERT_TRUE(prepared);
  Recorded recheck;
  auto checked = env.run_collecting<std::expected<void, LauncherError>>(
      [&](EventSender events, core::CancellationToken cancel) {
        return recheck_prepared_instance(options, std::move(events), std::move(cancel), *prepared);
      },
      recheck);
  ASSERT_TRUE(checked) << checked.error().display();
  EXPECT_THAT(recheck.step_trace(), ElementsAre("Re-vérif pré-launch", "Re-vérif pré-launch:ok"));
  EXPECT_EQ(recheck.end_of("Re-vérif pré-launch")->detail, (Json{{"files", prepared->files.size()}, {"corrupted", 0}}));
  EXPECT_THAT(recheck.logs(), ElementsAre("Vérification finale de l'intégrité des fichiers avant le lancement...",
                                          "Vérification de l'intégrité réussie"));
}

// Breaks one file by its size and another by content and time, the two differences the cache can
// notice. Both must be fetched again, and the announced bytes are the sum of their two original
// sizes.
TEST_F(PreparePipeline, BrokenFilesAreDownloadedAgain) {
  Recorded first;
  ASSERT_TRUE(prepare(first));

  const auto library = mirror.library_files()[0];
  write_all(at(library.path), "not the library");  // another size
  const auto asset = mirror.asset_files()[7];
  std::string bytes = read_all(at(asset.path));
  // Flipping the lowest bit always gives another byte, so the hash must differ while the size does
  // not.
  bytes[0] = static_cast<char>(bytes[0] ^ 1);
  write_all(at(asset.path), bytes);  // same size, new modification time: hashed again
  const std::size_t requests_before = mirror.file_requests();

  Recorded second;
  ASSERT_TRUE(prepare(second));
  EXPECT_EQ(second.end_of("Vérification bundle")->detail, (Json{{"toDownload", 2}}));
  EXPECT_EQ(second.start_of("Téléchargement")->detail, (Json{{"fileCount", 2}, {"bytes", library.size + asset.size}}));
  EXPECT_EQ(read_all(at(library.path)), mirror.body(library.url_path));
  EXPECT_EQ(read_all(at(asset.path)), mirror.body(asset.url_path));
  // Two requests for two broken files: the intact ones are left alone.
  EXPECT_EQ(mirror.file_requests(), requests_before + 2);
}

// Takes one file of each critical kind out of the mirror, always together with an asset object
// that is not critical. Two downloads fail, but the error counts and names one.
TEST_F(PreparePipeline, AMissingCriticalFileStopsThePreparation) {
  struct Case {
    std::string name;
    McMirror::InstanceFile file;
  };
  const std::vector<Case> cases = {
      {"library", mirror.library_files()[1]},
      {"client jar", mirror.library_files().back()},
      {"custom asset", mirror.custom_asset_files(options.instance_name)[0]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir fresh;
    options.root_dir = fresh.path().string() + "/";  // a trailing '/' changes nothing
    // Both failures are undone at the end of the pass, since the mirror is shared and the next
    // case must see only its own.
    mirror.fail(c.file.url_path);
    mirror.fail(mirror.asset_files()[3].url_path);  // not critical: never named in the error

    Recorded recorded;
    auto prepared = prepare(recorded);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().kind(), LauncherError::Http);
    EXPECT_THAT(
        prepared.error().text(),
        StartsWith("1 fichier(s) critique(s) non telecharge(s) : " + fresh.path().string() + "/" + c.file.path + " ("));
    EXPECT_THAT(prepared.error().text(), Not(HasSubstr("assets/objects")));
    // The step ends ok although files are missing; the critical ones turn into an error after it,
    // before the natives are extracted.
    EXPECT_EQ(recorded.end_of("Téléchargement")->status, "ok");
    EXPECT_FALSE(recorded.has_step("Extraction natives"));
    // The warning about files that are not critical is not logged when the run stops for a
    // critical one.
    EXPECT_TRUE(recorded.logs().empty());
    mirror.restore(c.file.url_path);
    mirror.restore(mirror.asset_files()[3].url_path);
  }
}

// Two asset objects and one runtime file fail, which makes the 3 in the message. The run carries
// on and returns a result.
TEST_F(PreparePipeline, OtherDownloadFailuresAreOnlyReported) {
  mirror.fail(mirror.asset_files()[0].url_path);
  mirror.fail(mirror.asset_files()[1].url_path);
  mirror.fail(mirror.runtime_files()[1].url_path);

  Recorded recorded;
  auto prepared = prepare(recorded);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_THAT(recorded.logs(), ElementsAre("3 fichier(s) non critique(s) non telecharge(s), lancement poursuivi"));
  EXPECT_TRUE(recorded.has_step("Extraction natives"));

  // The files delivered beside the failures are trusted by the next run; the failed ones are not.
  const VerifyCacheMap cache = load_verify_cache(at("instances/Survie/.kitvault-verify-cache.json"));
  // Cache keys are full paths, so the data folder has to be put in front of the mirror's relative
  // ones.
  EXPECT_FALSE(cache.contains(root + "/" + mirror.asset_files()[0].path));
  EXPECT_FALSE(cache.contains(root + "/" + mirror.runtime_files()[1].path));
  EXPECT_TRUE(cache.contains(root + "/" + mirror.asset_files()[2].path));
  EXPECT_TRUE(cache.contains(root + "/" + mirror.runtime_files()[0].path));
  EXPECT_TRUE(cache.contains(root + "/" + mirror.library_files()[0].path));
}

// Cancels at a chosen record and checks how far the run still gets. A step other than the download
// finishes with ok even when cancelled at its start, and the abort shows at the next checkpoint.
// The error is an abort in all five cases.
TEST_F(PreparePipeline, CancellationIsObservedAtTheCheckpointAfterTheRunningStep) {
  struct Case {
    std::string cancel_on;                   // the step whose record triggers the cancellation
    std::string phase;                       // of that record
    std::string ended_as;                    // how that step ends
    std::vector<std::string> never_started;  // later steps
  };
  const std::vector<Case> cases = {
      {"Résolution version", "start", "ok", {"Asset index Mojang", "Vérification bundle"}},
      {"Asset index Mojang", "start", "ok", {"Vérification bundle", "Téléchargement"}},
      {"Vérification bundle", "start", "ok", {"Téléchargement", "Extraction natives"}},
      {"Téléchargement", "start", "error", {"Extraction natives"}},  // the batch itself stops
      {"Téléchargement", "end", "ok", {"Extraction natives"}},       // the check right after the downloads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancel_on + " " + c.phase);
    // A folder already filled by an earlier case would leave nothing to download, and the two
    // download cases would have no step to cancel on.
    testsupport::TempDir fresh;
    options.root_dir = fresh.path().string();
    Recorded recorded;
    std::string id;
    auto prepared = prepare(recorded, [&](const LauncherEvent& event, const core::CancellationToken& cancel) {
      const auto* step = event.get_if<ProgressStep>();
      if (!step) return;
      // The id is remembered at the start so that the end record can be recognised by it. This
      // line has to come before the next one: for a case with phase "start" the same event first
      // sets the id and then cancels.
      if (step->phase == "start" && step->label == c.cancel_on) id = step->id;
      // For the case that cancels at the end of the download, the start record sets the id but
      // does not match the phase, so the cancellation waits for the end record.
      if (step->phase == c.phase && !id.empty() && step->id == id) cancel.cancel();
    });
    ASSERT_FALSE(prepared);
    EXPECT_TRUE(prepared.error().is_aborted()) << prepared.error().display();
    const auto end = recorded.end_of(c.cancel_on);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, c.ended_as);
    // Only a step that was itself interrupted has a message; those that ended ok have nothing to
    // check.
    if (c.ended_as == "error") {
      EXPECT_EQ(end->message, "aborted");
    }
    for (const auto& label : c.never_started) EXPECT_FALSE(recorded.has_step(label)) << label;
  }
}

// With a Java path given and no custom asset URL, two tasks have nothing to do. They still send a
// start and an ok, so whoever displays the steps sees the same set as in a full run.
TEST_F(PreparePipeline, OptionalSourcesStillReportTheirSteps) {
  options.java_path = "/opt/java/bin/java";
  options.custom_assets_url.reset();

  Recorded recorded;
  auto prepared = prepare(recorded);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_THAT(task_trace(recorded),
              UnorderedElementsAre("Assets custom (backend)", "Assets custom (backend):ok", "Asset index Mojang",
                                   "Asset index Mojang:ok", "Runtime Java", "Runtime Java:ok"));
  EXPECT_EQ(prepared->java_path, "/opt/java/bin/java");
  // No request for the asset list or for the runtime manifest: the steps end ok without asking the
  // mirror.
  EXPECT_EQ(mirror.request_count("/custom/assets.json"), 0u);
  EXPECT_EQ(mirror.request_count("/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json"), 0u);
  EXPECT_FALSE(fs::exists(at("runtime")));
  EXPECT_FALSE(fs::exists(at("instances/Survie/mods")));
  // The list is shorter than in a full run, because the custom assets drop out and just the
  // libraries and one more file remain.
  EXPECT_EQ(prepared->files.size(), mirror.library_files().size() + 1);  // the version JSON
}

// The run stops at the first step, so its start and its error are the whole trace.
TEST_F(PreparePipeline, UnknownVersionEndsTheRunAfterItsStep) {
  options.minecraft_version = "9.9";
  Recorded recorded;
  auto prepared = prepare(recorded);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), LauncherError::invalid_option("Minecraft 9.9 is not found."));
  EXPECT_THAT(recorded.step_trace(), ElementsAre("Résolution version", "Résolution version:error"));
  // The step shows the error with its kind in front, while the error value above is built from the
  // bare text.
  EXPECT_EQ(recorded.end_of("Résolution version")->message, "invalid option: Minecraft 9.9 is not found.");
}

// Lets two of the three tasks fail at once and checks which error is returned. The asset index
// wins over the runtime in the first block, the custom assets win over it in the second.
TEST_F(PreparePipeline, TheFirstFailingTaskInTheFixedOrderWins) {
  const std::string runtime_manifest = "/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json";
  {
    SCOPED_TRACE("asset index and runtime");
    mirror.fail("/indexes/5.json");
    mirror.fail(runtime_manifest);
    Recorded recorded;
    auto prepared = prepare(recorded);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().kind(), LauncherError::Http);
    EXPECT_THAT(prepared.error().text(), StartsWith("Failed to fetch asset index: "));
    // Both failed tasks report their own end, although prepare() returns just one of the errors.
    EXPECT_EQ(recorded.end_of("Asset index Mojang")->status, "error");
    EXPECT_EQ(recorded.end_of("Runtime Java")->status, "error");
    EXPECT_FALSE(recorded.has_step("Vérification bundle"));
    // Only the index is restored. The runtime manifest stays broken, and the next block counts on
    // that for its second failure.
    mirror.restore("/indexes/5.json");
  }
  {
    SCOPED_TRACE("custom assets and runtime");
    mirror.fail("/custom/assets.json");
    Recorded recorded;
    auto prepared = prepare(recorded);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), LauncherError::http("Failed to fetch custom assets: HTTP 404"));
    EXPECT_EQ(recorded.end_of("Assets custom (backend)")->message,
              "http error: Failed to fetch custom assets: HTTP 404");
    EXPECT_EQ(recorded.end_of("Runtime Java")->status, "error");
  }
}

// Covers a version whose assets are also laid out under their plain names in the instance's
// resources folder, and which has no natives.
TEST_F(PreparePipeline, LegacyVersionGetsItsAssetsUnderPlainNamesAndNoNatives) {
  options.minecraft_version = std::string(McMirror::kLegacy);
  Recorded recorded;
  auto prepared = prepare(recorded);
  ASSERT_TRUE(prepared) << prepared.error().display();

  const fs::path resources = at("instances/Survie/resources");
  // The file under its plain name must have the same content as the asset file it stands for.
  EXPECT_EQ(read_all(resources / "sounds/step/grass1.ogg"),
            read_all(at(mirror.asset_files(McMirror::kLegacy)[0].path)));
  EXPECT_TRUE(fs::is_regular_file(resources / "lang/en_US.lang"));
  // This is next to the resources folder, where an asset named ../escape.txt would land if its
  // path were followed.
  EXPECT_FALSE(fs::exists(at("instances/Survie/escape.txt")));

  // No natives for this version: the step still reports itself, nothing is created or marked.
  EXPECT_EQ(recorded.end_of("Extraction natives")->status, "ok");
  EXPECT_FALSE(fs::exists(at("versions/1.5.2/natives")));
  // The flag is absent, not false, in contrast to the version with natives.
  EXPECT_FALSE(prepared->version_json.contains("nativesList"));
}

TEST_F(PreparePipeline, PurgeStepTakesItsPlaceOnlyWhenVerificationIsAsked) {
  Recorded without;
  // This run also fills the folder, so the next has nothing to download and its trace goes
  // straight from the bundle check to the purge.
  ASSERT_TRUE(prepare(without));
  EXPECT_FALSE(without.has_step("Purge fichiers"));

  options.verify_files = true;
  Recorded with;
  ASSERT_TRUE(prepare(with));
  EXPECT_THAT(with.folded_trace(), ElementsAre("Résolution version", "Résolution version:ok", "<tasks>",
                                              "Vérification bundle", "Vérification bundle:ok", "Purge fichiers",
                                              "Purge fichiers:ok", "Extraction natives", "Extraction natives:ok"));
  EXPECT_EQ(with.start_of("Purge fichiers")->category, "verify");
}

// The platform comes from the settings and not from the machine running the test, so a Windows
// instance can be prepared on any host.
TEST_F(PreparePipeline, WindowsProfileResolvesItsOwnLibrariesNativesAndRuntime) {
  settings.platform = windows_x64_platform();
  options.custom_assets_url.reset();
  Recorded recorded;
  auto prepared = prepare(recorded);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_TRUE(fs::is_regular_file(at("libraries/com/example/winonly/1.0/winonly-1.0.jar")));
  EXPECT_TRUE(fs::is_regular_file(at("versions/1.20.1/natives/lwjgl.dll")));
  // The natives of another platform must stay out. The folder is new for this test, so a leftover
  // from an earlier run cannot be the cause of a failure.
  EXPECT_FALSE(fs::exists(at("versions/1.20.1/natives/liblwjgl.so")));
  // The Java path must be the one the mirror gives for windows-x64, not the default one the first
  // test expects.
  EXPECT_EQ(prepared->java_path, root + "/" + mirror.runtime_java_path("windows-x64"));
}

}  // namespace
}  // namespace mcl::testing
