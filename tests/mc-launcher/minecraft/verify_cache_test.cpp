#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "mc-launcher/minecraft/verify_cache.hpp"
#include "tests/support/temp_dir.hpp"

namespace mcl {
namespace {

void write(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(VerifyCache, LocationFollowsTheInstance) {
  EXPECT_EQ(verify_cache_path("C:/Games/Data", std::nullopt), "C:/Games/Data/.kitvault-verify-cache.json");
  EXPECT_EQ(verify_cache_path("C:/Games/Data", std::string("main")),
            "C:/Games/Data/instances/main/.kitvault-verify-cache.json");
  EXPECT_EQ(verify_cache_path("/data/", std::nullopt), "/data//.kitvault-verify-cache.json");
}

TEST(VerifyCache, SavesCompactlyAndReadsBack) {
  testsupport::TempDir tmp;
  const auto path = tmp / "instances/main/.kitvault-verify-cache.json";  // folder created on save
  VerifyCacheMap entries{
      {"mods/example.jar", {12, 1700000000123, "0123456789abcdef0123456789abcdef01234567"}},
      {"C:/Games/Data/libraries/a \"b\"\\.jar", {0, -5, "aa"}},
  };
  save_verify_cache(path, entries);
  EXPECT_EQ(load_verify_cache(path), entries);

  save_verify_cache(path, {});
  EXPECT_EQ(*core::fs::read_file(path), R"({"version":2,"entries":{}})");
  EXPECT_EQ(core::fs::read_file(path)->size(), 26u);

  const std::string one = serialize_verify_cache({{"k", {1, 2, "s"}}});
  EXPECT_EQ(one, R"({"version":2,"entries":{"k":{"size":1,"mtimeMs":2,"sha1":"s"}}})");

}

// Records keep each key in the place where it first came: set again, it takes the new values there; removed, it
// is not written, until it is set again. They are written in the order of their places.
TEST(VerifyCache, RecordsAreWrittenInTheOrderTheirKeysFirstCame) {
  VerifyCacheRecords records(2);  // fewer than it will hold
  records.set(records.place("c"), 3, 3, "3");
  records.set(records.place("a"), 1, 1, "1");
  const std::size_t b = records.place("b");
  records.set(records.place("x"), 9, 9, "9");
  records.set(records.place("c"), 4, 4, "4");
  records.remove(records.place("x"));
  records.remove(records.place("a"));
  records.set(records.place("a"), 5, 5, "5");
  EXPECT_EQ(records.place("b"), b);
  EXPECT_EQ(records.count(), 2u);
  EXPECT_EQ(serialize_verify_cache(records),
            R"({"version":2,"entries":{"c":{"size":4,"mtimeMs":4,"sha1":"4"},"a":{"size":5,"mtimeMs":5,"sha1":"5"}}})");

  // Many keys sharing long prefixes: every one found again in its place.
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(fmt::format("/data/assets/objects/{:02x}/{:040x}", i % 256, i));
  VerifyCacheRecords many(16);
  for (const auto& key : keys) many.set(many.place(key), 1, 2, "s");
  for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(many.place(keys[i]), i);
  EXPECT_EQ(many.count(), keys.size());
}

// Keys are written as standard JSON strings, whatever bytes a path holds.
TEST(VerifyCache, KeysAndDigestsAreWrittenAsJsonStrings) {
  const std::string keys[] = {"mods/a b.jar", "C:/Games/~x/(1)!", "q\"uote", "back\\slash", "tab\there",
                              "ctl\x01", "del\x7f", "caf\xC3\xA9", "bad\xFF\xFE" "bytes", ""};
  for (const auto& key : keys) {
    const std::string expected = R"({"version":2,"entries":{)" +
                                 core::json::Json(key).dump(-1, ' ', false, core::json::Json::error_handler_t::replace) +
                                 R"(:{"size":1,"mtimeMs":-2,"sha1":)" +
                                 core::json::Json(key).dump(-1, ' ', false, core::json::Json::error_handler_t::replace) +
                                 "}}}";
    EXPECT_EQ(serialize_verify_cache({{key, {1, -2, key}}}), expected) << key;
  }
}

TEST(VerifyCache, AnythingMalformedReadsAsEmpty) {
  testsupport::TempDir tmp;
  const auto path = tmp / "cache.json";
  const std::string good_entry = R"({"size":1,"mtimeMs":2,"sha1":"s"})";
  const std::string cases[] = {
      R"({"version":1,"entries":{}})",
      R"({"version":3,"entries":{"k":)" + good_entry + "}}",
      "[]",
      R"({"version":2,"entries":{}} x)",
      std::string(R"({"version":2,"entries":{}})") + std::string("\0x", 2),  // not white space either
      R"({"version":2,"entries":{}}{})",
      "{\"version\":2,\"entries\":{\"k\xff\":" + good_entry + "}}",  // invalid UTF-8
      R"({"version":2,"version":2,"entries":{}})",
      R"({"entries":{}})",
      R"({"version":"2","entries":{}})",
      R"({"version":2.0,"entries":{}})",
      R"({"version":4294967298,"entries":{}})",
      R"({"version":2,"entries":[]})",
      R"({"version":2,"entries":{"k":{"size":1,"mtimeMs":2}}})",
      R"({"version":2,"entries":{"k":{"size":-1,"mtimeMs":2,"sha1":"s"}}})",
      R"({"version":2,"entries":{"k":{"size":1.5,"mtimeMs":2,"sha1":"s"}}})",
      R"({"version":2,"entries":{"k":{"size":18446744073709551616,"mtimeMs":2,"sha1":"s"}}})",
      R"({"version":2,"entries":{"k":{"size":1,"mtimeMs":9223372036854775808,"sha1":"s"}}})",
      R"({"version":2,"entries":{"k":{"size":1,"mtimeMs":2.5,"sha1":"s"}}})",
      R"({"version":2,"entries":{"k":{"size":1,"mtimeMs":2,"sha1":null}}})",
      R"({"version":2,"entries":{"k":{"size":1,"size":1,"mtimeMs":2,"sha1":"s"}}})",
      R"({"version":2,"entries":{"ok":)" + good_entry + R"(,"bad":{"size":1,"mtimeMs":2}}})",
      R"({"version":2,"entries":{"k":)",
      R"({"version":2,"versio\u006e":2,"entries":{}})",  // the same member, spelled with an escape
      R"({"version":2,"entries":{"k":{"size":1,"mtimeMs":2,"sha\u0031":"s","sha1":"s"}}})",
      R"({"version":2,"entries":{"k":{"size":1,"mtimeMs":2,"sha1":"s"}},"entries":{}})",
      R"({"version":2,"entries":{"k":{"size":1,"mtimeMs":2,"sha1":"s","x":)" + std::string(200, '[') +
          std::string(200, ']') + "}}}",  // nested deeper than any reader goes
      R"({"version":2,"entries":{"k":{"size":1,"mtimeMs":2,"sha1":"s","x":[1,]}}})",  // broken where it is ignored
      // Written as the cache itself writes its entries, but not valid.
      R"({"version":2,"entries":{"k":{"size":01,"mtimeMs":2,"sha1":"s"}}})",
      R"({"version":2,"entries":{"k":{"size":1,"mtimeMs":-,"sha1":"s"}}})",
      R"({"version":2,"entries":{"k":{"size":1,"mtimeMs":-01,"sha1":"s"}}})",
      R"({"version":2,"entries":{"k":{"size":1,"mtimeMs":2,"sha1":"s"})",
      R"({"version":2,"entries":{"k":{"size":1,"mtimeMs":2,"sha1":"s)",
      R"({"version":2,"entries":{"k":{"size":1,"mtimeMs":2,"sha1":"s"}x}})",
      "{\"version\":2,\"entries\":{\"k\x01\":{\"size\":1,\"mtimeMs\":2,\"sha1\":\"s\"}}}",
      "{\"version\":2,\"entries\":{\"k\":{\"size\":1,\"mtimeMs\":2,\"sha1\":\"s\xc3\"}}}",
  };
  for (const auto& text : cases) {
    write(path, text);
    EXPECT_TRUE(load_verify_cache(path).empty()) << text;
  }
  EXPECT_TRUE(load_verify_cache(tmp / "missing.json").empty());
}

TEST(VerifyCache, TolerantWhereTheFormatAllows) {
  testsupport::TempDir tmp;
  const auto path = tmp / "cache.json";
  write(path, R"({"version":2})");
  EXPECT_TRUE(load_verify_cache(path).empty());

  write(path, " {\"extra\":[1,{}],\"version\":2,\"entries\":{\"k\":{\"size\":1,\"mtimeMs\":-3,\"sha1\":\"a\","
              "\"more\":true},\"k\":{\"size\":7,\"mtimeMs\":8,\"sha1\":\"b\"}}}\r\n\t ");
  const auto entries = load_verify_cache(path);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.at("k"), (VerifyCacheEntry{7, 8, "b"}));  // a repeated key keeps its last value

  // Numbers at the edges of their ranges, and entries that break the compact layout without breaking the
  // format, are read as the format says.
  write(path, R"({"version":2,"entries":{"a":{"size":999999999999999999,"mtimeMs":-999999999999999999,"sha1":"1"},)"
              R"("b":{"size":18446744073709551615,"mtimeMs":-9223372036854775808,"sha1":"2"},)"
              R"("c":{"size":0,"mtimeMs":9223372036854775807,"sha1":""},"d" : {"size":1,"mtimeMs":2,"sha1":"4"},)"
              R"("e":{"size":5,"mtimeMs":6,"sha1":"5","more":[]},"f":{"size":7,"mtimeMs":8,"sha1":"café"}}})");
  EXPECT_EQ(load_verify_cache(path),
            (VerifyCacheMap{{"a", {999999999999999999ULL, -999999999999999999LL, "1"}},
                            {"b", {18446744073709551615ULL, std::numeric_limits<std::int64_t>::min(), "2"}},
                            {"c", {0, std::numeric_limits<std::int64_t>::max(), ""}},
                            {"d", {1, 2, "4"}},
                            {"e", {5, 6, "5"}},
                            {"f", {7, 8, "caf\xC3\xA9"}}}));

  // Every length of number, with and without a sign, read as the format reads it (numbers are read many digits
  // at a time).
  const std::string digits = "98765432109876543210";
  for (std::size_t length = 1; length <= digits.size(); ++length) {
    const std::string number = digits.substr(0, length);
    write(path, R"({"version":2,"entries":{"k":{"size":)" + number + R"(,"mtimeMs":-)" + number.substr(0, 18) +
                    R"(,"sha1":"s"}}})");
    const auto entries = load_verify_cache(path);
    const bool fits = length < 20;  // 98765432109876543210 is beyond 2^64 - 1
    ASSERT_EQ(entries.size(), fits ? 1u : 0u) << number;
    if (!fits) continue;
    EXPECT_EQ(entries.at("k").size, std::stoull(number)) << number;
    EXPECT_EQ(entries.at("k").mtime_ms, -std::stoll(number.substr(0, 18))) << number;
  }

  // Every byte value inside a number: only a digit keeps it one.
  for (int c = 0; c < 256; ++c) {
    const std::string number = std::string("1234") + static_cast<char>(c) + "5678";
    write(path, R"({"version":2,"entries":{"k":{"size":)" + number + R"(,"mtimeMs":1,"sha1":"s"}}})");
    const bool digit = c >= '0' && c <= '9';
    const auto entries = load_verify_cache(path);
    ASSERT_EQ(entries.size(), digit ? 1u : 0u) << c;
    if (digit) {
      EXPECT_EQ(entries.at("k").size, std::stoull(number)) << c;
    }
  }

  // Texts written with escapes are read decoded; "-0" is a plain zero.
  write(path, R"({"entries":{"mods\/caf\u00e9 \"1\".jar":{"sha1":"\u0061b","mtimeMs":-0,"size":-0}},"version":2})");
  EXPECT_EQ(load_verify_cache(path), (VerifyCacheMap{{"mods/caf\xC3\xA9 \"1\".jar", {0, 0, "ab"}}}));
}

// The snapshot the verification looks files up in: every key found with its last value, nothing else found.
TEST(VerifyCache, SnapshotFindsEveryKeyOfALargeCache) {
  VerifyCacheMap saved;
  for (int i = 0; i < 5000; ++i) {
    saved[fmt::format("assets/objects/{:02x}/{:040x}", i % 256, i)] = {static_cast<std::uint64_t>(i), -i, "x"};
  }
  std::string text = serialize_verify_cache(saved);
  // The same key again near the end: its last value counts, and it is still one entry.
  text.insert(text.size() - 2,
              R"(,"assets/objects/00/0000000000000000000000000000000000000000":{"size":9,"mtimeMs":9,"sha1":"y"})");
  const VerifyCacheSnapshot snapshot = VerifyCacheSnapshot::parse(std::move(text));
  ASSERT_TRUE(snapshot.read_from_file());
  EXPECT_EQ(snapshot.size(), saved.size());
  saved["assets/objects/00/0000000000000000000000000000000000000000"] = {9, 9, "y"};
  for (const auto& [key, entry] : saved) {
    const auto* found = snapshot.find(key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ((VerifyCacheEntry{found->size, found->mtime_ms, std::string(found->sha1)}), entry) << key;
  }
  EXPECT_EQ(snapshot.find("assets/objects/00/missing"), nullptr);
  EXPECT_EQ(snapshot.find(""), nullptr);
  // A hint is only where the look-up starts: a wrong one, or one past the end, finds the same entry.
  const auto& entries = snapshot.entries();
  const std::size_t hints[] = {0, 1, entries.size() - 1, entries.size(), std::size_t{1} << 40};
  for (const std::size_t hint : hints) {
    for (const std::size_t at : {std::size_t{0}, entries.size() / 2, entries.size() - 1}) {
      EXPECT_EQ(snapshot.find(entries[at].key, hint), &entries[at]) << hint << " " << at;
    }
    EXPECT_EQ(snapshot.find("assets/objects/00/missing", hint), nullptr) << hint;
  }
  EXPECT_EQ(snapshot.to_map(), saved);

  // A repeated key keeps the place where it came first, with its last values.
  const VerifyCacheSnapshot repeated = VerifyCacheSnapshot::parse(
      R"({"version":2,"entries":{"a":{"size":1,"mtimeMs":1,"sha1":"1"},"b":{"size":2,"mtimeMs":2,"sha1":"2"},)"
      R"("a":{"size":3,"mtimeMs":3,"sha1":"3"},"c":{"size":4,"mtimeMs":4,"sha1":"4"}}})");
  ASSERT_EQ(repeated.size(), 3u);
  std::vector<std::string> order;
  for (const auto& entry : repeated.entries()) order.push_back(std::string(entry.key) + "=" + std::string(entry.sha1));
  EXPECT_EQ(order, (std::vector<std::string>{"a=3", "b=2", "c=4"}));
  EXPECT_EQ(repeated.find("c"), &repeated.entries()[2]);

  const VerifyCacheSnapshot broken = VerifyCacheSnapshot::parse(R"({"version":2,"entries":{"k":{}}})");
  EXPECT_FALSE(broken.read_from_file());
  EXPECT_TRUE(broken.empty());
  EXPECT_EQ(broken.find("k"), nullptr);
}

TEST(VerifyCache, TrustRule) {
  const VerifyCacheEntry entry{100, 1700000000000, "abcdef"};
  struct Case {
    std::uint64_t size;
    std::int64_t mtime;
    const char* sha1;
    bool trusted;
  };
  const Case cases[] = {
      {100, 1700000000000, "abcdef", true},
      {101, 1700000000000, "abcdef", false},  // size changed
      {100, 1700000000001, "abcdef", false},  // touched
      {100, 1700000000000, "abcde0", false},  // metadata expects another file
      {100, 1700000000000, "ABCDEF", false},  // exact text, no case folding
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_cache_entry_trusted(entry, c.size, c.mtime, c.sha1), c.trusted) << c.size << " " << c.mtime << " "
                                                                                 << c.sha1;
  }
}

TEST(VerifyCache, ModificationTimeInWholeMilliseconds) {
  using namespace std::chrono;
  const auto at = [](auto since_epoch) {
    return file_clock::from_sys(sys_time<nanoseconds>(duration_cast<nanoseconds>(since_epoch)));
  };
  EXPECT_EQ(modification_time_ms(at(milliseconds(1700000000123) + microseconds(999))), 1700000000123);
  EXPECT_EQ(modification_time_ms(at(seconds(-10))), 0);
  EXPECT_EQ(modification_time_ms(at(seconds(0))), 0);

  testsupport::TempDir tmp;
  write(tmp / "f", "x");
  const auto t = sys_time<milliseconds>(milliseconds(1600000000456));
  std::filesystem::last_write_time(tmp / "f", file_clock::from_sys(t));
  EXPECT_EQ(modification_time_ms(std::filesystem::last_write_time(tmp / "f")), 1600000000456);
}

}  // namespace
}  // namespace mcl
