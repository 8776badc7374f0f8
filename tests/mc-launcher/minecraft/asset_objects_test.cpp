// Asset objects held compactly must stand for exactly the entries the index would have given as plain records.

#include "mc-launcher/minecraft/asset_objects.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mcl {
namespace {

// The entry of one object as the index reading writes it out in full.
BundleFile plain_entry(const std::string& hash, std::optional<std::uint64_t> size) {
  BundleFile entry;
  entry.path = "assets/objects/" + hash.substr(0, 2) + "/" + hash;
  entry.label = "Assets";
  entry.sha1 = hash;
  entry.size = size;
  entry.url = "https://objects.example/" + hash.substr(0, 2) + "/" + hash;
  return entry;
}

TEST(AssetObjects, EveryHashAndSizeComesBackAsWritten) {
  const std::string lower = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string hash;
    std::optional<std::uint64_t> size;
  };
  const std::vector<Case> cases = {
      {lower, 12},                                  // the usual form: kept as 20 bytes
      {"ffffffffffffffffffffffffffffffffffffffff", 0},  // a size of zero is a size
      {"0000000000000000000000000000000000000000", std::nullopt},
      {upper, 12},                                  // upper case: a different text, kept as it is
      {lower.substr(0, 39), 5},                     // one character short
      {lower + "0", 5},                             // one too many
      {"ab", std::nullopt},                         // the shortest hash that gives a path
      {lower.substr(0, 39) + "g", 7},               // not hexadecimal
      {"0a1b2c3d4e5f60718293a4b5c6d7e8f90123456-", 7},
      {"/:`{0a1b2c3d4e5f60718293a4b5c6d7e8f90123", 7},  // the bytes beside the digits and letters
      {lower.substr(0, 39) + "\xff", 7},
  };
  AssetObjects objects("https://objects.example");
  for (const auto& c : cases) objects.add(c.hash, c.size);
  ASSERT_EQ(objects.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].hash);
    std::array<char, 40> buffer{};
    EXPECT_EQ(objects.hash(i, buffer), cases[i].hash);
    EXPECT_EQ(objects.expected_size(i), cases[i].size);
    // Only the usual form is held as 20 bytes; they give its text back.
    const bool usual = cases[i].hash == lower || cases[i].hash.find_first_not_of('f') == std::string::npos ||
                       cases[i].hash.find_first_not_of('0') == std::string::npos;
    ASSERT_EQ(objects.digest(i) != nullptr, usual);
    if (usual) {
      std::array<char, 40> text{};
      encode_sha1_hex(*objects.digest(i), text.data());
      EXPECT_EQ(std::string_view(text.data(), 40), cases[i].hash);
      for (std::size_t b = 0; b < 20; ++b) {
        EXPECT_EQ((*objects.digest(i))[b], std::stoul(cases[i].hash.substr(2 * b, 2), nullptr, 16)) << b;
      }
    }
    const BundleFile expected = plain_entry(cases[i].hash, cases[i].size);
    EXPECT_EQ(objects.entry(i), expected);
    std::string path = "left over";
    objects.path_into(i, path);
    EXPECT_EQ(path, expected.path);
  }
}

// Every byte value at every place of a hash: it decodes only as a lower-case hexadecimal digit, to its value.
TEST(AssetObjects, AHashDecodesOnlyFromLowerCaseHexadecimalDigits) {
  const std::string base = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";
  for (std::size_t at = 0; at < base.size(); ++at) {
    for (int c = 0; c < 256; ++c) {
      std::string hash = base;
      hash[at] = static_cast<char>(c);
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      std::array<std::uint8_t, 20> digest{};
      ASSERT_EQ(decode_sha1_hex(hash, digest), hex) << at << " " << c;
      if (!hex) continue;
      const unsigned value = static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
      const unsigned expected = at % 2 == 0 ? (value << 4) | (digest[at / 2] & 0xFu) : (digest[at / 2] & 0xF0u) | value;
      ASSERT_EQ(digest[at / 2], expected) << at << " " << c;
    }
  }
}

TEST(AssetObjects, TheExpandedListHasTheObjectsInTheirPlace) {
  auto file = [](std::string path) {
    BundleFile entry;
    entry.path = std::move(path);
    return entry;
  };
  const std::string a(40, 'a');
  const std::string b(40, 'b');
  struct Case {
    std::size_t objects_at;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {0, {"o:" + a, "o:" + b, "f:first", "f:second"}},
      {1, {"f:first", "o:" + a, "o:" + b, "f:second"}},
      {2, {"f:first", "f:second", "o:" + a, "o:" + b}},
      {7, {"f:first", "f:second", "o:" + a, "o:" + b}},  // past the end: after every file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.objects_at);
    BundleList bundle;
    bundle.files = {file("first"), file("second")};
    bundle.objects = AssetObjects("https://objects.example");
    bundle.objects.add(a, 1);
    bundle.objects.add(b, 2);
    bundle.objects_at = c.objects_at;
    ASSERT_EQ(bundle.size(), 4u);
    std::vector<std::string> order;
    for (const auto& entry : std::move(bundle).expanded()) {
      order.push_back(entry.label == "Assets" ? "o:" + *entry.sha1 : "f:" + entry.path);
    }
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(bundle.size(), 0u);
  }
}

}  // namespace
}  // namespace mcl
