// The verification of an instance's files against the disk, and the pre-launch re-check.

#include "mc-launcher/prepare/verifier.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "core/crypto/crypto.hpp"
#include "core/json/json.hpp"
#include "tests/mc-launcher/prepare/prepare_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace mcl::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::string sha1_of(std::string_view bytes) { return core::crypto::to_hex(core::crypto::sha1(bytes)); }

BundleFile entry(std::string path, std::optional<std::string> sha1, std::optional<std::uint64_t> size = std::nullopt) {
  BundleFile f;
  f.path = std::move(path);
  f.sha1 = std::move(sha1);
  f.size = size;
  f.label = "Libraries";
  return f;
}

class Verification : public ::testing::Test {
 protected:
  std::vector<BundleFile> verify(const BundleVerifier& verifier, std::vector<BundleFile> files) {
    auto task = [&verifier, list = std::move(files)]() mutable { return verify_bundle(verifier, std::move(list)); };
    return testsupport::run_on(env.executor(), task());
  }

  // Writes a file below the root and returns the entry that expects exactly this content.
  BundleFile put(const std::string& relative, const std::string& content) {
    write_all(dir / relative, content);
    return entry(relative, sha1_of(content), content.size());
  }

  // The verify cache as written: key -> entry.
  core::json::Json cache_entries(const std::optional<std::string>& instance) const {
    const fs::path path =
        instance ? dir / "instances" / *instance / ".kitvault-verify-cache.json" : dir / ".kitvault-verify-cache.json";
    auto doc = core::json::parse(read_all(path));
    EXPECT_TRUE(doc.has_value());
    EXPECT_EQ(doc->value("version", 0), 2);
    return doc ? (*doc)["entries"] : core::json::Json();
  }

  static std::set<std::string> keys(const core::json::Json& entries) {
    std::set<std::string> out;
    for (const auto& [k, v] : entries.items()) out.insert(k);
    return out;
  }

  static std::vector<std::string> paths(const std::vector<BundleFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    return out;
  }

  testsupport::TempDir dir;
  std::string root = dir.path().string();
  PrepareEnv env;
};

TEST_F(Verification, DecidesForEveryEntryAndCachesOnlyWhatItFoundGood) {
  const BundleVerifier verifier = new_bundle_verifier(root, "inst", {"keep"});
  std::vector<BundleFile> files;
  files.push_back(put("libraries/good.jar", "good library"));
  files.push_back(entry("libraries/missing.jar", sha1_of("x"), 1));
  auto wrong_size = put("libraries/short.jar", "12345");
  wrong_size.size = 99;
  files.push_back(wrong_size);
  auto bad = put("libraries/bad.jar", "bad content");
  bad.sha1 = sha1_of("good content");
  files.push_back(bad);
  files.push_back(entry("libraries/nosha.jar", std::nullopt));           // missing, nothing to check against
  auto personal = put("instances/inst/options.txt", "player settings");  // protected and present
  personal.sha1 = sha1_of("pack settings");
  files.push_back(personal);
  auto ignored = put("instances/inst/keep/me.cfg", "mine");  // an ignored name, present
  ignored.sha1 = sha1_of("theirs");
  files.push_back(ignored);
  files.push_back(entry("instances/inst/saves/level.dat", sha1_of("level")));  // protected but missing
  files.push_back(put("instances/inst/mods/a.jar", "a mod"));
  BundleFile inline_file;
  inline_file.path = "versions/x/x.json";
  inline_file.label = "CFILE";
  inline_file.content = "{\"id\":\"x\"}";
  files.push_back(inline_file);
  files.push_back(entry("", sha1_of("")));
  files.push_back(entry("../escape.jar", sha1_of("x")));

  const auto to_download = verify(verifier, files);
  // Missing and wrong-size entries in list order, then hash mismatches.
  EXPECT_THAT(paths(to_download), ElementsAre(root + "/libraries/missing.jar", root + "/libraries/short.jar",
                                              root + "/instances/inst/saves/level.dat", root + "/libraries/bad.jar"));
  EXPECT_EQ(to_download[0].parent, root + "/libraries");
  EXPECT_EQ(to_download[2].parent, root + "/instances/inst/saves");

  EXPECT_EQ(read_all(dir / "versions/x/x.json"), "{\"id\":\"x\"}");
  EXPECT_EQ(read_all(dir / "instances/inst/options.txt"), "player settings");
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.jar"));

  // With an instance id, shared files keep their full path as key; files of the instance get relative keys.
  const auto cached = cache_entries("inst");
  EXPECT_THAT(keys(cached), UnorderedElementsAre(root + "/libraries/good.jar", "mods/a.jar"));
  const auto& good = cached[root + "/libraries/good.jar"];
  EXPECT_EQ(good["sha1"], sha1_of("good library"));
  EXPECT_EQ(good["size"], 12);
}

TEST_F(Verification, WithoutInstanceEveryKeyIsRelativeToTheRoot) {
  const BundleVerifier verifier = new_bundle_verifier(root, std::nullopt, {});
  EXPECT_TRUE(verify(verifier, {put("libraries/a.jar", "a"), put("mods/b.jar", "b")}).empty());
  EXPECT_THAT(keys(cache_entries(std::nullopt)), UnorderedElementsAre("libraries/a.jar", "mods/b.jar"));
}

TEST_F(Verification, PackDeclarationDecidesWhichPresentFilesArePlayersOwn) {
  std::optional<BundleVerifier> slot;
  install_bundle_verifier(slot, new_bundle_verifier(root, "inst", {}),
                          ManagedFiles{.pack = {"mods/p.jar", "options.txt"}, .mixed = {"config/m.json"}});
  auto mixed = put("instances/inst/config/m.json", "tuned by the player");
  mixed.sha1 = sha1_of("pack version");
  auto pack = put("instances/inst/mods/p.jar", "edited");
  pack.sha1 = sha1_of("pack jar");
  auto personal = put("instances/inst/options.txt", "mine");  // declared by the pack, personal all the same
  personal.sha1 = sha1_of("pack options");
  EXPECT_THAT(paths(verify(*slot, {mixed, pack, personal})), ElementsAre(root + "/instances/inst/mods/p.jar"));
}

TEST_F(Verification, CacheTrustsUnchangedFilesAndHashesChangedOnes) {
  const BundleVerifier verifier = new_bundle_verifier(root, std::nullopt, {});
  auto file = put("libraries/lib.jar", "library v1");
  ASSERT_TRUE(verify(verifier, {file}).empty());
  const fs::path path = dir / "libraries/lib.jar";

  // Same size and modification time: trusted without reading, even though the content changed.
  const auto mtime = fs::last_write_time(path);
  write_all(path, "library v2");
  fs::last_write_time(path, mtime);
  EXPECT_TRUE(verify(verifier, {file}).empty());

  // Another expected SHA-1 for the same file: hashed again.
  auto updated = file;
  updated.sha1 = sha1_of("library v2");
  EXPECT_TRUE(verify(verifier, {updated}).empty());
  EXPECT_EQ(cache_entries(std::nullopt)["libraries/lib.jar"]["sha1"], sha1_of("library v2"));

  // Touched without a change: hashed again and cached with the new time.
  fs::last_write_time(path, mtime + std::chrono::seconds(5));
  EXPECT_TRUE(verify(verifier, {updated}).empty());
  const auto cached_ms = cache_entries(std::nullopt)["libraries/lib.jar"]["mtimeMs"].get<std::int64_t>();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(cached_ms, stat_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));

  // A time before 1970 is stored as 0.
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(
                                std::chrono::sys_seconds(std::chrono::sys_days{std::chrono::year{1965} / 3 / 1})));
  EXPECT_TRUE(verify(verifier, {updated}).empty());
  EXPECT_EQ(cache_entries(std::nullopt)["libraries/lib.jar"]["mtimeMs"], 0);

  // The cache holds only what this run trusted: a file that is no longer listed drops out.
  EXPECT_TRUE(verify(verifier, {}).empty());
  EXPECT_TRUE(cache_entries(std::nullopt).empty());
}

TEST_F(Verification, CacheWrittenInAnotherLayoutIsReadAllTheSame) {
  const BundleVerifier verifier = new_bundle_verifier(root, std::nullopt, {});
  auto file = put("libraries/lib.jar", "library");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "libraries/lib.jar").c_str(), &st), 0);
  const auto mtime_ms = stat_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // Pretty-printed, members in another order, a key with an escape: what another writer could leave.
  const std::string layout = fmt::format(
      "{{\n  \"entries\": {{\n    \"libraries/lib.jar\": {{\"sha1\": \"{}\", \"mtimeMs\": {}, \"size\": {}}},\n"
      "    \"caf\\u00e9.txt\": {{\"size\": 1, \"mtimeMs\": 0, \"sha1\": \"x\"}}\n  }},\n  \"version\": 2\n}}\n",
      *file.sha1, mtime_ms, *file.size);
  write_all(dir / ".kitvault-verify-cache.json", layout);
  const auto mtime = fs::last_write_time(dir / "libraries/lib.jar");
  write_all(dir / "libraries/lib.jar", "LIBRARY");  // same size...
  fs::last_write_time(dir / "libraries/lib.jar", mtime);
  // ...and the same modification time: trusted through the cache entry, not read.
  EXPECT_TRUE(verify(verifier, {file}).empty());
  EXPECT_THAT(keys(cache_entries(std::nullopt)), ElementsAre("libraries/lib.jar"));
}

TEST_F(Verification, CacheFileIsRewrittenOnlyWhenItsContentChanges) {
  const BundleVerifier verifier = new_bundle_verifier(root, std::nullopt, {});
  auto a = put("mods/a.jar", "a");
  auto b = put("mods/b.jar", "b");
  ASSERT_TRUE(verify(verifier, {a, b}).empty());
  const fs::path cache = dir / ".kitvault-verify-cache.json";
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(cache, old_time);
  const std::string before = read_all(cache);

  ASSERT_TRUE(verify(verifier, {a, b}).empty());  // every verdict as cached: nothing to write
  EXPECT_EQ(fs::last_write_time(cache), old_time);

  ASSERT_TRUE(verify(verifier, {a}).empty());  // b left the list
  EXPECT_NE(read_all(cache), before);
  EXPECT_THAT(keys(cache_entries(std::nullopt)), ElementsAre("mods/a.jar"));
}

TEST_F(Verification, InlineFilesAreRewrittenUnlessIdenticalAndNeverFollowALink) {
  const BundleVerifier verifier = new_bundle_verifier(root, std::nullopt, {});
  const fs::path written = dir / "versions/v/v.json";
  BundleFile inline_file;
  inline_file.path = "versions/v/v.json";
  inline_file.label = "CFILE";
  inline_file.content = "fresh";
  inline_file.sha1 = sha1_of("something else");  // never checked for an inline file
  ASSERT_TRUE(verify(verifier, {inline_file}).empty());
  for (const char* edited : {"edited", "fres", "fresh!"}) {  // other content, shorter, longer
    write_all(written, edited);
    ASSERT_TRUE(verify(verifier, {inline_file}).empty());
    EXPECT_EQ(read_all(written), "fresh") << edited;
  }

  // The same content already there: the file is left as it is.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(written, old_time);
  ASSERT_TRUE(verify(verifier, {inline_file}).empty());
  EXPECT_EQ(fs::last_write_time(written), old_time);

  // A link planted at the path is replaced, even one to a file of the same content; the file it pointed to
  // stays as it was.
  testsupport::TempDir outside;
  for (const char* target : {"outside", "fresh"}) {
    write_all(outside / "target.json", target);
    fs::remove(written);
    fs::create_symlink(outside / "target.json", written);
    ASSERT_TRUE(verify(verifier, {inline_file}).empty());
    EXPECT_EQ(read_all(outside / "target.json"), target);
    EXPECT_FALSE(fs::is_symlink(written)) << target;
    EXPECT_EQ(read_all(written), "fresh");
  }

  // A link standing for the file's folder, or for one above it, is replaced by a real folder; a file
  // hard-linked from outside at the temporary name is replaced too. Nothing outside changes.
  write_all(outside / "v.json", "outside");
  write_all(outside / "v.json.tmp", "outside");
  for (const fs::path& link : {dir / "versions/v", dir / "versions"}) {
    SCOPED_TRACE(link.string());
    fs::remove_all(link);
    fs::create_directory_symlink(outside.path(), link);
    ASSERT_TRUE(verify(verifier, {inline_file}).empty());
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_all(written), "fresh");
    EXPECT_EQ(read_all(outside / "v.json"), "outside");
    fs::remove(written);
    fs::create_hard_link(outside / "v.json.tmp", written.string() + ".tmp");
    ASSERT_TRUE(verify(verifier, {inline_file}).empty());
    EXPECT_EQ(read_all(written), "fresh");
    EXPECT_EQ(read_all(outside / "v.json.tmp"), "outside");
    EXPECT_FALSE(fs::exists(written.string() + ".tmp"));
  }
  EXPECT_TRUE(cache_entries(std::nullopt).empty());
}

TEST_F(Verification, SecondEntryOfAPathThatFailsItsHashDropsTheKey) {
  const BundleVerifier verifier = new_bundle_verifier(root, std::nullopt, {});
  auto good = put("mods/shared.jar", "content");
  auto other = good;
  other.sha1 = sha1_of("other content");
  EXPECT_THAT(paths(verify(verifier, {good, other})), ElementsAre(root + "/mods/shared.jar"));
  EXPECT_FALSE(cache_entries(std::nullopt).contains("mods/shared.jar"));
}

// The metadata of a long list is read by slices at once; the outcome is still the one of a walk in list order.
TEST_F(Verification, ParallelWalkDecidesAsTheListOrderDoes) {
  const BundleVerifier verifier = new_bundle_verifier(root, std::nullopt, {});
  std::vector<BundleFile> files;
  for (int i = 0; i < 600; ++i) {
    files.push_back(put(fmt::format("assets/objects/{:02x}/f{}", i % 7, i), fmt::format("{}", i)));
  }
  // One path checked before and after the entry that writes it from inline content: the first check sees the
  // file as it was (another size: downloaded), the second one sees it as written (hashed and kept).
  write_all(dir / "versions/v/v.json", "old!");
  auto before_write = entry("versions/v/v.json", sha1_of("new"), 3);
  BundleFile inline_file;
  inline_file.path = "versions/v/v.json";
  inline_file.label = "CFILE";
  inline_file.content = "new";
  files.insert(files.begin() + 10, before_write);
  files.insert(files.begin() + 300, inline_file);
  files.insert(files.begin() + 590, before_write);
  // One path listed twice, far apart: the later entry expects other content, fails, and drops the key.
  auto dup = put("libraries/dup.jar", "dup");
  auto dup_other = dup;
  dup_other.sha1 = sha1_of("other");
  files.insert(files.begin() + 100, dup);
  files.insert(files.begin() + 500, dup_other);

  for (const char* run : {"without a cache", "with the cache of the first run"}) {
    EXPECT_THAT(paths(verify(verifier, files)),
                ElementsAre(root + "/versions/v/v.json", root + "/libraries/dup.jar")) << run;
    const auto cached = cache_entries(std::nullopt);
    EXPECT_EQ(cached.size(), 601u) << run;
    EXPECT_TRUE(cached.contains("versions/v/v.json")) << run;
    EXPECT_FALSE(cached.contains("libraries/dup.jar")) << run;
    write_all(dir / "versions/v/v.json", "old!");
  }
}

// Asset objects held compactly are decided exactly as their plain entries: same files handed on, in the same
// order, with the same fields, and the same cache, with and without a previous cache. The objects are read
// plainly (through their folders, without their paths) unless something could make one of them differ from
// the others: the cases cover both.
TEST_F(Verification, CompactObjectsAreDecidedAsTheirPlainEntries) {
  // One layout, made below each of two roots: a library, maybe an inline file that writes one object's path
  // before that object is checked, 300 objects (missing, of the wrong size, corrupted, without a size, listed
  // twice) and a file after them.
  auto layout = [](const fs::path& base, bool inline_object) {
    BundleList bundle;
    BundleFile library = entry("libraries/good.jar", sha1_of("good"), 4);
    write_all(base / library.path, "good");
    bundle.files.push_back(library);
    const std::string written = sha1_of("written inline");
    BundleFile inline_file;
    inline_file.path = "assets/objects/" + written.substr(0, 2) + "/" + written;
    inline_file.label = "CFILE";
    inline_file.content = "written inline";
    if (inline_object) bundle.files.push_back(inline_file);
    bundle.files.push_back(entry("libraries/after.jar", sha1_of("after"), 5));
    bundle.objects_at = bundle.files.size() - 1;
    bundle.objects = AssetObjects("https://objects.example");
    for (int i = 0; i < 300; ++i) {
      const std::string content = fmt::format("object {}", i);
      const std::string hash = sha1_of(content);
      const fs::path file = base / "assets/objects" / hash.substr(0, 2) / hash;
      if (i % 10 == 2) write_all(file, content + "!");
      if (i % 10 == 3) write_all(file, fmt::format("object {}", i + 1000).substr(0, content.size()));
      if (i % 10 != 1 && i % 10 != 2 && i % 10 != 3) write_all(file, content);
      bundle.objects.add(hash, i == 7 ? std::nullopt : std::optional<std::uint64_t>(content.size()));
      if (i == 150) bundle.objects.add(written, 14);
      if (i % 50 == 4) bundle.objects.add(hash, content.size());  // a second name for the same object
    }
    return bundle;
  };
  // The folder of object 2 (corrupted) and 3 (of another content), which a name of the player's can reach.
  const std::string folder_of_2 = "assets/objects/" + sha1_of("object 2").substr(0, 2);
  const struct {
    const char* name;
    std::optional<std::string> instance;
    std::vector<std::string> ignored;
    bool inline_object;
    std::size_t handed_on;  // 0: not counted
    std::size_t cached;
  } cases[] = {
      // 30 missing, 30 of the wrong size, 30 corrupted, the file after; the library, 210 good objects and the
      // one written inline cached.
      {"an inline file among the objects", "inst", {}, true, 91, 212},
      {"objects outside the game directory", "inst", {}, false, 92, 211},
      {"objects inside the game directory", std::nullopt, {"saves", "assets/objectsX"}, false, 92, 211},
      {"a name of the player's reaching one folder of objects", std::nullopt, {folder_of_2}, false, 0, 0},
      {"a name of the player's above the objects", std::nullopt, {"assets"}, false, 32, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir compact_dir;
    testsupport::TempDir plain_dir;
    const std::string compact_root = compact_dir.path().string();
    const std::string plain_root = plain_dir.path().string();
    const BundleVerifier compact_verifier = new_bundle_verifier(compact_root, c.instance, c.ignored);
    const BundleVerifier plain_verifier = new_bundle_verifier(plain_root, c.instance, c.ignored);
    BundleList compact = layout(compact_dir.path(), c.inline_object);
    std::vector<BundleFile> plain = BundleList(layout(plain_dir.path(), c.inline_object)).expanded();
    auto relative = [](std::vector<BundleFile> files, const std::string& base) {
      for (auto& f : files) {
        f.path = f.path.substr(base.size());
        if (f.parent) f.parent = f.parent->substr(base.size());
      }
      return files;
    };
    // The cache file as key (the root, part of the keys of shared files, taken out) -> size and SHA-1 (the
    // files' times differ from one root to the other).
    auto cached = [&c](const fs::path& base) {
      std::map<std::string, std::pair<std::uint64_t, std::string>> out;
      const fs::path file = c.instance ? base / "instances" / *c.instance / ".kitvault-verify-cache.json"
                                       : base / ".kitvault-verify-cache.json";
      const auto doc = core::json::parse(read_all(file));
      if (!doc) return out;
      const std::string prefix = base.string();
      for (const auto& [key, value] : (*doc)["entries"].items()) {
        out[key.starts_with(prefix) ? key.substr(prefix.size()) : key] = {value["size"], value["sha1"]};
      }
      return out;
    };
    for (const char* run : {"without a cache", "with the cache of the first run"}) {
      SCOPED_TRACE(run);
      auto task = [this, &compact_verifier, bundle = compact]() mutable {
        return verify_bundle(compact_verifier, std::move(bundle));
      };
      const auto from_compact = relative(testsupport::run_on(env.executor(), task()), compact_root);
      const auto from_plain = relative(verify(plain_verifier, plain), plain_root);
      EXPECT_EQ(from_compact, from_plain);
      const auto compact_cache = cached(compact_dir.path());
      EXPECT_TRUE(compact_cache == cached(plain_dir.path()));
      if (c.handed_on != 0) {
        EXPECT_EQ(from_compact.size(), c.handed_on);
        EXPECT_EQ(compact_cache.size(), c.cached);
      }
    }
  }
}

// The cache lists its entries in the order of the list, the files a download delivered after the others: the
// order in which the next verification looks them up.
TEST_F(Verification, CacheListsItsEntriesInTheOrderOfTheList) {
  const BundleVerifier verifier = new_bundle_verifier(root, std::nullopt, {});
  std::vector<BundleFile> files;
  for (const char* name : {"mods/z.jar", "mods/a.jar", "libraries/m.jar", "mods/b.jar"}) {
    files.push_back(put(name, name));
  }
  files.insert(files.begin() + 2, entry("mods/missing.jar", sha1_of("later")));
  const fs::path cache = dir / ".kitvault-verify-cache.json";
  auto listed_keys = [&cache] {
    const auto document = core::json::OrderedJson::parse(read_all(cache));
    std::vector<std::string> out;
    for (const auto& [key, value] : document["entries"].items()) out.push_back(key);
    return out;
  };
  // Every file hashed (no cache yet), then one of them changed so that it is hashed again among trusted ones.
  ASSERT_EQ(verify(verifier, files).size(), 1u);
  EXPECT_THAT(listed_keys(), ElementsAre("mods/z.jar", "mods/a.jar", "libraries/m.jar", "mods/b.jar"));
  files[1] = put("mods/a.jar", "another a");
  ASSERT_EQ(verify(verifier, files).size(), 1u);
  EXPECT_THAT(listed_keys(), ElementsAre("mods/z.jar", "mods/a.jar", "libraries/m.jar", "mods/b.jar"));

  write_all(dir / "mods/missing.jar", "later");
  BundleFile delivered = files[2];
  delivered.path = root + "/mods/missing.jar";
  auto record = [&] { return record_downloaded_files(verifier, {delivered}); };
  testsupport::run_on(env.executor(), record());
  EXPECT_THAT(listed_keys(),
              ElementsAre("mods/z.jar", "mods/a.jar", "libraries/m.jar", "mods/b.jar", "mods/missing.jar"));
}

TEST_F(Verification, DownloadedFilesAreRecordedSoTheNextRunTrustsThem) {
  const BundleVerifier verifier = new_bundle_verifier(root, std::nullopt, {});
  auto lower = put("libraries/lower.jar", "lower");
  auto upper = put("libraries/upper.jar", "upper");
  for (auto& c : *upper.sha1) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto missing = entry("libraries/gone.jar", sha1_of("gone"));
  std::vector<BundleFile> delivered;
  for (auto f : {lower, upper, missing}) {
    f.path = root + "/" + f.path;
    delivered.push_back(f);
  }
  auto record = [&] { return record_downloaded_files(verifier, delivered); };
  testsupport::run_on(env.executor(), record());
  EXPECT_THAT(keys(cache_entries(std::nullopt)), ElementsAre("libraries/lower.jar"));
}

TEST_F(Verification, RecheckFailsEveryFileThatIsNotExactlyWhatWasExpected) {
  auto good = put("a/good.jar", "good");
  auto wrong_size = put("a/size.jar", "size");
  wrong_size.size = 100;
  auto wrong_hash = put("a/hash.jar", "hash");
  wrong_hash.sha1 = sha1_of("other");
  auto no_sha = put("a/nosha.jar", "nosha");
  no_sha.sha1.reset();
  auto missing = entry("a/missing.jar", sha1_of("missing"));
  std::vector<BundleFile> list;
  for (auto f : {good, wrong_size, wrong_hash, no_sha, missing}) {
    f.path = root + "/" + f.path;
    list.push_back(f);
  }
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{24}}) {
    SCOPED_TRACE(limit);
    auto check = [&] { return verify_files_concurrently(list, limit); };
    const auto results = testsupport::run_on(env.executor(), check());
    std::vector<std::string> failed;
    std::size_t passed = 0;
    for (const auto& r : results) {
      if (r) {
        failed.push_back(*r);
      } else {
        ++passed;
      }
    }
    EXPECT_EQ(passed, 1u);
    EXPECT_THAT(failed, UnorderedElementsAre(root + "/a/size.jar", root + "/a/hash.jar", root + "/a/nosha.jar",
                                             root + "/a/missing.jar"));
  }
}

TEST(RecheckSelection, SkipsPlayersFilesInlineFilesAndEntriesWithoutSha1) {
  const std::string game_dir = "/data/instances/inst";
  const PathPolicy policy = new_path_policy({"keep"});
  std::vector<BundleFile> files = {
      entry("/data/libraries/a.jar", "1"),
      entry("/data/instances/inst/options.txt", "2"),
      entry("/data/instances/inst/keep/x", "3"),
      entry("/data/instances/inst/mods/m.jar", "4"),
      entry("/data/libraries/nosha.jar", std::nullopt),
  };
  BundleFile inline_file = entry("/data/versions/v/v.json", "5");
  inline_file.label = "CFILE";
  files.push_back(inline_file);
  std::vector<std::string> selected;
  for (const auto& f : collect_files_to_recheck(files, game_dir, policy)) selected.push_back(f.path);
  EXPECT_THAT(selected, ElementsAre("/data/libraries/a.jar", "/data/instances/inst/mods/m.jar"));
}

TEST(VerifierContext, GameDirectoryAndKeyPrefixFollowTheInstance) {
  const auto with = new_bundle_verifier("C:\\Games\\Data", "inst", {});
  EXPECT_EQ(with.root, "C:/Games/Data");
  EXPECT_EQ(with.check_concurrency, 24u);
  EXPECT_EQ(game_dir_path(with), "C:/Games/Data/instances/inst");
  EXPECT_EQ(verify_cache_key_prefix(with), "C:/Games/Data/instances/inst/");
  EXPECT_EQ(verify_cache_key(with, "C:/Games/Data/instances/inst/mods/a.jar"), "mods/a.jar");
  EXPECT_EQ(verify_cache_key(with, "C:/Games/Data/libraries/a.jar"), "C:/Games/Data/libraries/a.jar");

  const auto without = new_bundle_verifier("/data/", std::nullopt, {});
  EXPECT_EQ(game_dir_path(without), "/data");
  EXPECT_EQ(stat_time_ms(-5, 999'999'999), 0);
  EXPECT_EQ(stat_time_ms(2, 345'678'901), 2345);
}

}  // namespace
}  // namespace mcl::testing
