// Semantic versions: what reads as one, and their order of precedence.

#include "core/text/semver.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using core::text::compare_precedence;
using core::text::SemVer;

TEST(SemVer, ReadsOnlyTheExactForm) {
  // Edges of the accepted form: 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit
  // number, and 0A may start with a zero because its letter makes the identifier non-numeric.
  const std::vector<std::string> good = {"0.0.0", "1.0.17", "10.20.30", "1.1.2-prerelease+meta", "1.0.0-alpha.1",
                                         "1.0.0-0A.is.legal", "1.0.0+0.build.1-rc.10000aaa-kk-0.1",
                                         "18446744073709551615.0.0", "1.0.0-x-y-z.--"};
  // 18446744073709551616 is one past that limit and has to be refused, not wrapped to 0; the
  // suffix 01 fails because it is all digits with a leading zero.
  const std::vector<std::string> bad = {"",        "1",        "1.2",       "1.2.3.4",   "v1.2.3",  " 1.2.3",
                                        "1.2.3 ",  "01.2.3",   "1.02.3",    "1.2.03",    "1.2.3-",  "1.2.3+",
                                        "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", "-1.2.3", "1.2.-3",
                                        "18446744073709551616.0.0", "1.2.3-beta+"};
  for (const auto& text : good) {
    const auto version = SemVer::parse(text);
    // Fatal on a refusal, since the next line dereferences version.
    ASSERT_TRUE(version.has_value()) << text;
    EXPECT_EQ(version->to_string(), text);
  }
  for (const auto& text : bad) EXPECT_FALSE(SemVer::parse(text).has_value()) << text;
}

TEST(SemVer, PrecedenceFollowsSemanticVersioning) {
  // Ascending: the ordering example of Semantic Versioning 2.0.0, and a few more.
  const std::vector<std::string> ascending = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                              "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                              "1.0.17",       "1.1.0",         "2.0.0-0",          "2.0.0"};
  // Pairs run in both directions and against themselves, so positions give the expected order:
  // beta.2 at 4 against beta.11 at 5 must be less, which comparing as text would reverse.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const auto order = compare_precedence(*SemVer::parse(ascending[i]), *SemVer::parse(ascending[j]));
      EXPECT_EQ(order, i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata takes no part in precedence.
  EXPECT_EQ(compare_precedence(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b")), std::strong_ordering::equal);
}

}  // namespace
