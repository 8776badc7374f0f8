#include "core/json/scanner.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using core::json::Scanner;

// Whether the scanner takes `text` as one whole document.
bool scans(std::string_view text) {
  Scanner in(text);
  return in.skip_value(0) && in.at_end();
}

// The scanner must accept what the tree reader accepts: readers built on it refuse the same files.
TEST(JsonScanner, AcceptsWhatTheTreeReaderAccepts) {
  const std::vector<std::string> texts = {
      "", " ", "{}", " {} ", "{}\n\t\r ", "{} x", "{}{}", "[]", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}",
      "{\"a\":1}", "\xEF\xBB\xBF{}", "\xEF\xBB{}", "\xEF\xBB\xBF", "true", "tru", "nul", "null ", "falsey",
      // numbers
      "0", "-0", "01", "-", "1.", ".5", "1.5", "1e5", "1E+5", "1e-5", "1e", "+1", "-01", "1.5e400", "-1e400", "1e-400",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "1" + std::string(400, '0'), "0x10", "Infinity", "NaN",
      // strings
      "\"\"", "\"a\\\"b\"", "\"\\/\"", "\"\\x\"", "\"\\u00e9\"", "\"\\u00E9\"", "\"\\u00g9\"", "\"\\u00e\"",
      "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ud83dx\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\\u0000\"",
      std::string("\"a\0b\"", 5), "\"a\tb\"", "\"a\x7F\"", "\"\xC3\xA9\"", "\"\xC3\"", "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xF0\x9F\x98\x80\"", "\"unterminated", "\"\\",
      // nesting
      "[[[[]]]]", "{\"a\":{\"b\":[1,{\"c\":null}]}}", "[1 2]", "{\"a\":}", "{\"a\":1 \"b\":2}", "[\xC3\xA9]",
      std::string(128, '[') + std::string(128, ']'), std::string(129, '[') + std::string(129, ']'),
  };
  for (const auto& text : texts) {
    EXPECT_EQ(scans(text), core::json::parse(text).has_value()) << "text: " << text;
  }
  // Except after a NUL byte, where the tree reader stops reading: only white space may follow a value.
  for (const auto& text : {std::string("{}\0", 3), std::string("[1]\0x", 5), std::string("1\0 ", 3)}) {
    EXPECT_TRUE(core::json::parse(text).has_value());
    EXPECT_FALSE(scans(text));
  }
}

// Every one-byte change of a realistic document: the scanner and the tree reader still agree.
TEST(JsonScanner, AgreesWithTheTreeReaderOnEveryOneByteChange) {
  const std::string document =
      "{\"version\":2,\"entries\":{\"mods/a b.jar\":{\"size\":12,\"mtimeMs\":-5,\"sha1\":\"\\u00e9\\n\"},"
      "\"x\":[true,false,null,1.5e3,\"\xC3\xA9\"]}}";
  const std::string replacements = "{}[]\":,.-+eE0123456789 \\u\x01\xC3\xA9tfn";
  for (std::size_t i = 0; i < document.size(); ++i) {
    std::string without = document;
    without.erase(i, 1);
    EXPECT_EQ(scans(without), core::json::parse(without).has_value()) << "without byte " << i << ": " << without;
    for (const char r : replacements) {
      std::string changed = document;
      changed[i] = r;
      EXPECT_EQ(scans(changed), core::json::parse(changed).has_value())
          << "byte " << i << " -> " << r << ": " << changed;
    }
  }
}

// A run of plain string bytes ends at the first byte that is not one, wherever it stands in a long string (the
// run is read many bytes at a time), and the scanner still agrees with the tree reader there.
TEST(JsonScanner, APlainRunEndsAtItsFirstOtherByteWhereverItStands) {
  const std::string stops[] = {"\"", "\\n", std::string(1, '\0'), "\x1F", "\x80", "\xC3\xA9", "\xFF"};
  for (std::size_t at = 0; at < 40; ++at) {
    for (const auto& stop : stops) {
      const std::string text = "\"" + std::string(at, 'a') + stop + std::string(40, 'b') + "\"";
      EXPECT_EQ(core::json::plain_run_end(text, 1), 1 + at) << at << " " << stop;
      EXPECT_EQ(scans(text), core::json::parse(text).has_value()) << at << " " << stop;
    }
    // DEL is plain; so is everything else from the space on but the quotation mark and the backslash.
    const std::string plain = std::string(at, 'a') + "\x7F ~";
    EXPECT_EQ(core::json::plain_run_end(plain, 0), plain.size()) << at;
  }
}

TEST(JsonScanner, StringsAreViewsUntilAnEscapeNeedsDecoding) {
  const struct {
    std::string text;
    std::string value;
    bool escaped;
  } cases[] = {
      {"\"plain text\"", "plain text", false},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9", false},
      {"\"a\\\"b\\\\c\\/d\"", "a\"b\\c/d", true},
      {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t", true},
      {"\"x\\u00e9y\"", "x\xC3\xA9y", true},
      {"\"\\u20AC\"", "\xE2\x82\xAC", true},
      {"\"\\ud83d\\ude00!\"", "\xF0\x9F\x98\x80!", true},
      {"\"nul\\u0000byte\"", std::string("nul\0byte", 8), true},
  };
  for (const auto& c : cases) {
    Scanner in(c.text);
    std::string_view value;
    std::string scratch;
    bool escaped = !c.escaped;
    ASSERT_TRUE(in.string(value, scratch, &escaped)) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(escaped, c.escaped) << c.text;
    // A view of the text itself, not a copy, when nothing had to be decoded.
    if (!c.escaped) {
      EXPECT_EQ(value.data(), c.text.data() + 1) << c.text;
    }
    EXPECT_TRUE(in.at_end());
  }
}

TEST(JsonScanner, NumbersAreTypedAsTheTreeReaderTypesThem) {
  const struct {
    std::string number;
    std::optional<std::uint64_t> as_unsigned;
    std::optional<std::int64_t> as_signed;
  } cases[] = {
      {"0", 0, 0},
      {"-0", 0, 0},
      {"42", 42, 42},
      {"-42", std::nullopt, -42},
      {"9223372036854775807", 9223372036854775807ULL, INT64_MAX},
      {"9223372036854775808", 9223372036854775808ULL, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::json::unsigned_integer(c.number), c.as_unsigned) << c.number;
    EXPECT_EQ(core::json::signed_integer(c.number), c.as_signed) << c.number;
    const auto tree = core::json::parse(c.number);
    ASSERT_TRUE(tree) << c.number;
    EXPECT_EQ(c.as_unsigned.has_value() || c.as_signed.has_value(), tree->is_number_integer()) << c.number;
  }
}

}  // namespace
