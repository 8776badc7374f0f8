// The single steps of the preparation: version resolution, custom assets, the download policy helpers, the
// natives and the loader step.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>

#include "core/crypto/crypto.hpp"
#include "mc-launcher/prepare/custom_assets.hpp"
#include "mc-launcher/prepare/download_step.hpp"
#include "mc-launcher/prepare/loader_step.hpp"
#include "mc-launcher/prepare/natives.hpp"
#include "mc-launcher/prepare/version.hpp"
#include "tests/mc-launcher/prepare/prepare_env.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace mcl::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- Version resolution ------------------------------------------------------------------------------------

class VersionResolution : public ::testing::Test {
 protected:
  // Routes are registered before the server starts, and the handlers read the fixture's fields at
  // request time. A test can therefore change `manifest_status`, `latest_release` or `trailing`
  // between two `resolve` calls and see the effect on the next one.
  void SetUp() override {
    server.server().Get("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.status = manifest_status;
      res.set_content(manifest_body(), "application/json");
    });
    // The document's `id` is the file name taken from its address, not a version id:
    // `/v/second.json` answers `{"id": "second"}`. This shows which manifest entry was followed
    // even when two entries share an id.
    server.server().Get(R"(/v/(.*)\.json)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(Json{{"id", req.matches[1].str()}}.dump(), "application/json");
    });
    ASSERT_TRUE(server.start());
  }

  std::string manifest_body() const {
    Json versions = Json::array();
    // The order matters: `1.20.1` is listed twice so that a lookup has to choose between `first`
    // and `second`, and the last entry has an empty id so that an empty request has something to
    // match.
    for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
             {"1.20.1", "first"}, {"23w31a", "snap"}, {"1.20.1", "second"}, {"", "empty"}}) {
      // Each entry has the type `release`, the snapshot included, so the snapshot aliases can't be
      // resolved by looking for a type; they have to go through the `latest` block.
      versions.push_back({{"id", id},
                          {"type", "release"},
                          {"url", server.base_url() + "/v/" + path + ".json"},
                          {"time", "t"},
                          {"releaseTime", "r"}});
    }
    Json manifest = {{"latest", {{"release", latest_release}, {"snapshot", "23w31a"}}}, {"versions", versions}};
    // `trailing` goes after the complete JSON text, which lets a test put whitespace or garbage
    // behind an otherwise valid document.
    return manifest.dump() + trailing;
  }

  // Blocks until the resolution has finished, so `requested` stays alive for as long as the task
  // uses it.
  std::expected<ResolvedVersion, LauncherError> resolve(const std::string& requested) {
    auto task = [&] { return resolve_version(requested, server.base_url() + "/manifest.json"); };
    return testsupport::run_on(env.executor(), task());
  }

  testsupport::FakeHttpServer server;
  PrepareEnv env;
  int manifest_status = 200;
  std::string latest_release = "1.20.1";
  std::string trailing;
};

TEST_F(VersionResolution, AliasesAndExactIds) {
  struct Case {
    std::string requested;
    std::string id;       // empty: not found
    std::string fetched;  // the document that was fetched
  };
  // Aliases are matched exactly, case and spaces included: `r` finds the latest release, while `R`
  // and ` r` are treated as ids and not found. An empty request isn't special either; it matches
  // the entry whose id is empty and fetches `empty`.
  const std::vector<Case> cases = {
      {"r", "1.20.1", "first"},
      {"lr", "1.20.1", "first"},
      {"latest_release", "1.20.1", "first"},
      {"s", "23w31a", "snap"},
      {"ls", "23w31a", "snap"},
      {"latest_snapshot", "23w31a", "snap"},
      {"1.20.1", "1.20.1", "first"},  // the first of two entries with that id
      {"R", "", ""},
      {" r", "", ""},
      {"", "", "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.requested + "'");
    auto resolved = resolve(c.requested);
    // Both fields have to be empty for a "not found" row. The last row has an empty id too, but it
    // expects a fetched document and so must go on to the success checks.
    if (c.id.empty() && c.fetched.empty()) {
      ASSERT_FALSE(resolved);
      // The message repeats the request untrimmed, so ` r` gives two spaces after "Minecraft".
      EXPECT_EQ(resolved.error(), LauncherError::invalid_option("Minecraft " + c.requested + " is not found."));
      continue;
    }
    ASSERT_TRUE(resolved) << resolved.error().display();
    EXPECT_EQ(resolved->id, c.id);
    EXPECT_EQ(resolved->entry.id, c.id);
    // Compares document names, not version ids: a request for `1.20.1` must have loaded `first`,
    // which proves that the earlier of the two duplicates was used.
    EXPECT_EQ(resolved->version_json["id"], c.fetched);
  }
}

TEST_F(VersionResolution, MissingAliasTargetIsReportedByItsId) {
  // The alias is replaced by its target before the lookup. With `r` pointing to `1.99`, which has
  // no entry, the error names `1.99` and not `r`.
  latest_release = "1.99";
  auto resolved = resolve("r");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), LauncherError::invalid_option("Minecraft 1.99 is not found."));
}

TEST_F(VersionResolution, StatusIsNotLookedAtButTheBodyMustParseWhole) {
  // A 500 answer with a valid manifest still resolves, since the body alone decides.
  manifest_status = 500;
  EXPECT_TRUE(resolve("r"));
  manifest_status = 200;
  // Whitespace after the closing brace is accepted, but one other character, as in ` x` below,
  // makes the whole body invalid and is reported as an HTTP error rather than a JSON one.
  trailing = " \r\n\t";
  EXPECT_TRUE(resolve("r"));
  trailing = " x";
  auto resolved = resolve("r");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind(), LauncherError::Http);
  // Comes last because no later request could be answered. A failed connection has the same error
  // kind as an unparsable body.
  server.stop();
  auto offline = resolve("r");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().kind(), LauncherError::Http);
}

// ---- Custom assets ---------------------------------------------------------------------------------------

TEST(CustomAssetEntry, KeepsUsableElementsOnly) {
  struct Case {
    Json element;
    std::optional<std::string> path;  // none: skipped
    std::optional<std::string> label = std::nullopt;
  };
  const Json url = "http://h/x";
  // Backslashes become slashes first, then the first folder becomes the label: `mods\extra.jar`
  // gives `mods`, while a file without a folder is labelled with its own name. Two dots are
  // refused anywhere in the path, even inside a name such as `a..b`. Absolute paths, drive
  // letters, empty or non-string paths, a missing url and elements that aren't objects are skipped
  // without an error.
  const std::vector<Case> cases = {
      {{{"path", "mods\\extra.jar"}, {"url", url}}, "instances/Survie/mods/extra.jar", "mods"},
      {{{"path", "top.txt"}, {"url", url}}, "instances/Survie/top.txt", "top.txt"},
      {{{"path", "../x"}, {"url", url}}, std::nullopt},
      {{{"path", "mods/../../x"}, {"url", url}}, std::nullopt},
      {{{"path", "a..b"}, {"url", url}}, std::nullopt},
      {{{"path", "/abs"}, {"url", url}}, std::nullopt},
      {{{"path", "\\abs"}, {"url", url}}, std::nullopt},
      {{{"path", "C:/x"}, {"url", url}}, std::nullopt},
      {{{"path", ""}, {"url", url}}, std::nullopt},
      {{{"path", "mods/a.jar"}}, std::nullopt},
      {{{"path", 5}, {"url", url}}, std::nullopt},
      {Json::array({"mods/a.jar"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element.dump());
    auto made = custom_asset_entry(c.element, std::string("Survie"));
    ASSERT_EQ(made.has_value(), c.path.has_value());
    if (!made) continue;
    EXPECT_EQ(made->path, *c.path);
    EXPECT_EQ(made->label, c.label);
    EXPECT_EQ(made->url, "http://h/x");
  }
}

TEST(CustomAssetEntry, HashAndSizeAreKeptOnlyWhenUsable) {
  // Dereferences the entry unchecked, which works because an unusable size drops the size alone:
  // path and url are valid here, so an entry is made whatever `size` holds.
  const auto size_of = [](Json size) {
    return custom_asset_entry({{"path", "a"}, {"url", "u"}, {"size", size}}, std::nullopt)->size;
  };
  EXPECT_EQ(size_of(-1), std::nullopt);
  EXPECT_EQ(size_of(12.5), std::nullopt);
  EXPECT_EQ(size_of("12"), std::nullopt);
  // Zero is a real size and must stay distinct from "no size given".
  EXPECT_EQ(size_of(0), 0u);
  EXPECT_EQ(size_of(42), 42u);
  EXPECT_EQ(custom_asset_entry({{"path", "a"}, {"url", "u"}, {"hash", 5}}, std::nullopt)->sha1, std::nullopt);
  // Without an instance name the path keeps its form, with no `instances/` prefix. The
  // two-character hash is kept as it is, so being a string is enough at this point.
  const auto plain = custom_asset_entry({{"path", "config/x.json"}, {"url", "u"}, {"hash", "ab"}}, std::nullopt);
  EXPECT_EQ(plain->path, "config/x.json");
  EXPECT_EQ(plain->sha1, "ab");
}

TEST(CustomAssets, FailuresEndTheStepWithTheirOwnError) {
  testsupport::FakeHttpServer server;
  // Atomic because the server's handlers increment it outside the test's thread.
  std::atomic<int> requests{0};
  server.server().Get(R"(/(\w+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    const std::string what = req.matches[1];
    if (what == "missing") res.status = 404;
    if (what == "object") res.set_content("{}", "application/json");
    if (what == "garbage") res.set_content("not json", "text/plain");
    if (what == "empty") res.set_content("[]", "application/json");
  });
  ASSERT_TRUE(server.start());
  PrepareEnv env;
  FetchContext context = new_fetch_context(env.executor(), "/data", std::nullopt);

  struct Case {
    std::optional<std::string> url;
    std::optional<LauncherError::Kind> kind;  // none: success with an empty list
    // An empty text on a failing row means that the wording isn't compared, just the kind.
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {"", std::nullopt, ""},
      {server.base_url() + "/empty", std::nullopt, ""},
      {server.base_url() + "/missing", LauncherError::Http, "Failed to fetch custom assets: HTTP 404"},
      {server.base_url() + "/object", LauncherError::Loader, "Custom assets response must be a JSON array"},
      {server.base_url() + "/garbage", LauncherError::Http, ""},
      {"not a url", LauncherError::InvalidOption, "Invalid custom assets URL: not a url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("<none>"));
    LaunchOptions options;
    options.custom_assets_url = c.url;
    Recorded recorded;
    auto fetched = env.run_collecting<std::expected<std::vector<BundleFile>, LauncherError>>(
        [&](EventSender events, core::CancellationToken) { return fetch_custom_assets(events, context, options); },
        recorded);
    // A start and an end record are expected for each row, including those without an address: the
    // step is reported even when there is nothing to fetch.
    ASSERT_EQ(recorded.steps().size(), 2u);
    EXPECT_EQ(recorded.steps()[0].label, "Assets custom (backend)");
    EXPECT_EQ(recorded.steps()[0].category, "network");
    if (!c.kind) {
      ASSERT_TRUE(fetched) << fetched.error().display();
      EXPECT_TRUE(fetched->empty());
      EXPECT_EQ(recorded.steps()[1].status, "ok");
      continue;
    }
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().kind(), *c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(fetched.error().text(), c.text);
    }
    EXPECT_EQ(recorded.steps()[1].status, "error");
    // The end record carries `display()`, whereas the table above compares `text()`; the two forms
    // of the error are checked separately.
    EXPECT_EQ(recorded.steps()[1].message, fetched.error().display());
  }
  // Of the seven rows, `empty`, `missing`, `object` and `garbage` reach the server. The unset,
  // empty and malformed addresses must be settled before a request is sent.
  EXPECT_EQ(requests.load(), 4);  // no request without an address or with an unusable one
}

TEST(CustomAssets, AServerThatStaysSilentOrAnAbortedLaunchEndsTheRequest) {
  // The server takes the request and never answers until the test ends.
  testsupport::FakeHttpServer server;
  // Guards `released` and `cancel_when_held`, which the test's thread writes and the server's
  // handlers read.
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::optional<core::CancellationToken> cancel_when_held;  // cancelled once the server holds a request
  server.server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    // Cancelling from inside the handler guarantees that the request is already in flight, so the
    // test covers an abort during the wait and not a check made before sending.
    if (cancel_when_held) cancel_when_held->cancel();
    // The wait gives up the mutex, so the test can still set the fields while a handler is held.
    // The predicate covers a release that happens before the handler starts waiting.
    released_cv.wait(lock, [&] { return released; });
    res.set_content("[]", "application/json");
  });
  ASSERT_TRUE(server.start());
  PrepareEnv env;
  FetchContext context = new_fetch_context(env.executor(), "/data", std::nullopt);
  LaunchOptions options;
  options.custom_assets_url = server.base_url() + "/silent";

  // No byte within the read limit: an HTTP error, the step ends "error".
  const core::http::Timeouts short_limits{std::chrono::seconds(5), std::chrono::milliseconds(200),
                                          std::chrono::milliseconds(0)};
  Recorded recorded;
  auto stalled = env.run_collecting<std::expected<std::vector<BundleFile>, LauncherError>>(
      [&](EventSender events, core::CancellationToken cancel) {
        // The 200 ms read limit is what ends this run, since nothing cancels its token.
        return fetch_custom_assets(events, context, options, cancel, short_limits);
      },
      recorded);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), LauncherError::Http);
  EXPECT_EQ(recorded.steps().back().status, "error");

  // The launch is aborted while the request waits (the real limits would be seconds away): aborted at once.
  Recorded aborted_run;
  core::CancellationToken abort;
  {
    std::lock_guard lock(mutex);
    // Copies of a token share one cancelled state: cancelling this copy in the handler also
    // cancels the one passed to the run below. It is set after the stalled run so that the first
    // request isn't cancelled.
    cancel_when_held = abort;
  }
  auto aborted = env.run_collecting<std::expected<std::vector<BundleFile>, LauncherError>>(
      [&](EventSender events, core::CancellationToken cancel) {
        return fetch_custom_assets(events, context, options, cancel);
      },
      aborted_run, {}, abort);
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().is_aborted());
  EXPECT_EQ(aborted_run.steps().back().status, "error");
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  // Both runs may have left a handler waiting, so one wake-up could leave the other blocked.
  released_cv.notify_all();
}

// ---- Download policy helpers -----------------------------------------------------------------------------

TEST(DownloadItems, CopyWhatTheDownloadNeeds) {
  BundleFile file;
  file.path = "/data/libraries/a.jar";
  file.size = 12;
  file.sha1 = "abc";
  file.label = "Libraries";
  file.executable = true;
  file.content = "ignored";
  const DownloadItem item = to_download_item(file, "/data");
  EXPECT_EQ(item.root, "/data");
  EXPECT_EQ(item.url, "");
  EXPECT_EQ(item.parent, "");
  EXPECT_EQ(item.path, file.path);
  EXPECT_EQ(item.size, 12u);
  EXPECT_EQ(item.sha1, "abc");
  EXPECT_EQ(item.label, "Libraries");
  EXPECT_EQ(item.executable, true);

  // Back from the download, an entry is the one the verification listed, its inline content aside.
  BundleFile fetched = file;
  // The download item has no place for inline content, so it's cleared before comparing the round
  // trip.
  fetched.content.reset();
  EXPECT_EQ(to_bundle_file(to_download_item(fetched, "/data")), fetched);
  // The second round trip swaps what is set: url and parent now have values, while size, hash,
  // label and the executable flag must come back unset and not as zero, empty or false.
  fetched.url = "https://host/a.jar";
  fetched.parent = "/data/libraries";
  fetched.executable.reset();
  fetched.label.reset();
  fetched.size.reset();
  fetched.sha1.reset();
  EXPECT_EQ(to_bundle_file(to_download_item(fetched, "/data")), fetched);
  std::vector<DownloadItem> items = to_download_items({fetched, file});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].root, "");  // the batch names the root once
  EXPECT_EQ(items[0].url, "https://host/a.jar");
  EXPECT_EQ(items[1].sha1, "abc");

  BundleFile unsized;
  // An entry without a size counts as zero: 12 + 0 + 12 = 24. The sum is thus a lower bound when
  // sizes are missing.
  EXPECT_EQ(total_expected_bytes({file, unsized, file}), 24u);
  EXPECT_EQ(total_expected_bytes({unsized}), 0u);
}

TEST(DownloadFailures, OnlyListedPathsAreCriticalAndTheyAreFormattedInOrder) {
  const std::vector<DownloadFailure> failures = {
      {"u1", "/d/assets/objects/aa/aa1", "http error: HTTP 404 for u1"},
      {"u2", "/d/libraries/b.jar", "http error: HTTP 500 for u2"},
      {"u3", "/d/libraries/a.jar", "http error: boom"},
  };
  // The result follows the order of the failures, not of the critical paths: `b.jar` failed first
  // and stays first although `a.jar` is listed first here. The asset's failure is dropped.
  const auto critical = select_critical_failures(failures, {"/d/libraries/a.jar", "/d/libraries/b.jar"});
  EXPECT_THAT(format_failures(critical),
              ElementsAre("/d/libraries/b.jar (http error: HTTP 500 for u2)", "/d/libraries/a.jar (http error: boom)"));
  EXPECT_TRUE(select_critical_failures(failures, {}).empty());
}

// ---- Natives -----------------------------------------------------------------------------------------------

TEST(Natives, FolderAndArchiveList) {
  EXPECT_EQ(natives_folder("C:\\Games\\Data", "1.20.1"), "C:/Games/Data/versions/1.20.1/natives");
  // A version id that would climb out of the versions folder gives no folder at all.
  EXPECT_EQ(natives_folder("/data", "../x"), std::nullopt);
  BundleFile native;
  native.path = "/d/n.jar";
  native.label = "Native";
  BundleFile other = native;
  other.label = "native";
  BundleFile unlabeled = native;
  unlabeled.label.reset();
  // The label must be exactly `Native`, and a repeated archive is kept twice, so the list isn't
  // deduplicated.
  EXPECT_THAT(collect_native_paths({native, other, unlabeled, native}), ElementsAre("/d/n.jar", "/d/n.jar"));
  EXPECT_TRUE(uses_legacy_assets(Json{{"assets", "legacy"}}));
  EXPECT_TRUE(uses_legacy_assets(Json{{"assets", "pre-1.6"}}));
  EXPECT_FALSE(uses_legacy_assets(Json{{"assets", "Legacy"}}));
  // A value of the wrong type, or a document that isn't an object, counts as "not legacy" instead
  // of throwing.
  EXPECT_FALSE(uses_legacy_assets(Json{{"assets", 1}}));
  EXPECT_FALSE(uses_legacy_assets(Json::array()));
}

TEST(Natives, LaterArchiveWinsAndFailuresCloseTheStepWithTheirError) {
  testsupport::TempDir dir;
  const std::string root = dir.path().string();
  write_all(dir / "a.jar", testsupport::make_stored_zip({{"same.so", "first"}, {"a.so", "a"}}));
  write_all(dir / "b.jar", testsupport::make_stored_zip({{"same.so", "second"}}));
  write_all(dir / "broken.jar", "this is not a zip archive at all, not even close to one");
  auto native = [&](const std::string& name) {
    BundleFile f;
    f.path = root + "/" + name;
    f.label = "Native";
    return f;
  };
  PrepareEnv env;
  auto run = [&](std::vector<BundleFile> libraries, Recorded& recorded) {
    return env.run_collecting<std::expected<bool, LauncherError>>(
        [&](EventSender events, core::CancellationToken) {
          return extract_natives_step(events, libraries, root, "v1");
        },
        recorded);
  };

  Recorded ok;
  auto extracted = run({native("a.jar"), native("b.jar")}, ok);
  ASSERT_TRUE(extracted) << extracted.error().display();
  EXPECT_TRUE(*extracted);
  // Archives are unpacked in list order into one folder, so `b.jar` overwrites `same.so`. `a.so`
  // survives from `a.jar`, which shows that the folder isn't emptied between archives.
  EXPECT_EQ(read_all(dir / "versions/v1/natives/same.so"), "second");
  EXPECT_EQ(read_all(dir / "versions/v1/natives/a.so"), "a");
  EXPECT_EQ(ok.step_trace(), (std::vector<std::string>{"Extraction natives", "Extraction natives:ok"}));

  Recorded missing;
  auto gone = run({native("absent.jar")}, missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), LauncherError::Io);
  EXPECT_THAT(*missing.end_of("Extraction natives")->message, StartsWith("io error: "));

  Recorded damaged;
  auto broken = run({native("broken.jar")}, damaged);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), LauncherError::Archive);
  EXPECT_THAT(*damaged.end_of("Extraction natives")->message, StartsWith("archive error: "));
}

// ---- Loader step ----------------------------------------------------------------------------------------

TEST(LoaderOptionsResolution, DefaultsAndTheMissingKind) {
  LaunchOptions options;
  options.root_dir = "C:/Games/Data";
  // Zero would allow no download at all; the resolved value is raised to 1, as checked below.
  options.download_concurrency = 0;
  EventSender events;
  core::CancellationToken cancel;
  EXPECT_EQ(resolve_loader_options(options, events, cancel).error(),
            LauncherError::invalid_option("loader type not set"));

  options.loader_kind = 4;
  auto quilt = resolve_loader_options(options, events, cancel, windows_x64_platform());
  ASSERT_TRUE(quilt);
  // The default folder is appended to the root as plain text, so the `./` stays in the middle of
  // the path.
  EXPECT_EQ(quilt->loader_dir, "C:/Games/Data/./loader/quilt");
  EXPECT_EQ(quilt->loader_version, "latest");
  EXPECT_EQ(quilt->concurrency, 1u);
  EXPECT_EQ(quilt->os_name, "win32");
  EXPECT_EQ(quilt->data_dir, "C:/Games/Data");

  // A configured folder replaces the whole default: no `quilt` folder is added behind it.
  options.loader_dir = "./loader";
  options.loader_version = "0.21.0";
  options.download_concurrency = 12;
  auto configured = resolve_loader_options(options, events, cancel);
  EXPECT_EQ(configured->loader_dir, "C:/Games/Data/./loader");
  EXPECT_EQ(configured->loader_version, "0.21.0");
  EXPECT_EQ(configured->concurrency, 12u);
}

// Services on a loopback port nobody listens on: a step that reached a metadata service fails at once.
LoaderServices unreachable_loader_services() {
  LoaderServices services;
  services.fabric_meta_base = services.legacyfabric_meta_base = services.quilt_meta_base = "http://127.0.0.1:9";
  services.forge_files_base = services.forge_maven_base = services.neoforge_maven_base = "http://127.0.0.1:9";
  return services;
}

TEST(LoaderStep, NothingWithoutLoaderButTheCancellationCheckStillRuns) {
  PrepareEnv env;
  const LoaderServices services = unreachable_loader_services();
  LaunchOptions options;
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled);
    core::CancellationToken cancel;
    // Cancelled before the step starts, so the abort can come from nothing but the step's own
    // check.
    if (cancelled) cancel.cancel();
    Recorded recorded;
    auto profile = env.run_collecting<std::expected<std::optional<Json>, LauncherError>>(
        [&](EventSender events, core::CancellationToken token) {
          return run_loader_step(options, events, token, "1.20.1", "java", host_platform(), services);
        },
        recorded, {}, cancel);
    EXPECT_TRUE(recorded.steps().empty());
    if (cancelled) {
      ASSERT_FALSE(profile);
      EXPECT_TRUE(profile.error().is_aborted());
    } else {
      ASSERT_TRUE(profile);
      // Success without a value means that there is no loader profile, which callers must tell
      // apart from an error.
      EXPECT_FALSE(profile->has_value());
    }
  }
}

TEST(LoaderStep, AnInstallerErrorFailsTheStep) {
  PrepareEnv env;
  const LoaderServices services = unreachable_loader_services();
  // Kinds 0 and 1 get as far as their metadata service and fail there. Kind 9 is refused by
  // number, so its error is fully known and compared whole.
  for (const auto& [kind, error] : std::vector<std::pair<std::uint8_t, LauncherError>>{
           {0, LauncherError::http("")},
           {1, LauncherError::http("")},
           {9, LauncherError::loader("unsupported loader kind: 9")}}) {
    // Without the cast the 8-bit number would be printed as a character.
    SCOPED_TRACE(static_cast<int>(kind));
    LaunchOptions options;
    options.install_loader = true;
    options.loader_kind = kind;
    Recorded recorded;
    auto profile = env.run_collecting<std::expected<std::optional<Json>, LauncherError>>(
        [&](EventSender events, core::CancellationToken token) {
          return run_loader_step(options, events, token, "1.20.1", "java", host_platform(), services);
        },
        recorded);
    ASSERT_FALSE(profile);
    // The transport's wording isn't fixed, so the empty text in the table stands for "any HTTP
    // error" and the kind alone is compared.
    if (error.kind() == LauncherError::Http) {
      EXPECT_EQ(profile.error().kind(), LauncherError::Http);  // the service cannot be reached
    } else {
      EXPECT_EQ(profile.error(), error);
    }
    EXPECT_EQ(recorded.step_trace(), (std::vector<std::string>{"Install loader", "Install loader:error"}));
  }
}

}  // namespace
}  // namespace mcl::testing
