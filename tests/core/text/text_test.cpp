/*
 * Checks UTF-8 validation, decoding and repair, then white space, replacement and lower-casing, by
 * running tables of inputs with their expected results. One table of byte sequences serves both
 * validation tests, so the validator and the step-by-step decoder are held to the same offsets;
 * the other tests carry their own data. The checks are non-fatal and print the row they concern,
 * so one failing row does not hide the rows after it.
 */
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace core::text {
namespace {

// Held as a std::string so that the tables can join it to literals and to itself with +.
const std::string r(kReplacementCharacter);

struct DecodeCase {
  std::string name;
  std::string bytes;
  // Offset where the ill-formed sequence starts, not of the byte that breaks it: E2 82 followed by
  // "(" gives 0, not 2. It counts bytes, so the valid two-byte é before a broken E9 gives 2.
  std::optional<std::size_t> first_invalid;  // nullopt: the whole text is valid
};

// Boundaries of every sequence length, and each way a sequence can be ill-formed.
const std::vector<DecodeCase> kDecodeCases = {
    {"empty", "", std::nullopt},
    {"ascii with NUL", std::string("a\0b", 3), std::nullopt},
    {"two bytes lowest", "\xC2\x80", std::nullopt},
    {"two bytes highest", "\xDF\xBF", std::nullopt},
    {"three bytes lowest", "\xE0\xA0\x80", std::nullopt},
    {"last before surrogates", "\xED\x9F\xBF", std::nullopt},
    {"first after surrogates", "\xEE\x80\x80", std::nullopt},
    {"BMP highest", "\xEF\xBF\xBF", std::nullopt},
    {"four bytes lowest", "\xF0\x90\x80\x80", std::nullopt},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", std::nullopt},
    {"mixed text", "é€😀", std::nullopt},
    {"overlong two bytes (C0)", "ab\xC0\xAF", 2},
    {"overlong two bytes (C1)", "\xC1\xBF", 0},
    {"overlong three bytes", "x\xE0\x9F\xBF", 1},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0},
    {"high surrogate", "\xED\xA0\x80", 0},
    {"low surrogate", "ok\xED\xBF\xBF", 2},
    {"above U+10FFFF (F4 90)", "\xF4\x90\x80\x80", 0},
    {"above U+10FFFF (F5)", "\xF5\x80\x80\x80", 0},
    {"byte FF", "a\xFF", 1},
    {"stray continuation", "\x80", 0},
    {"truncated two bytes", "abc\xC3", 3},
    {"truncated three bytes", "\xE2\x82", 0},
    {"truncated four bytes", "\xF0\x9F\x98", 0},
    {"broken by plain byte", "\xE2\x82(", 0},
    {"valid then broken", "é\xE9t\xC3\xA9", 2},
};

TEST(Utf8Validation, AcceptsExactlyTheWellFormedSequences) {
  for (const auto& c : kDecodeCases) {
    EXPECT_EQ(first_invalid_utf8(c.bytes), c.first_invalid) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.first_invalid) << c.name;
  }
}

// Walks each text one code point at a time and turns the place where the walk ends into the form
// first_invalid uses. For "abc" followed by C3, three decodes bring i to 3, the fourth fails
// there, and 3 is the expected offset.
TEST(Utf8Validation, DecoderStopsAtTheSameByteAsTheCheck) {
  for (const auto& c : kDecodeCases) {
    std::size_t i = 0;
    while (i < c.bytes.size()) {
      const std::size_t before = i;
      if (!next_code_point(c.bytes, i)) {
        EXPECT_EQ(i, before) << c.name << ": a failed decode must not move";
        break;
      }
      // The loop ends only because each successful decode moves i forward.
      EXPECT_GT(i, before) << c.name;
    }
    // Reaching the end means the whole text was valid, hence nullopt; the empty text gets there
    // without entering the loop.
    EXPECT_EQ(i == c.bytes.size() ? std::nullopt : std::optional<std::size_t>(i), c.first_invalid) << c.name;
  }
}

TEST(Utf8Decoding, YieldsTheCodePointOfEachLength) {
  struct Case {
    std::string bytes;
    char32_t code_point;
  };
  // The rows pair the lowest and highest code points of the encoded lengths, such as 0x7FF in two
  // bytes and 0x800 in three. NUL is built by count because a plain literal would end at it.
  const Case cases[] = {
      {std::string(1, '\0'), 0},
      {"A", 0x41},
      {"\x7F", 0x7F},
      {"\xC2\x80", 0x80},
      {"\xC3\xA9", 0xE9},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xE2\x82\xAC", 0x20AC},
      {"\xEF\xBF\xBD", 0xFFFD},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF0\x9F\x98\x80", 0x1F600},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& c : cases) {
    // The brackets make the decode start and stop inside a longer text: a four-byte sequence must
    // take i from 1 to 5, leaving the closing bracket unread.
    const std::string text = "<" + c.bytes + ">";
    std::size_t i = 1;
    EXPECT_EQ(next_code_point(text, i), std::optional<char32_t>(c.code_point)) << text;
    EXPECT_EQ(i, 1 + c.bytes.size()) << text;
  }
  // Decoding at the end of the text yields nothing and leaves the index alone.
  std::size_t end = 3;
  EXPECT_EQ(next_code_point("abc", end), std::nullopt);
  EXPECT_EQ(end, 3u);
}

TEST(Utf8Lossy, ReplacesEachIllFormedPartByTheChosenRule) {
  struct Case {
    std::string bytes;
    std::string per_sequence;
    std::string per_byte;
  };
  // The two rules differ only for a cut-off but so far valid prefix: E2 82 is one replacement per
  // sequence and two per byte. E0 80 AF gives three under both, because 80 cannot follow E0 and so
  // each byte stands alone.
  const Case cases[] = {
      {"", "", ""},
      {"plain\n", "plain\n", "plain\n"},
      {"é€😀", "é€😀", "é€😀"},
      {std::string("\0x", 2), std::string("\0x", 2), std::string("\0x", 2)},
      {"a\xFF" "b", "a" + r + "b", "a" + r + "b"},
      {"\xC3", r, r},
      {"\xE2\x82", r, r + r},
      {"\xE2\x82(", r + "(", r + r + "("},
      {"\xF0\x9F\x98", r, r + r + r},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", r + "😀", r + r + r + "😀"},
      {"\xC0\xAF", r + r, r + r},
      {"\xE0\x80\xAF", r + r + r, r + r + r},
      {"\xED\xA0\x80", r + r + r, r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r, r + r + r + r},
      {"\xF5\x80", r + r, r + r},
      {"\x80\xBF", r + r, r + r},
      {"x\xE2\x82\xACy\xE2", "x€y" + r, "x€y" + r},
      // Replacement characters already in the text are kept as they are.
      {r + "\xFF", r + r, r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.per_sequence) << c.bytes;
    // Same expectation as the call without a rule, which pins per_sequence as the default.
    EXPECT_EQ(to_utf8_lossy(c.bytes, Replacement::per_sequence), c.per_sequence) << c.bytes;
    EXPECT_EQ(to_utf8_lossy(c.bytes, Replacement::per_byte), c.per_byte) << c.bytes;
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.bytes))) << c.bytes;
  }
}

TEST(WhiteSpace, FollowsTheUnicodeProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                     0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Several of these sit right beside a white-space character, such as 0x08 and 0x0E around the
  // 0x09 to 0x0D controls, 0x84 before 0x85 and 0x200B after 0x200A.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x3001}) {
    // The cast prints the code point as a number; char32_t cannot be streamed to a char stream.
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(WhiteSpace, TrimRemovesItAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\u3000\u00a0code\u2029", "code"},     // wide, no-break and paragraph spaces
      {"\u200bcode\u200b", "\u200bcode\u200b"},  // a zero-width space is not white space
      {" \xff x \xff ", "\xff x \xff"},        // ill-formed bytes are kept
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

TEST(ReplaceAll, RewritesEveryOccurrenceOnce) {
  struct Case {
    std::string text;
    std::string from;
    std::string to;
    std::string expected;
  };
  // Scanning resumes after each match in the original text: in "aaa" with "aa", the match at 0
  // leaves one "a" from offset 2, giving "ba".
  const Case cases[] = {
      {"", "a", "b", ""},
      {"abc", "", "x", "abc"},  // empty pattern: unchanged, no endless loop
      {"abc", "z", "x", "abc"},
      {"${v}/${v}.jar", "${v}", "1.20", "1.20/1.20.jar"},
      {"aaa", "a", "aa", "aaaaaa"},  // replacement holding the pattern is not rescanned
      {"aaaa", "aa", "b", "bb"},  // left to right, no overlap
      {"aaa", "aa", "b", "ba"},
      {"lib-1.0.jar", "-1.0", "", "lib.jar"},  // removal
      {"abcabc", "abc", "", ""},
      {"x", "x", "longer text", "longer text"},
      {"a/b/c", "/", "\\", "a\\b\\c"},
      {std::string("a\0b", 3), std::string(1, '\0'), "-", "a-b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected) << c.text << " / " << c.from << " -> " << c.to;
  }
}

TEST(LowerUnicode, FullMappings) {
  // Lower-casing can change the length: İ becomes i plus a combining dot, two bytes into three,
  // while ẞ goes from three to two. The literal after FF is split because A would otherwise be
  // read as another hex digit of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"ABC-xyz_09", "abc-xyz_09"},
      {"ÉMILE", "émile"},
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευς"},  // a capital sigma ending a word becomes the final sigma
      {"Σ", "σ"},                // alone it is no word end
      {"ΣΑ", "σα"},
      {"İ", "i\xCC\x87"},
      {"ẞ", "ß"},
      {"\xFF" "A", "\xFF" "a"},  // bytes that are not UTF-8 stay
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(to_lower_unicode(text), lower) << text;
}

}  // namespace
}  // namespace core::text
