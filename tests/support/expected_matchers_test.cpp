// The shared matchers for std::expected: they tell the expected failure from any other, and show the error.

#include "tests/support/expected_matchers.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs/fs.hpp"

namespace testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The shapes of error the project has: a kind() with a display text, a `kind` member with a message, a `code`
// text as a page reply carries, and plain error codes.
struct Displayed {
  enum class Kind { Io, Http };
  Kind k;
  Kind kind() const { return k; }
  std::string display() const { return k == Kind::Io ? "io error: disk full" : "http error: HTTP 404"; }
};
struct Fielded {
  enum class Kind { Io, Format } kind;
  std::string message;
};
struct Coded {
  // A view, not a copy: the text must outlive the error. The tests pass string literals, which
  // last as long as the program.
  std::string_view code;
  std::string message;
};

// Deduces the error type from its argument and fixes the value type at int, so a test writes only
// the error it wants to see matched.
template <class E>
std::expected<int, E> failure(E error) {
  return std::unexpected(std::move(error));
}

using Number = std::expected<int, Fielded>;
using Shown = std::expected<int, Displayed>;

// Returns what the matcher writes to its listener and drops the verdict. A test can so check the
// text of a failed EXPECT_THAT without failing itself.
template <class M, class V>
std::string explain(const M& matcher, const V& value) {
  ::testing::StringMatchResultListener listener;
  ::testing::ExplainMatchResult(matcher, value, &listener);
  return listener.str();
}

// Each shape of error is tried with a hit and a miss, because a matcher that accepted everything
// would pass the hits alone.
TEST(ExpectedMatchers, FailsWithAcceptsOnlyTheNamedKind) {
  const auto io = failure(Displayed{Displayed::Kind::Io});
  EXPECT_THAT(io, FailsWith(Displayed::Kind::Io));
  EXPECT_THAT(io, Not(FailsWith(Displayed::Kind::Http)));
  // The matcher has to notice the value first: reading error() of an expected that holds a value
  // is undefined.
  EXPECT_THAT(Shown(7), Not(FailsWith(Displayed::Kind::Io))) << "a success is no failure";

  EXPECT_THAT(failure(Fielded{Fielded::Kind::Format, "bad header"}), FailsWith(Fielded::Kind::Format));
  EXPECT_THAT(failure(Fielded{Fielded::Kind::Format, "bad header"}), Not(FailsWith(Fielded::Kind::Io)));

  EXPECT_THAT(failure(Coded{"SESSION_REQUIRED", "sign in"}), FailsWith("SESSION_REQUIRED"));
  // "SESSION" is a prefix of the code, so this catches a comparison by prefix or substring.
  EXPECT_THAT(failure(Coded{"SESSION_REQUIRED", "sign in"}), Not(FailsWith("SESSION")));

  // The expected holds a std::error_code while the matcher is given a std::errc, so this
  // comparison crosses two types.
  const auto missing = failure(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_THAT(missing, FailsWith(std::errc::no_such_file_or_directory));
  EXPECT_THAT(missing, Not(FailsWith(std::errc::is_a_directory)));

  EXPECT_THAT(failure(core::fs::JoinError::Absolute), FailsWith(core::fs::JoinError::Absolute));
  EXPECT_THAT(failure(core::fs::JoinError::Absolute), Not(FailsWith(core::fs::JoinError::NulByte)));
}

TEST(ExpectedMatchers, FailsWithAProjectionTakesAValueOrAMatcher) {
  const auto bad = failure(Fielded{Fielded::Kind::Format, "bad header at byte 4"});
  EXPECT_THAT(bad, FailsWith(&Fielded::message, HasSubstr("bad header")));
  EXPECT_THAT(bad, Not(FailsWith(&Fielded::message, HasSubstr("truncated"))));
  // The projection may be any callable on the error, not just a member pointer. "bad header at
  // byte 4" has 20 characters.
  EXPECT_THAT(bad, FailsWith([](const Fielded& e) { return e.message.size(); }, 20U));
  EXPECT_THAT(failure(Coded{"SESSION_REQUIRED", "sign in"}), FailsWith(&Coded::message, "sign in"));
  EXPECT_THAT(Number(1), Not(FailsWith(&Fielded::message, HasSubstr(""))));
}

TEST(ExpectedMatchers, AFailedCheckShowsTheError) {
  const auto io = failure(Displayed{Displayed::Kind::Io});
  EXPECT_THAT(explain(Succeeded(), io), HasSubstr("io error: disk full"));
  EXPECT_THAT(explain(FailsWith(Displayed::Kind::Http), io), HasSubstr("io error: disk full"));
  EXPECT_THAT(explain(FailsWith(&Fielded::message, "x"), failure(Fielded{Fielded::Kind::Io, "no space left"})),
              HasSubstr("no space left"));
  // The wording of system messages differs between standard libraries, so the expected text is
  // asked for at run time.
  EXPECT_THAT(explain(Succeeded(), failure(std::make_error_code(std::errc::is_a_directory))),
              HasSubstr(std::make_error_code(std::errc::is_a_directory).message()));
  EXPECT_EQ(explain(Succeeded(), Shown(1)), "");

  // The project's errors without stream output print as text, in these matchers and in EXPECT_EQ alike.
  EXPECT_EQ(::testing::PrintToString(core::fs::JoinError::ParentComponent), "parent component");
  // The comparison is for equality, so the printed text is the code's message alone, without the
  // stage.
  const core::fs::ReplaceError replace{core::fs::ReplaceStage::Rename, std::make_error_code(std::errc::is_a_directory)};
  EXPECT_EQ(::testing::PrintToString(replace), std::make_error_code(std::errc::is_a_directory).message());
}

}  // namespace
}  // namespace testsupport
