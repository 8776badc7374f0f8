/*
 * Checks how a version's JSON becomes the ordered list of files a game needs on a given platform.
 * A resolver holds the root and the platform; resolve_libraries walks the libraries with it, then
 * adds the client jar and last a copy of the JSON itself. A library with a natives table yields a
 * native jar for the platform, another one its plain artifact. The remaining tests cover moving
 * entries under a base folder, and a separate rule evaluator whose answers differ from the simpler
 * rule check made during resolution.
 */
#include <gtest/gtest.h>

#include "mc-launcher/minecraft/libraries.hpp"
#include "tests/support/log_capture.hpp"

namespace mcl {
namespace {

Json lib(std::string_view text) { return Json::parse(text); }

std::vector<std::string> paths_of(const std::vector<BundleFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

// Resolves one library and returns the entries it contributes (the version JSON copy left out).
std::vector<BundleFile> resolve_one(const TargetPlatform& platform, const Json& library) {
  // The id below is a valid folder name, and that matters: a refused id would drop the version
  // copy, and the list could then be empty when its last entry is removed.
  const auto resolver = new_library_resolver("/games/root", std::nullopt, platform);
  Json version = {{"id", "1.20.1"}, {"libraries", Json::array({library})}};
  auto entries = resolve_libraries(resolver, version);
  // The copy of the version JSON comes last, so what remains belongs to the library alone.
  entries.pop_back();
  return entries;
}

// For 64-bit Windows "${arch}" becomes "64", which selects "natives-windows-64"; the Linux name
// has no placeholder. The rules allow osx alone, so a resolver that applied them would return
// nothing for either platform tested.
const Json kNativesLibrary = lib(R"({
  "name": "org.lwjgl.lwjgl:lwjgl-platform:2.9.4",
  "natives": {"windows": "natives-windows-${arch}", "linux": "natives-linux", "osx": "natives-osx"},
  "rules": [{"action": "allow", "os": {"name": "osx"}}],
  "downloads": {
    "artifact": {"path": "org/lwjgl/lwjgl-platform/2.9.4/lwjgl-platform-2.9.4.jar", "sha1": "aa", "size": 1},
    "classifiers": {
      "natives-windows-64": {"path": "org/lwjgl/lwjgl-platform/2.9.4/lwjgl-platform-2.9.4-natives-windows-64.jar",
                             "sha1": "ww", "size": 22, "url": "https://libs.example/w.jar"},
      "natives-linux": {"path": "org/lwjgl/lwjgl-platform/2.9.4/lwjgl-platform-2.9.4-natives-linux.jar",
                        "sha1": "ll", "size": 33, "url": "https://libs.example/l.jar"}
    }
  }
})");

TEST(LibraryResolution, NativesFollowTheTargetPlatform) {
  struct Case {
    const TargetPlatform* platform;
    const char* path;
    const char* sha1;
  };
  const Case cases[] = {
      {&windows_x64_platform(), "libraries/org/lwjgl/lwjgl-platform/2.9.4/lwjgl-platform-2.9.4-natives-windows-64.jar",
       "ww"},
      {&linux_x64_platform(), "libraries/org/lwjgl/lwjgl-platform/2.9.4/lwjgl-platform-2.9.4-natives-linux.jar",
       "ll"},
  };
  for (const auto& c : cases) {
    const auto entries = resolve_one(*c.platform, kNativesLibrary);
    ASSERT_EQ(entries.size(), 1u) << c.platform->os_name;
    EXPECT_EQ(entries[0].path, c.path);
    EXPECT_EQ(entries[0].label, "Native");  // the rules (osx only) and the artifact are not consulted
    EXPECT_EQ(entries[0].sha1, c.sha1);
  }
}

// The presence of a natives object settles the road, even when it is empty: the artifact beside it
// is then not used. "win32" serves as an alias when "windows" is absent, but a "windows" value of
// the wrong type does not fall through to it.
TEST(LibraryResolution, NativesTableCases) {
  struct Case {
    const char* name;
    const char* library;
    std::size_t entries;
  };
  const Case cases[] = {
      {"alias win32 with arch", R"({"natives":{"win32":"n-${arch}"},
         "downloads":{"classifiers":{"n-64":{"path":"x/n-64.jar"}}}})", 1},
      {"no key for the platform", R"({"natives":{"osx":"n"},
         "downloads":{"classifiers":{"n":{"path":"x/n.jar"}}}})", 0},
      {"empty natives object", R"({"natives":{},"downloads":{"artifact":{"path":"a.jar"}}})", 0},
      {"classifier missing from classifiers", R"({"natives":{"windows":"n"},
         "downloads":{"classifiers":{"other":{"path":"x"}}}})", 0},
      {"classifier value not a string", R"({"natives":{"windows":5,"win32":"n"},
         "downloads":{"classifiers":{"n":{"path":"x"}}}})", 0},
      {"neither natives nor artifact", R"({"name":"a:b:1"})", 0},
      {"name and repository only", R"({"name":"a:b:1","url":"https://maven.example/"})", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_one(windows_x64_platform(), lib(c.library)).size(), c.entries) << c.name;
  }
  // Uses the first row again to check the path, so the alias case has to stay at the top of the
  // table.
  const auto alias = resolve_one(windows_x64_platform(), lib(cases[0].library));
  EXPECT_EQ(alias[0].path, "libraries/x/n-64.jar");
}

// The library is kept if the first rule names no system or names the target one; later rules have
// no effect. So a first rule that disallows windows keeps the library on Windows and drops it on
// Linux, and a leading plain allow keeps it on both.
TEST(LibraryResolution, ArtifactRoadLooksOnlyAtTheFirstRulesOsName) {
  struct Case {
    const char* rules;
    bool windows_kept;
    bool linux_kept;
  };
  const Case cases[] = {
      {R"([])", true, true},
      {R"([{"action":"allow","os":{"name":"osx"}}])", false, false},
      {R"([{"action":"disallow","os":{"name":"windows"}}])", true, false},  // the action is not read
      {R"([{"action":"allow"},{"action":"disallow","os":{"name":"windows"}}])", true, true},
      {R"([{"action":"allow","os":{"arch":"x86"}}])", true, true},
      {R"([{"action":"allow","os":{"name":"Windows"}}])", false, false},  // case-sensitive
      {R"([{"action":"allow","os":{"name":"linux"}}])", false, true},
  };
  for (const auto& c : cases) {
    Json library = lib(R"({"downloads":{"artifact":{"path":"g/a/1/a-1.jar","sha1":"s","size":3,"url":"u"}}})");
    library["rules"] = Json::parse(c.rules);
    EXPECT_EQ(resolve_one(windows_x64_platform(), library).size(), c.windows_kept ? 1u : 0u) << c.rules;
    EXPECT_EQ(resolve_one(linux_x64_platform(), library).size(), c.linux_kept ? 1u : 0u) << c.rules;
  }
}

TEST(LibraryResolution, EntryFieldsFromTheDownloadObject) {
  struct Case {
    const char* size_json;
    std::optional<std::uint64_t> size;
  };
  // Only a non-negative JSON integer is taken as a size. A fraction, a negative number or a quoted
  // number leaves the size unset without losing the entry, and the last row is the largest 64-bit
  // unsigned value, which must survive unrounded.
  const Case cases[] = {{"0", 0}, {"1234", 1234}, {"10.5", std::nullopt}, {"-1", std::nullopt},
                        {"\"12\"", std::nullopt}, {"18446744073709551615", 18446744073709551615ull}};
  for (const auto& c : cases) {
    // The size is pasted in as raw text so that each case keeps its own JSON type, such as the
    // quoted "12".
    const auto entries = resolve_one(
        windows_x64_platform(),
        lib(std::string(R"({"downloads":{"artifact":{"path":"g/a.jar","sha1":"ABC","url":"https://x/a.jar","size":)") +
            c.size_json + "}}}"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size, c.size) << c.size_json;
    EXPECT_EQ(entries[0].sha1, "ABC");
    EXPECT_EQ(entries[0].url, "https://x/a.jar");
    EXPECT_EQ(entries[0].label, "Libraries");
    EXPECT_FALSE(entries[0].content || entries[0].parent || entries[0].executable);
  }
}

TEST(LibraryResolution, ListOrderClientJarAndSortedCompactVersionCopy) {
  const auto resolver = new_library_resolver("/root", std::string("inst"), windows_x64_platform());
  // The keys are out of order and spread over several lines, so the sorted, compact copy checked
  // below cannot be this text passed through.
  const std::string text = R"({"libraries":[
      {"downloads":{"artifact":{"path":"same/x.jar"}}},
      {"downloads":{"artifact":{"path":"same/x.jar"}}}],
    "id": "1.20.1", "downloads": {"client": {"sha1": "c1", "size": 9, "url": "https://x/client.jar"}},
    "assetIndex": {"url": "u", "id": "5"}})";
  const Json version = Json::parse(text);
  const auto entries = resolve_libraries(resolver, version);
  // The same library listed twice gives two entries: the resolver keeps the list's order and does
  // not remove duplicates.
  EXPECT_EQ(paths_of(entries), (std::vector<std::string>{"libraries/same/x.jar", "libraries/same/x.jar",
                                                         "versions/1.20.1/1.20.1.jar", "versions/1.20.1/1.20.1.json"}));
  EXPECT_EQ(entries[2].label, "Libraries");
  EXPECT_EQ(entries[2].sha1, "c1");
  EXPECT_EQ(entries[2].size, 9u);
  EXPECT_EQ(entries[3].label, "CFILE");
  EXPECT_EQ(entries[3].content, version.dump());
  // Sorting puts "assetIndex" first although the text starts with "libraries"; the compared prefix
  // is exactly 16 characters long.
  EXPECT_EQ(entries[3].content->substr(0, 16), R"({"assetIndex":{")");
  EXPECT_EQ(entries[3].content->find(' '), std::string::npos);
  // This entry carries its content inline, so it has no address to fetch from and no size or
  // checksum to compare with.
  EXPECT_FALSE(entries[3].sha1 || entries[3].size || entries[3].url);
}

// A missing id is not an error: the paths are built with nothing in its place, giving
// "versions//.jar". The client jar is listed only if the version describes a client download,
// while the JSON copy is produced even for an empty object.
TEST(LibraryResolution, VersionWithoutIdOrLibrariesStillGetsItsCopy) {
  const auto resolver = new_library_resolver("/root", std::nullopt, windows_x64_platform());
  const auto entries = resolve_libraries(resolver, Json::parse(R"({"downloads":{"client":{"url":"u"}}})"));
  EXPECT_EQ(paths_of(entries), (std::vector<std::string>{"versions//.jar", "versions//.json"}));
  const auto only = resolve_libraries(resolver, Json::object());
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].label, "CFILE");
}

TEST(LibraryResolution, EscapingMetadataPathsAreSkippedWithALogLine) {
  testsupport::LogCapture logs;
  const auto resolver = new_library_resolver("/root", std::nullopt, windows_x64_platform());
  // In a raw string the doubled backslashes reach the JSON parser, which reads each pair as one.
  // The second path is thus g\..\..\evil.jar and is refused because backslashes count as
  // separators too. One bad library does not stop the others.
  const Json version = Json::parse(R"({"id":"ok","libraries":[
      {"downloads":{"artifact":{"path":"../../../etc/evil.jar"}}},
      {"downloads":{"artifact":{"path":"g\\..\\..\\evil.jar"}}},
      {"downloads":{"artifact":{"path":"good/a.jar"}}}]})");
  EXPECT_EQ(paths_of(resolve_libraries(resolver, version)),
            (std::vector<std::string>{"libraries/good/a.jar", "versions/ok/ok.json"}));
  EXPECT_TRUE(logs.contains("[libraries] Bibliothèque ignorée, chemin refusé"));
  EXPECT_FALSE(logs.contains("evil"));  // the metadata's path is not quoted

  // The id is part of both the client jar's path and the copy's path, so a refused id removes both
  // entries.
  const auto bad_id = resolve_libraries(resolver, Json::parse(R"({"id":"../../x","downloads":{"client":{}}})"));
  EXPECT_TRUE(bad_id.empty());
}

// Backslashes are turned into forward slashes in the base as well as in the entry's own path, and
// the two are joined with a single slash. The other fields are carried over.
TEST(RebaseEntries, PrefixesTheBaseAndNormalisesSeparators) {
  BundleFile f{.path = "libraries\\a\\b.jar", .label = "Libraries", .sha1 = "s"};
  const auto out = rebase_entries({f}, "C:\\Games\\Data");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].path, "C:/Games/Data/libraries/a/b.jar");
  EXPECT_EQ(out[0].sha1, "s");
  EXPECT_EQ(out[0].label, "Libraries");
}

TEST(IsExcludedByRules, FullEvaluation) {
  struct Case {
    const char* library;
    const char* os;
    bool excluded;
  };
  // Missing rules, or rules that are not an array, exclude nothing, whereas an empty array
  // excludes the library, the opposite of what resolution does with it. A later matching disallow
  // takes back an earlier allow. A rule that depends on a feature does not apply, and an arch
  // condition is ignored. An unknown action changes nothing, and a matching rule with no action
  // does not allow.
  const Case cases[] = {
      {R"({})", "windows", false},
      {R"({"rules":"x"})", "windows", false},
      {R"({"rules":[]})", "windows", true},
      {R"({"rules":[{"action":"allow","features":{"is_demo_user":true}}]})", "windows", true},
      {R"({"rules":[{"action":"allow","os":{"arch":"x86"}}]})", "windows", false},
      {R"({"rules":[{"action":"allow"},{"action":"disallow","os":{"name":"windows"}}]})", "windows", true},
      {R"({"rules":[{"action":"allow"},{"action":"disallow","os":{"name":"osx"}}]})", "windows", false},
      {R"({"rules":[{"action":"allow","os":{"name":"Windows"}}]})", "windows", true},
      {R"({"rules":[{"action":"allow","os":{"name":"linux"}}]})", "linux", false},
      {R"({"rules":[{"action":"allow"},{"action":"maybe"}]})", "windows", false},
      {R"({"rules":[{"os":{"name":"windows"}}]})", "windows", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_excluded_by_rules(lib(c.library), c.os), c.excluded) << c.library;
}

}  // namespace
}  // namespace mcl
