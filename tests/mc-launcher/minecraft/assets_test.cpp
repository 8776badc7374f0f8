/*
 * Runs fetch_asset_index against a local HTTP server and read_asset_index_file against a temporary
 * folder, and checks the entries, files, steps and log lines they leave behind. Three fixtures
 * split the work: plain fetches, fetches that may reuse a copy stored by an earlier call, and
 * offline copying of objects into a resources folder. The fetch returns a list of entries instead
 * of files, so the second fixture writes the inline ones to disk itself before it fetches again.
 * The step events are shared by all fetches of one test, so those of a fetch must be checked or
 * drained before the next is checked. A request counter tells a download from a reuse.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "core/crypto/crypto.hpp"
#include "core/fs/fs.hpp"
#include "mc-launcher/minecraft/assets.hpp"
#include "tests/mc-launcher/minecraft/fixtures.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_on.hpp"
#include "tests/support/temp_dir.hpp"

namespace mcl {
namespace {

namespace fs = std::filesystem;

class AssetIndexTest : public ::testing::Test {
 protected:
  // Runs the fetch on the fixture's executor and returns its result; the context is a local that
  // lives until run_on has returned. The versions passed here carry no sha1, so the index comes
  // from the server and never from a stored copy.
  std::expected<std::vector<BundleFile>, LauncherError> fetch(const Json& version) {
    FetchContext context = new_fetch_context(runtime.executor(), "/root", std::nullopt);
    return testsupport::run_on(runtime.executor(),
                               fetch_asset_index(events.sender, context, version, "https://objects.example"));
  }

  // Demands exactly one start and one end with the same id. This works in loops because steps()
  // hands over what arrived since the last read; a fetch whose steps go unchecked needs
  // events.drain() before the next call here. Leaving out the message means the end step must
  // carry none.
  void expect_one_step(const char* status, std::optional<std::string> message = std::nullopt) {
    const auto steps = events.steps();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].label, "Asset index Mojang");
    EXPECT_EQ(steps[0].category, "network");
    EXPECT_EQ(steps[0].phase, "start");
    EXPECT_EQ(steps[1].phase, "end");
    EXPECT_EQ(steps[1].id, steps[0].id);
    EXPECT_EQ(steps[1].status, status);
    EXPECT_EQ(steps[1].message, message);
  }

  core::Runtime runtime{2};
  testing::EventChannel events;
  testsupport::FakeHttpServer server;
  // Atomic because the handlers count on the server's threads while the test reads the value on
  // its own.
  std::atomic<int> requests{0};
};

// No index at all, no address, an empty one and one that is a number all count as nothing to
// fetch: the result is an empty list, not an error, and the step still starts and ends as "ok".
TEST_F(AssetIndexTest, NothingToFetchWithoutAnIndexAddress) {
  for (const char* version : {R"({"id":"1"})", R"({"assetIndex":{"id":"5"}})", R"({"assetIndex":{"id":"5","url":""}})",
                              R"({"assetIndex":{"id":"5","url":7}})"}) {
    auto result = fetch(Json::parse(version));
    ASSERT_TRUE(result) << version;
    EXPECT_TRUE(result->empty()) << version;
    expect_one_step("ok");
  }
}

TEST_F(AssetIndexTest, IndexEntryThenObjectsInNameOrder) {
  server.server().Get("/indexes/5.json", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(R"({
      "objects": {
        "minecraft/sounds/b.ogg": {"size": 2, "hash": "aa11aa11"},
        "icons/minecraft.icns":   {"hash": "bb22", "size": -1},
        "short":                  {"hash": "c", "size": 1},
        "nohash":                 {"size": 1},
        "same-hash":              {"hash": "aa11aa11", "size": 1.5},
        "escape":                 {"hash": "../../../../evil", "size": 1}
      },
      "a": [1, 2.5]
    })", "application/json");
  });
  ASSERT_TRUE(server.start());
  testsupport::LogCapture logs;
  auto result = fetch({{"assetIndex", {{"id", "5"}, {"url", server.base_url() + "/indexes/5.json"}}}});
  ASSERT_TRUE(result) << result.error().display();
  expect_one_step("ok");
  EXPECT_EQ(requests.load(), 1);

  // The index entry plus three objects. Of the six names, "nohash" has no hash, "short" has one
  // character where the folder name takes two, and "escape" is refused for its hash. The rest
  // follow in name order: icons, minecraft, same-hash.
  ASSERT_EQ(result->size(), 4u);
  const BundleFile& index = (*result)[0];
  EXPECT_EQ(index.path, "assets/indexes/5.json");
  EXPECT_EQ(index.label, "CFILE");
  // The content is the parsed index written out again, with sorted keys and no spaces, not the
  // bytes received. Names that gave no object, such as "escape" and "short", and members the
  // reader has no use for, such as "a", stay in it.
  EXPECT_EQ(index.content,
            R"({"a":[1,2.5],"objects":{"escape":{"hash":"../../../../evil","size":1},)"
            R"("icons/minecraft.icns":{"hash":"bb22","size":-1},"minecraft/sounds/b.ogg":{"hash":"aa11aa11","size":2},)"
            R"("nohash":{"size":1},"same-hash":{"hash":"aa11aa11","size":1.5},"short":{"hash":"c","size":1}}})");
  // An inline entry brings its own content, so it has no address to load from and no digest or
  // size to compare with.
  EXPECT_FALSE(index.sha1 || index.size || index.url);

  // The size -1 is not an unsigned integer, so the entry has no size; the object itself is kept.
  EXPECT_EQ((*result)[1], (BundleFile{.path = "assets/objects/bb/bb22", .label = "Assets", .size = std::nullopt,
                                      .sha1 = "bb22", .url = "https://objects.example/bb/bb22"}));
  EXPECT_EQ((*result)[2], (BundleFile{.path = "assets/objects/aa/aa11aa11", .label = "Assets", .size = 2,
                                      .sha1 = "aa11aa11", .url = "https://objects.example/aa/aa11aa11"}));
  // Same hash, second name: its own entry with the same path and address, no size (1.5).
  EXPECT_EQ((*result)[3].path, (*result)[2].path);
  EXPECT_EQ((*result)[3].url, (*result)[2].url);
  EXPECT_FALSE((*result)[3].size);
  EXPECT_TRUE(logs.contains("[assets] Objet d'asset ignoré, empreinte refusée"));
  EXPECT_FALSE(logs.contains("evil"));  // the index's text is not quoted
}

// An "objects" that is an array yields no objects but no error either, and a missing id leaves the
// name before ".json" empty.
TEST_F(AssetIndexTest, IndexWithoutIdOrObjects) {
  server.server().Get("/i.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"objects": []})", "application/json");
  });
  ASSERT_TRUE(server.start());
  auto result = fetch({{"assetIndex", {{"url", server.base_url() + "/i.json"}}}});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0].path, "assets/indexes/.json");
  EXPECT_EQ((*result)[0].content, R"({"objects":[]})");
}

// The body decides, not the status: a 404 that carries JSON is accepted as an index, while a 404
// with HTML fails as an Http error.
TEST_F(AssetIndexTest, ErrorStatusWithJsonIsTakenButHtmlFails) {
  server.server().Get("/json404", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"objects":{}})", "application/json");
  });
  server.server().Get("/html404", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html>Not Found</html>", "text/html");
  });
  ASSERT_TRUE(server.start());
  auto taken = fetch({{"assetIndex", {{"id", "x"}, {"url", server.base_url() + "/json404"}}}});
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 1u);
  // The first fetch left its own start and end; without this the check below would count four
  // steps instead of two.
  events.drain();

  auto failed = fetch({{"assetIndex", {{"id", "x"}, {"url", server.base_url() + "/html404"}}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), LauncherError::Http);
  EXPECT_TRUE(failed.error().text().starts_with("Failed to fetch asset index: ")) << failed.error().text();
  // The end step carries display(), which puts the "http error: " kind before the text, while
  // text() above begins directly with the message.
  expect_one_step("error", failed.error().display());
}

TEST_F(AssetIndexTest, UnreachableServiceOrBadAddressFails) {
  // A port nobody listens on: start and stop a server to get one.
  testsupport::FakeHttpServer gone;
  ASSERT_TRUE(gone.start());
  const std::string url = gone.base_url() + "/i.json";
  gone.stop();
  // A refused connection and an address that cannot be parsed must end alike: same kind, same
  // prefix, and a closed step with the error in it.
  for (const std::string& address : {url, std::string("not a url")}) {
    auto result = fetch({{"assetIndex", {{"id", "x"}, {"url", address}}}});
    ASSERT_FALSE(result) << address;
    EXPECT_TRUE(result.error().display().starts_with("http error: Failed to fetch asset index: "));
    expect_one_step("error", result.error().display());
  }
}

// The index a version names by its SHA-1 is fetched once; later runs read the stored copy when the record
// beside it shows the copy comes from that very index.
class KeptAssetIndexTest : public AssetIndexTest {
 protected:
  // Serves bodies[id] at "/indexes/<id>.json".
  void serve(std::map<std::string, std::string> served) {
    // Filled before the server starts, so a handler finds the bodies in place. One route serves
    // all ids: for "/indexes/2.json" the pattern captures "2", the key into the map.
    bodies = std::move(served);
    server.server().Get(R"(/indexes/(\w+)\.json)", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      res.set_content(bodies.at(req.matches[1]), "application/json");
    });
    ASSERT_TRUE(server.start());
  }

  // Needs serve() to have run, since the address comes from the started server. Without a sha1 the
  // key is left out altogether, which is the case where no copy may be reused.
  Json version(const std::string& id, std::optional<std::string> sha1) const {
    Json index = {{"id", id}, {"url", server.base_url() + "/indexes/" + id + ".json"}};
    if (sha1) index["sha1"] = *sha1;
    return {{"assetIndex", index}};
  }

  // Unlike fetch(), this works over the temporary root, where store() puts the entries of one call
  // for the next to find. The steps are dropped because these tests judge by results and request
  // counts.
  std::expected<std::vector<BundleFile>, LauncherError> fetch_kept(const Json& version) {
    FetchContext context = new_fetch_context(runtime.executor(), root.path().string(), std::nullopt);
    auto result = testsupport::run_on(runtime.executor(),
                                      fetch_asset_index(events.sender, context, version, "https://objects.example"));
    events.drain();
    return result;
  }

  // What the verification does with the inline entries: writes them in list order.
  void store(const std::vector<BundleFile>& entries) {
    for (const auto& e : entries) {
      // Object entries have an address but no content, so they are passed over. Files are
      // truncated when written, which also lets a second call repair a copy or record that was
      // changed in between.
      if (e.label != "CFILE") continue;
      fs::create_directories((root / e.path).parent_path());
      std::ofstream(root / e.path, std::ios::binary | std::ios::trunc) << e.content.value_or("");
    }
  }

  testsupport::TempDir root;
  std::map<std::string, std::string> bodies;
};

std::string sha1_of(std::string_view bytes) { return core::crypto::to_hex(core::crypto::sha1(bytes)); }

TEST_F(KeptAssetIndexTest, StoredCopyStandsForTheIndexItComesFrom) {
  // As the public service writes it: spaced, one line. Cases the reader must still get right: sizes that are
  // not unsigned integers, a short and an escaping hash, a hash shared by two names, members it ignores; and
  // (index 2) names written with escapes in the copy.
  const std::string objects =
      R"("a/b.ogg": {"hash": "aa11aa11", "size": 2}, "c": {"hash": "bb22", "size": -1}, )"
      R"("d": {"hash": "c", "size": 1}, )"
      R"("e": {"size": 1}, "f": {"hash": "aa11aa11", "size": 1.5, "x": [1, {}]}, )"
      R"("g": {"hash": "../../../../evil", "size": 1}, "h": 7)";
  serve({{"1", R"({"objects": {)" + objects + R"(}, "virtual": true})"},
         {"2", R"({"objects": {"q\"uote\u0001": {"hash": "cc33", "size": 4}, )" + objects + "}}"}});
  for (const std::string id : {"1", "2"}) {
    // Taken over the body exactly as served, spaces included, as this is the digest a version
    // names.
    const std::string sha1 = sha1_of(bodies[id]);
    const int before = requests.load();
    auto fetched = fetch_kept(version(id, sha1));
    ASSERT_TRUE(fetched) << fetched.error().display();
    EXPECT_EQ(requests.load(), before + 1);
    // Index 1 gives objects for "a/b.ogg", "c" and "f" alone: "d" has too short a hash, "e" none,
    // "g" a refused one, and "h" is no object. With copy and record that makes 5; the escaped name
    // in index 2 makes it 6.
    ASSERT_EQ(fetched->size(), id == "1" ? 5u : 6u);  // the copy, the objects, the record
    const BundleFile& copy = fetched->front();
    EXPECT_EQ(copy.path, "assets/indexes/" + id + ".json");
    // The record comes last, so writing in list order puts the copy down first. If writing stops
    // in between, an older record does not match the new copy and the index is fetched again.
    const BundleFile& record = fetched->back();
    EXPECT_EQ(record.path, "assets/indexes/" + id + ".json.sha1");
    EXPECT_EQ(record.label, "CFILE");
    // Two digests are needed: "downloaded" is compared with what the version names, "stored" with
    // the copy on disk, whose bytes differ from the download.
    EXPECT_EQ(Json::parse(*record.content), (Json{{"downloaded", sha1}, {"stored", sha1_of(*copy.content)}}));
    EXPECT_NE(sha1_of(*copy.content), sha1);  // the copy is compact: its own digest is another one

    // Stored as the verification stores it: the next fetch reads the copy and asks for nothing.
    store(*fetched);
    auto kept = fetch_kept(version(id, sha1));
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_EQ(requests.load(), before + 1) << id;
    EXPECT_EQ(*kept, *fetched) << id;
  }
}

TEST_F(KeptAssetIndexTest, AnythingThatDoesNotMatchFetchesTheIndexAgain) {
  serve({{"5", R"({"objects": {"x": {"hash": "ab12", "size": 3}}})"}});
  const std::string sha1 = sha1_of(bodies["5"]);
  const fs::path copy = root / "assets/indexes/5.json";
  const fs::path record = root / "assets/indexes/5.json.sha1";
  // Each row starts from a matching copy and record, applies one damage, and gives the sha1 the
  // version then names and the requests expected. The space added to the copy leaves its JSON
  // valid, so the digest alone gives the change away.
  const struct {
    const char* what;
    std::function<void()> damage;
    std::string version_sha1;
    int requests;
  } cases[] = {
      {"nothing changed", [] {}, sha1, 0},
      {"the version names another index", [] {}, std::string(40, 'f'), 1},
      {"copy changed", [&] { std::ofstream(copy, std::ios::app) << " "; }, sha1, 1},
      {"copy missing", [&] { fs::remove(copy); }, sha1, 1},
      {"record missing", [&] { fs::remove(record); }, sha1, 1},
      {"record unreadable", [&] { std::ofstream(record) << "{"; }, sha1, 1},
      {"record names another download",
       [&] {
         // The "stored" digest is right here and only "downloaded" is wrong, so this row fails if
         // the reader checks the copy but not where it came from.
         std::ofstream(record) << Json{{"downloaded", std::string(40, '0')},
                                       {"stored", sha1_of(*core::fs::read_file(copy))}}.dump();
       },
       sha1, 1},
  };
  auto first = fetch_kept(version("5", sha1));
  ASSERT_TRUE(first);
  for (const auto& c : cases) {
    store(*first);
    c.damage();
    // The counter runs on through all rows, so each one is measured from its own starting value.
    const int before = requests.load();
    auto again = fetch_kept(version("5", c.version_sha1));
    ASSERT_TRUE(again) << c.what;
    EXPECT_EQ(requests.load() - before, c.requests) << c.what;
    // Whichever way, the same entries (the record names what was really downloaded).
    EXPECT_EQ(*again, *first) << c.what;
  }

  // Without a SHA-1 in the version, the index is fetched every time and no record is written.
  store(*first);
  const int before = requests.load();
  auto plain = fetch_kept(version("5", std::nullopt));
  ASSERT_TRUE(plain);
  EXPECT_EQ(requests.load(), before + 1);
  // The copy and the single object; a record would make it three.
  EXPECT_EQ(plain->size(), 2u);
}

// Works without a server: the tests write an index into assets/indexes, and the objects it names
// are already on disk. Copies go to "resources" under the root, or under "instances/<name>" when
// the context names an instance.
class LegacyAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "assets/indexes");
    // An object lies in a folder named after the first two characters of its hash, here "ab" for
    // "abcd". The two contents differ so that a copy shows which object it came from.
    write(tmp / "assets/objects/ab/abcd", "icon-bytes");
    write(tmp / "assets/objects/cd/cdef", "sound-bytes");
  }
  static void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  FetchContext context(std::optional<std::string> instance = std::nullopt) {
    return new_fetch_context(runtime.executor(), tmp.path().string(), std::move(instance));
  }
  testsupport::TempDir tmp;
  core::Runtime runtime{1};
};

// A version whose index file is absent succeeds without even creating the resources folder.
TEST_F(LegacyAssetsTest, MissingIndexIsNotAnError) {
  EXPECT_TRUE(read_asset_index_file(context(), Json::parse(R"({"assets":"legacy"})")));
  EXPECT_FALSE(fs::exists(tmp / "resources"));
}

TEST_F(LegacyAssetsTest, CopiesObjectsUnderTheirNamesAndKeepsExistingFiles) {
  write(tmp / "assets/indexes/legacy.json", R"({"objects":{
      "icons/minecraft.icns": {"hash": "abcd", "size": 10},
      "sounds/step.ogg": {"hash": "cdef", "size": 11},
      "x": {"hash": "a"},
      "../../outside.txt": {"hash": "abcd"},
      "/abs.txt": {"hash": "abcd"}}})");
  // Differs from the object's "sound-bytes", so an overwrite would show.
  write(tmp / "resources/sounds/step.ogg", "player's own");
  testsupport::LogCapture logs;
  ASSERT_TRUE(read_asset_index_file(context(), Json::parse(R"({"assets":"legacy"})")));
  EXPECT_EQ(*core::fs::read_file(tmp / "resources/icons/minecraft.icns"), "icon-bytes");
  EXPECT_EQ(*core::fs::read_file(tmp / "resources/sounds/step.ogg"), "player's own");
  // Two steps up from the resources folder lead to the parent of the temporary folder, which is
  // where "../../outside.txt" would land.
  EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "outside.txt"));
  // Joining a path with an absolute one discards the left side, so this name would leave the root
  // entirely if it were simply appended.
  EXPECT_FALSE(fs::exists("/abs.txt"));
  EXPECT_TRUE(logs.contains("[assets] Asset hérité ignoré, chemin refusé"));
  EXPECT_FALSE(logs.contains("outside"));

  // The same index and objects serve an instance; only the destination changes.
  ASSERT_TRUE(read_asset_index_file(context("main"), Json::parse(R"({"assets":"legacy"})")));
  EXPECT_EQ(*core::fs::read_file(tmp / "instances/main/resources/icons/minecraft.icns"), "icon-bytes");
}

TEST_F(LegacyAssetsTest, SkipsHashesThatAreNotPlainAsciiAndNeverFollowsLinksInTheResourcesFolder) {
  // A hash with non-ASCII characters after the first two is skipped even though its object file exists.
  write(tmp / "assets/objects/ab/ab\xc3\xa9" "d", "odd-bytes");
  write(tmp / "assets/indexes/legacy.json", R"({"objects":{
      "odd.txt": {"hash": "ab\u00e9d"},
      "sounds/step.ogg": {"hash": "cdef"},
      "taken.txt": {"hash": "abcd"}}})");
  // Links planted in the resources folder point outside it: one where a folder goes, one where a file goes.
  const fs::path outside = tmp / "outside";
  write(outside / "kept.txt", "outside content");
  fs::create_directories(tmp / "resources");
  fs::create_directory_symlink(outside, tmp / "resources/sounds");
  fs::create_symlink(outside / "kept.txt", tmp / "resources/taken.txt");

  ASSERT_TRUE(read_asset_index_file(context(), Json::parse(R"({"assets":"legacy"})")));
  EXPECT_FALSE(fs::exists(tmp / "resources/odd.txt"));
  // The folder link was replaced by a folder; nothing was written through it.
  EXPECT_FALSE(fs::is_symlink(tmp / "resources/sounds"));
  EXPECT_EQ(*core::fs::read_file(tmp / "resources/sounds/step.ogg"), "sound-bytes");
  // A copy that followed the folder link would have ended up here.
  EXPECT_FALSE(fs::exists(outside / "step.ogg"));
  // Something already at a file's name is never replaced, a link included, and never written through.
  EXPECT_TRUE(fs::is_symlink(tmp / "resources/taken.txt"));
  EXPECT_EQ(*core::fs::read_file(outside / "kept.txt"), "outside content");
}

TEST_F(LegacyAssetsTest, ReadAndCopyFailures) {
  write(tmp / "assets/indexes/bad.json", "{not json");
  auto bad = read_asset_index_file(context(), Json::parse(R"({"assets":"bad"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), LauncherError::Json);

  // The lone byte e9 is not valid UTF-8. That counts as a failure to read the file (Loader),
  // unlike the malformed but readable text above, which is a Json error.
  write(tmp / "assets/indexes/latin1.json", "{\"objects\":{\"caf\xe9\":{\"hash\":\"abcd\"}}}");
  auto latin1 = read_asset_index_file(context(), Json::parse(R"({"assets":"latin1"})"));
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().kind(), LauncherError::Loader);
  EXPECT_TRUE(latin1.error().text().starts_with("Failed to read assets index file: "));

  // A folder in place of the index file exists but cannot be read, so it is an error, whereas an
  // absent file is not.
  fs::create_directories(tmp / "assets/indexes/folder.json");
  auto folder = read_asset_index_file(context(), Json::parse(R"({"assets":"folder"})"));
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().text().starts_with("Failed to read assets index file: "));

  // Names are walked in order: "a" has its object, "b" names one that is not on disk, and "c"
  // would be copyable but is never reached. The instance "g" starts with no resources, so what is
  // found there comes from this call.
  write(tmp / "assets/indexes/gone.json", R"({"objects":{"a":{"hash":"abcd"},"b":{"hash":"ffff"},"c":{"hash":"cdef"}}})");
  auto gone = read_asset_index_file(context("g"), Json::parse(R"({"assets":"gone"})"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), LauncherError::Loader);
  EXPECT_TRUE(fs::exists(tmp / "instances/g/resources/a"));   // copied before the failure: stays
  EXPECT_FALSE(fs::exists(tmp / "instances/g/resources/c"));  // the walk ended at the failure

  // An id that climbs out of the indexes folder ends like an absent index: success, not an error.
  EXPECT_TRUE(read_asset_index_file(context(), Json::parse(R"({"assets":"../../x"})")));
}

}  // namespace
}  // namespace mcl
