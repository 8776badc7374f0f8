// Regular expressions in Unicode mode: matching, replacing every match with its groups, literal quoting.

#include "core/regex/regex.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Regex, ClassesBoundariesAndCaseAreUnicode) {
  EXPECT_TRUE(core::Regex::constant("^\\d+$").matches("\xD9\xA3\xD9\xA4"));  // Arabic-Indic digits
  EXPECT_TRUE(core::Regex::constant("(?i)^andré$").matches("ANDRÉ"));
  EXPECT_TRUE(core::Regex::constant("\\bé\\b").matches("à é ù"));
  EXPECT_FALSE(core::Regex::constant("\\bé\\b").matches("aéb"));
  EXPECT_TRUE(core::Regex::constant("a\\sb").matches("a\xC2\xA0" "b"));  // no-break space
  // "$" at the very end only, when asked.
  EXPECT_TRUE(core::Regex::constant("^x$").matches("x\n"));
  EXPECT_FALSE(core::Regex::constant("^x$", {.dollar_end_only = true}).matches("x\n"));
  // Invalid UTF-8 never matches.
  EXPECT_FALSE(core::Regex::constant("x").matches("x\xff"));
  EXPECT_FALSE(core::Regex::compile("(unclosed").has_value());
}

TEST(Regex, ReplaceAllWalksEveryMatchFromTheLeft) {
  const core::Regex word = core::Regex::constant("(?P<w>[a-z]+)(?P<bang>!)?");
  EXPECT_EQ(word.replace_all("hi! yo ok!", [](const core::RegexMatch& m) {
    return "<" + std::string(m.group("w")) + "|" + std::string(m.group("bang")) + "|" + std::string(m.group(0)) + ">";
  }), "<hi|!|hi!> <yo||yo> <ok|!|ok!>");
  EXPECT_EQ(word.replace_all("ab cd", "_"), "_ _");
  EXPECT_EQ(word.replace_all("", "_"), "");
  // Matches do not overlap; replacements are not scanned again.
  EXPECT_EQ(core::Regex::constant("aa").replace_all("aaaaa", "a"), "aaa");
  // Empty matches move on by one whole character.
  EXPECT_EQ(core::Regex::constant("x*").replace_all("aéb", "-"), "-a-é-b-");
  // A subject that is not UTF-8 comes back as it was.
  EXPECT_EQ(word.replace_all("ab\xff", "_"), "ab\xff");
}

TEST(Regex, EscapedTextMatchesLiterally) {
  for (const std::string text : {"a.b+c", "(x)[y]{z}", "^$|?*\\", "andré ü", "\\E\\Q", "back\\slash"}) {
    const auto pattern = core::Regex::compile("^" + core::regex_escape(text) + "$", {.dollar_end_only = true});
    ASSERT_TRUE(pattern.has_value()) << text;
    EXPECT_TRUE(pattern->matches(text)) << text;
    EXPECT_FALSE(pattern->matches(text + "x")) << text;
  }
  EXPECT_FALSE(core::Regex::constant("^" + core::regex_escape("a.b") + "$").matches("axb"));
}

}  // namespace
