/*
 * Literal JSON texts go through parse_version_manifest, and each test then checks either the
 * records it returned or the message of the error it returned instead. The result has to be tested
 * before it is dereferenced, so the ASSERT lines end a test early rather than let it read a value
 * that is not there. One group of malformed texts looks for a fragment of the message, another
 * compares the whole message, which also pins down the reported place. The last test leaves the
 * manifest aside: tag_libraries_with_loader changes a parsed document in place, so its effects are
 * read from that same document.
 */
#include <gtest/gtest.h>

#include "mc-launcher/minecraft/json.hpp"
#include "tests/support/expected_matchers.hpp"

namespace mcl {
namespace {

// The first version carries two keys that VersionEntry does not take, sha1 and complianceLevel, so
// reading this text at all shows that unknown keys are tolerated. The trailing-text test reuses it
// as a complete document and appends to it.
constexpr std::string_view kManifest = R"({
  "latest": {"release": "1.20.1", "snapshot": "23w31a"},
  "versions": [
    {"id": "1.20.1", "type": "release", "url": "https://meta.example/1.20.1.json",
     "time": "2023-06-12T13:25:51+00:00", "releaseTime": "2023-06-12T13:25:51+00:00",
     "sha1": "abc", "complianceLevel": 1},
    {"id": "23w31a", "type": "snapshot", "url": "https://meta.example/23w31a.json",
     "time": "t", "releaseTime": "r"}
  ]
})";

TEST(VersionManifest, ReadsRecordsInDocumentOrderAndSkipsUnknownKeys) {
  auto manifest = parse_version_manifest(kManifest);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->latest, (Latest{"1.20.1", "23w31a"}));
  ASSERT_EQ(manifest->versions.size(), 2u);
  // VersionEntry is filled by position: id, type, url, time, release time. Both times are equal in
  // this record, so it could not reveal a swap of the two.
  EXPECT_EQ(manifest->versions[0], (VersionEntry{"1.20.1", "release", "https://meta.example/1.20.1.json",
                                                 "2023-06-12T13:25:51+00:00", "2023-06-12T13:25:51+00:00"}));
  EXPECT_EQ(manifest->versions[1].id, "23w31a");
  // The second record has time "t" and releaseTime "r", so this line does tell the two fields
  // apart.
  EXPECT_EQ(manifest->versions[1].release_time, "r");
}

TEST(VersionManifest, AcceptsTrailingBlanksButNotTrailingValues) {
  // A string_view has no operator+ with a string, hence the copy into a std::string.
  const std::string doc(kManifest);
  EXPECT_TRUE(parse_version_manifest("  \t" + doc + " \r\n\t "));
  // Even text that would be valid JSON by itself, such as " {}" or "\n1", is refused after the
  // closing brace. Blanks alone are fine, before and after the document.
  for (const std::string tail : {" {}", "x", "\n1", ",", "]"}) {
    auto result = parse_version_manifest(doc + tail);
    ASSERT_FALSE(result) << tail;
    EXPECT_NE(result.error().message.find("trailing characters"), std::string::npos) << result.error().message;
  }
}

TEST(VersionManifest, RefusesMalformedRecordsWithTheReadersErrors) {
  struct Case {
    const char* body;
    const char* expected;
  };
  // Each record may come as an object or as an array of its fields in order, and both forms are
  // strict. An object must have every field once: release "a" followed by release "c" is a
  // duplicate, not an overwrite. An array must have the exact length: ["1","r","u","t"] has 4 of
  // the 5 elements of a VersionEntry. The last body is cut off in mid-value, so its error gives a
  // text position.
  const Case cases[] = {
      {R"({"latest":{"release":"a"},"versions":[]})", "missing field `snapshot`"},
      {R"({"latest":{"release":"a","snapshot":"b"},"versions":[{"id":"1","type":"r","url":"u","time":"t"}]})",
       "missing field `releaseTime`"},
      {R"({"versions":[]})", "missing field `latest`"},
      {R"({"latest":{"release":"a","snapshot":"b","release":"c"},"versions":[]})", "duplicate field `release`"},
      {R"({"latest":{"release":"a","snapshot":"b"},"versions":[],"versions":[]})", "duplicate field `versions`"},
      {R"({"latest":{"release":5,"snapshot":"b"},"versions":[]})", "invalid type: integer, expected a string"},
      {R"({"latest":{"release":null,"snapshot":"b"},"versions":[]})", "invalid type: null, expected a string"},
      {R"({"latest":"x","versions":[]})", "expected struct Latest"},
      {R"({"latest":["a"],"versions":[]})", "invalid length 1, expected struct Latest with 2 elements"},
      {R"(["only one"])", "invalid length 1, expected struct VersionManifest with 2 elements"},
      {R"({"latest":["a","b"],"versions":[["1","r","u","t"]]})",
       "invalid length 4, expected struct VersionEntry with 5 elements"},
      {R"({"latest":["a","b"],"versions":{}})", "expected a sequence"},
      {R"({"latest":["a","b"],"versions":[1]})", "expected struct VersionEntry"},
      {R"(42)", "expected struct VersionManifest"},
      {R"({"latest":)", "at line 1"},
  };
  for (const auto& c : cases) {
    auto result = parse_version_manifest(c.body);
    ASSERT_FALSE(result) << c.body;
    // Only a fragment has to match, because the full message also says where the fault is.
    EXPECT_NE(result.error().message.find(c.expected), std::string::npos)
        << c.body << " -> " << result.error().message;
  }
}

TEST(VersionManifest, ErrorsNameTheFaultAndItsPlaceNeverTheValue) {
  struct Case {
    const char* body;
    const char* expected;
  };
  // Places are written as keys and zero-based indexes joined by slashes. In /versions/0/2 the
  // value -7.25 stands third in the first version, where the url string belongs. A missing field
  // is reported at the record that lacks it, here /versions/0, and a fault in the outermost value
  // is "at the top level".
  const Case cases[] = {
      {R"({"latest":"CANARY-7f3a","versions":[]})", "invalid type: string, expected struct Latest at /latest"},
      {R"({"latest":{"release":"a","snapshot":true},"versions":[]})",
       "invalid type: boolean, expected a string at /latest/snapshot"},
      {R"({"latest":["a","b"],"versions":[["1","r",-7.25,"t","rt"]]})",
       "invalid type: floating point, expected a string at /versions/0/2"},
      {R"({"latest":["a","b"],"versions":"CANARY-7f3a"})", "invalid type: string, expected a sequence at /versions"},
      {R"(["CANARY-7f3a",[]])", "invalid type: string, expected struct Latest at /0"},
      {R"({"latest":{"release":"a","snapshot":"b"},"versions":[{"id":"1","type":"r","url":"u","time":"t"}]})",
       "missing field `releaseTime` at /versions/0"},
      {R"("CANARY-7f3a")", "invalid type: string, expected struct VersionManifest at the top level"},
  };
  for (const auto& c : cases) {
    auto result = parse_version_manifest(c.body);
    ASSERT_FALSE(result) << c.body;
    // Full equality is what proves that the offending value is not quoted: a message containing
    // CANARY-7f3a or -7.25 would differ from the expected text.
    EXPECT_EQ(result.error().message, c.expected) << c.body;
  }
}

TEST(VersionManifest, AcceptsArrayFormsAndEmptyVersionList) {
  // Arrays at all three levels: the manifest is [latest, versions], latest is [release, snapshot],
  // and each version lists its five fields in order.
  auto manifest = parse_version_manifest(R"([["r","s"],[["1","release","u","t","rt"]]])");
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->latest, (Latest{"r", "s"}));
  EXPECT_EQ(manifest->versions, (std::vector<VersionEntry>{{"1", "release", "u", "t", "rt"}}));

  auto empty = parse_version_manifest(R"({"latest":{"release":"a","snapshot":"b"},"versions":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->versions.empty());
}

TEST(VersionManifest, DuplicateUnknownKeysAndDeepNestingInsideSkippedValues) {
  // Repeating "x" is accepted because it is not a field of the record; a repeated "release" or
  // "versions" is an error.
  EXPECT_TRUE(parse_version_manifest(R"({"x":1,"x":2,"latest":{"release":"a","snapshot":"b"},"versions":[]})"));
  // A pathological depth is refused, not a crash.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The brackets balance, but arrays also stand where strings are required. The depth error is the
  // one expected, so the limit has to apply before any complaint about types.
  EXPECT_THAT(parse_version_manifest(deep),
              testsupport::FailsWith(&core::json::ParseError::message, ::testing::HasSubstr("recursion limit exceeded")));
}

TEST(TagLibrariesWithLoader, TagsOnlyObjectsAndOverwrites) {
  // One library without a loader, one entry that is not an object, and one with an old loader
  // cover adding, skipping and overwriting in a single pass.
  Json doc = Json::parse(R"({"libraries":[{"name":"a"},"text",{"name":"b","loader":"old"}]})");
  tag_libraries_with_loader(doc, "/root/loader/forge");
  EXPECT_EQ(doc["libraries"][0]["loader"], "/root/loader/forge");
  EXPECT_EQ(doc["libraries"][1], "text");
  EXPECT_EQ(doc["libraries"][2]["loader"], "/root/loader/forge");

  // Here "libraries" is an object, is absent, or the root is itself an array. In none of these may
  // the call add a key or convert a value.
  for (const char* text : {R"({"libraries":{"a":{}}})", R"({"id":"x"})", R"([1,2])"}) {
    Json unchanged = Json::parse(text);
    // The copy must be taken before the call, since the document is modified in place.
    const Json before = unchanged;
    tag_libraries_with_loader(unchanged, "dir");
    EXPECT_EQ(unchanged, before) << text;
  }
}

}  // namespace
}  // namespace mcl
