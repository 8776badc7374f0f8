/*
 * Checks the digests, hex and Base64 codecs, random bytes, UUIDs, HMAC and wiping of core::crypto.
 * One table of inputs and digests serves two tests: the one-shot functions are compared with the
 * table, and the streaming classes with the one-shot functions, so a failure in the streaming test
 * alone points at how pieces are buffered. The codec tests pair accepted forms with lists of input
 * that must decode to nothing. Random output has no expected value, so only its size, shape and
 * variety are checked.
 */
#include "core/crypto/crypto.hpp"

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace core::crypto;

// Copies text into bytes for the span overloads and for comparison with decoder results. The
// braces select the iterator-range constructor, since iterators do not convert to a byte; a char
// such as '\xff' becomes 255.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Digests are kept as lower-case hex, the form to_hex returns, so a failed comparison prints
// readable text.
struct DigestVector {
  std::string input;
  std::string sha1, sha256, md5;
};

// Must stay above kDigestVectors, which copies it: globals in one source file are initialised in
// order of definition. Its length is 15625 whole 64-byte blocks, so the padding needs a block of
// its own.
const std::string kMillionA(1000000, 'a');

// The 56-byte alphabet input is a padding edge: with the marker byte and the 8-byte length it
// comes to 65 bytes, one more than a block holds. The last entry gives its length of 3, because
// the string would otherwise end at its leading NUL and be empty.
const DigestVector kDigestVectors[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "d41d8cd98f00b204e9800998ecf8427e"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "900150983cd24fb0d6963f7d28e17f72"},
    {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12",
     "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592", "9e107d9d372bb6826bd81d3542a419d6"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", "8215ef0796a20bcaaae116d3876c664a"},
    {kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", "7707d6ae4e027c70eea2a935c2296f21"},
    {std::string("\0\xff\x80", 3), "e4bc8a01806054986edd720593bc12f760eca5b9",
     "f742b965f156c10374bc23aea96e3a8aff8facd6fc079defeaa30219ad86f211", "4fd64cb80c3f86e1e9d0f559af8b370f"},
};

TEST(Digest, OneShotMatchesKnownVectors) {
  for (const auto& v : kDigestVectors) {
    // Cut to 20 characters so that a failure on the million-byte input does not print all of it.
    const std::string label = v.input.substr(0, 20);
    EXPECT_EQ(to_hex(sha1(v.input)), v.sha1) << label;
    EXPECT_EQ(to_hex(sha256(v.input)), v.sha256) << label;
    EXPECT_EQ(to_hex(md5(v.input)), v.md5) << label;
    const auto raw = bytes(v.input);
    EXPECT_EQ(sha1(std::span<const std::uint8_t>(raw)), sha1(v.input)) << label;
    EXPECT_EQ(sha256(std::span<const std::uint8_t>(raw)), sha256(v.input)) << label;
    EXPECT_EQ(md5(std::span<const std::uint8_t>(raw)), md5(v.input)) << label;
  }
}

TEST(Digest, StreamingInAnyPiecesMatchesOneShot) {
  for (const auto& v : kDigestVectors) {
    // 64 is the block size of all three digests. Pieces of 1 and 7 leave a partial block waiting
    // between updates, and 1000 covers 15 blocks with 40 bytes left over.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1000}}) {
      // Keeps the test quick: the million-byte input runs only in pieces of 1000.
      if (v.input.size() > 100000 && piece < 1000) continue;
      Sha1 s1;
      Sha256 s256;
      Md5 m5;
      // For the empty input this loop never runs, so finish is also checked on a digest that
      // received no update.
      for (std::size_t i = 0; i < v.input.size(); i += piece) {
        // substr shortens the last piece: 43 bytes in pieces of 7 end with a piece of one byte.
        const std::string_view chunk = std::string_view(v.input).substr(i, piece);
        s1.update(chunk);
        const auto raw = bytes(chunk);
        s256.update(std::span<const std::uint8_t>(raw));
        m5.update(chunk);
      }
      const std::string label = v.input.substr(0, 20) + " / " + std::to_string(piece);
      EXPECT_EQ(s1.finish(), sha1(v.input)) << label;
      EXPECT_EQ(s256.finish(), sha256(v.input)) << label;
      EXPECT_EQ(m5.finish(), md5(v.input)) << label;
    }
  }
}

TEST(Digest, FinishStartsAFreshDigest) {
  Sha1 s;
  s.update("abc");
  EXPECT_EQ(to_hex(s.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The second finish hashes nothing, so it must give the digest of empty input and not repeat the
  // one before.
  EXPECT_EQ(to_hex(s.finish()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  s.update("abc");
  EXPECT_EQ(to_hex(s.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");

  Sha256 moved_from;
  moved_from.update("a");
  // The move must carry the partial state along: "a" fed before it and "bc" after it add up to the
  // digest of "abc".
  Sha256 moved = std::move(moved_from);
  moved.update("bc");
  EXPECT_EQ(to_hex(moved.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hex, EncodesLowerCaseAndDecodesStrictly) {
  const std::vector<std::uint8_t> data = {0x00, 0x01, 0xab, 0xcd, 0xef, 0xff, 0x7f};
  EXPECT_EQ(to_hex(data), "0001abcdefff7f");
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>()), "");
  EXPECT_EQ(from_hex("0001ABcdEFff7f"), data);
  EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
  // "0" and "abc" have an odd length. The others have an even one, so their characters alone must
  // refuse them, including the sign, space and 0x prefix that number parsers often accept.
  for (const std::string_view bad : {"0", "abc", "0g", " 00", "00 ", "+1", "0x00", "zz"}) {
    EXPECT_FALSE(from_hex(bad).has_value()) << bad;
  }
}

TEST(Base64, StandardKnownVectorsAndRoundTrip) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(bytes(plain))), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes(plain)) << encoded;
  }
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // The lengths are 0, 37, 74 and so on up to 222. Their remainders modulo 3 run through 0, 1 and
  // 2, so each padding case is met.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const std::span<const std::uint8_t> part(all.data(), len);
    EXPECT_EQ(base64_decode(base64_encode(part)), std::vector<std::uint8_t>(part.begin(), part.end()));
    EXPECT_EQ(base64url_decode(base64url_encode(part)), std::vector<std::uint8_t>(part.begin(), part.end()));
    EXPECT_EQ(base64url_decode(base64url_encode(part, true)), std::vector<std::uint8_t>(part.begin(), part.end()));
  }
}

TEST(Base64, UrlSafeAlphabetAndOptionalPadding) {
  // These bytes split into the six-bit values 62, 63 and 60. The first two are the symbols on
  // which the alphabets differ: + and / against - and _.
  const std::vector<std::uint8_t> data = {0xfb, 0xff};
  EXPECT_EQ(base64_encode(data), "+/8=");
  EXPECT_EQ(base64url_encode(data), "-_8");
  EXPECT_EQ(base64url_encode(data, true), "-_8=");
  EXPECT_EQ(base64url_decode("-_8"), data);
  EXPECT_EQ(base64url_decode("-_8="), data);
  EXPECT_EQ(base64url_decode("Zg"), bytes("f"));
  EXPECT_EQ(base64url_decode("Zg=="), bytes("f"));
  EXPECT_EQ(base64url_decode(""), std::vector<std::uint8_t>{});
}

TEST(Base64, RejectsEverythingButTheCanonicalForm) {
  // In "Zh==" the h stands for 33, binary 100001, and its low four bits belong to no byte. Only
  // zeros are allowed there, so "Zg==" is the one spelling of "f".
  const std::string_view bad_standard[] = {
      "Zg",            // padding required
      "Zg=",           // incomplete padding
      "Zg===",         // too much padding
      "Z===",          // a lone symbol cannot carry a byte
      "Z",             //
      "=",             //
      "====",          //
      "Zh==",          // non-zero unused bits
      "Zm9=",          //
      "Zm9v\n",        // whitespace
      " Zm9v",         //
      "Zm9v YmFy",     //
      "Zm=v",          // padding inside
      "Zg==Zm9v",      //
      "-_8=",          // URL-safe alphabet
      "Zm9v*A==",      // foreign character
  };
  for (const std::string_view s : bad_standard) {
    EXPECT_FALSE(base64_decode(s).has_value()) << s;
  }
  // NUL bytes are foreign characters too.
  EXPECT_FALSE(base64_decode(std::string_view("Zm9vYg=\0", 8)).has_value());
  // The length of 8 matters: without it the view would end at the first NUL and hold "Zm9v", which
  // is valid.
  EXPECT_FALSE(base64_decode(std::string_view("Zm9v\0\0\0\0", 8)).has_value());

  // Padding may be left out here, but when present it must be complete: "Zg" and "Zg==" decode,
  // "Zg=" does not.
  const std::string_view bad_url[] = {"+/8=", "-_8==", "Zg=", "Z", "Zh", "Zg==Zg", "Zm 9v", "Zm9v\r\n", "a=bc"};
  for (const std::string_view s : bad_url) {
    EXPECT_FALSE(base64url_decode(s).has_value()) << s;
  }
}

TEST(Random, BytesHaveRequestedSizeAndDiffer) {
  EXPECT_TRUE(random_bytes(0).empty());
  EXPECT_EQ(random_bytes(1000).size(), 1000u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(Uuid, Version4FormatWithVersionAndVariantBits) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 500; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    // Index 19 is the first digit of the fourth group, after 8+1+4+1+4+1 characters. It holds the
    // two fixed variant bits and two random ones, hence 8, 9, a or b.
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_GT(variants.size(), 1u);  // the two free variant bits stay random
}

TEST(Hmac, MatchesTheStandardVectors) {
  // RFC 4231, test cases 1 and 2.
  EXPECT_EQ(to_hex(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(SecureWipe, ZeroesTheBytesAndKeepsTheSize) {
  std::string text = "secret";
  secure_wipe(text);
  // Comparing with six NULs checks the length too, so a wipe that emptied the string would fail.
  EXPECT_EQ(text, std::string(6, '\0'));
  std::array<std::uint8_t, 3> bytes{1, 2, 3};
  secure_wipe(bytes);
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 3>{0, 0, 0}));
}

}  // namespace
