#pragma once
// GoogleTest matchers for std::expected results, so that a check of a failure names the failure it expects and
// cannot pass on another one:
//
//     ASSERT_THAT(prepared, testsupport::Succeeded());                    // else shows the error
//     EXPECT_THAT(entry, testsupport::FailsWith(LauncherError::Archive));   // the error's kind
//     EXPECT_THAT(hash, testsupport::FailsWith(std::errc::is_a_directory)); // an error_code against an errc
//     EXPECT_THAT(reply, testsupport::FailsWith(&CommandError::code, "SESSION_REQUIRED"));  // a projection
//     EXPECT_THAT(parsed, testsupport::FailsWith(&ParseError::message, HasSubstr("recursion")));
//
// FailsWith(kind) compares `kind` with the error itself when the two compare (an enum error, an error_code
// against an errc, a text), else with the error's `kind()`, else with its `kind` member, else with its `code`
// member. FailsWith(projection, expected) applies the projection (a member pointer or any callable) to the error
// and matches the result against `expected`, a value or a matcher.
//
// A failed check shows the error as text: its display(), to_string(), to_string(error) found beside its type,
// message(), `message` member, the message of its `code` member, or its stream output, whichever comes first.
// The project's error types, and results carrying them, get a PrintTo below, so EXPECT_EQ and the "Actual:"
// line show them as text too.

#include <concepts>
#include <expected>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <gmock/gmock.h>

namespace testsupport {

namespace detail {

template <class T>
concept TextLike = std::convertible_to<T, std::string_view>;

template <class E>
concept Streamable = requires(std::ostream& out, const E& e) { out << e; };

}  // namespace detail

// The error as text, for failure messages.
template <class E>
std::string describe_error(const E& error) {
  if constexpr (requires { { error.display() } -> detail::TextLike; }) {
    return std::string(error.display());
  } else if constexpr (requires { { error.to_string() } -> detail::TextLike; }) {
    return std::string(error.to_string());
  } else if constexpr (requires { { to_string(error) } -> detail::TextLike; }) {
    return std::string(to_string(error));
  } else if constexpr (requires { { error.message() } -> detail::TextLike; }) {
    return std::string(error.message());
  } else if constexpr (requires { { error.message } -> detail::TextLike; }) {
    return std::string(error.message);
  } else if constexpr (requires { { error.code.message() } -> detail::TextLike; }) {
    return std::string(error.code.message());
  } else if constexpr (detail::Streamable<E> && !detail::TextLike<E>) {
    std::ostringstream out;
    out << error;
    return out.str();
  } else if constexpr (requires { { make_error_code(error) } -> std::same_as<std::error_code>; }) {
    return make_error_code(error).message();  // std::errc and the like
  } else if constexpr (std::is_enum_v<E>) {
    return "enumerator " + std::to_string(+std::to_underlying(error));
  } else {
    return ::testing::PrintToString(error);
  }
}

// A result as text: "value <value>" or "error <the error as text>".
template <class T, class E>
void print_result(const std::expected<T, E>& result, std::ostream* out) {
  if (!result.has_value()) {
    *out << "error " << describe_error(result.error());
  } else if constexpr (std::is_void_v<T>) {
    *out << "value";
  } else {
    *out << "value " << ::testing::PrintToString(*result);
  }
}

namespace detail {

template <class E, class... Types>
concept OneOf = (std::same_as<E, Types> || ...);

// What FailsWith(kind) compares `kind` with; see the banner.
template <class E, class K>
decltype(auto) kind_of(const E& error) {
  if constexpr (requires(const K& kind) { { error == kind } -> std::convertible_to<bool>; }) {
    return (error);
  } else if constexpr (requires { error.kind(); }) {
    return error.kind();
  } else if constexpr (requires { error.kind; }) {
    return (error.kind);
  } else if constexpr (requires { error.code; }) {
    return (error.code);
  } else {
    static_assert(sizeof(E) == 0, "FailsWith(kind): the error has no kind; pass a projection");
  }
}

class SucceededMatcher {
 public:
  template <class T, class E>
  bool MatchAndExplain(const std::expected<T, E>& result, ::testing::MatchResultListener* listener) const {
    if (result.has_value()) return true;
    *listener << "which failed with: " << describe_error(result.error());
    return false;
  }
  void DescribeTo(std::ostream* out) const { *out << "succeeded"; }
  void DescribeNegationTo(std::ostream* out) const { *out << "failed"; }
};

template <class K>
class FailsWithKindMatcher {
 public:
  explicit FailsWithKindMatcher(K kind) : kind_(std::move(kind)) {}

  template <class T, class E>
  bool MatchAndExplain(const std::expected<T, E>& result, ::testing::MatchResultListener* listener) const {
    if (result.has_value()) {
      *listener << "which succeeded";
      return false;
    }
    const auto& kind = kind_of<E, K>(result.error());
    const bool same = kind == kind_;
    if (!same && !std::is_same_v<std::remove_cvref_t<decltype(kind)>, E>) {
      *listener << "whose kind is " << describe_error(kind) << ", ";
    } else {
      *listener << "which ";
    }
    *listener << "failed with: " << describe_error(result.error());
    return same;
  }
  void DescribeTo(std::ostream* out) const { *out << "failed with kind " << describe_error(kind_); }
  void DescribeNegationTo(std::ostream* out) const {
    *out << "succeeded, or failed with a kind other than " << describe_error(kind_);
  }

 private:
  K kind_;
};

template <class Projection, class Expected>
class FailsWithProjectionMatcher {
 public:
  FailsWithProjectionMatcher(Projection projection, Expected expected)
      : projection_(std::move(projection)), expected_(std::move(expected)) {}

  template <class T, class E>
  bool MatchAndExplain(const std::expected<T, E>& result, ::testing::MatchResultListener* listener) const {
    if (result.has_value()) {
      *listener << "which succeeded";
      return false;
    }
    using Projected = std::remove_cvref_t<std::invoke_result_t<const Projection&, const E&>>;
    const Projected projected = std::invoke(projection_, result.error());
    const auto matcher = ::testing::MatcherCast<const Projected&>(expected_);
    const bool matched = matcher.Matches(projected);
    *listener << "whose projection " << ::testing::PrintToString(projected)
              << (matched ? " " : " does not ") << "match " << ::testing::DescribeMatcher<const Projected&>(matcher)
              << ", failed with: " << describe_error(result.error());
    return matched;
  }
  void DescribeTo(std::ostream* out) const { *out << "failed with an error whose projection matches"; }
  void DescribeNegationTo(std::ostream* out) const {
    *out << "succeeded, or failed with an error whose projection does not match";
  }

 private:
  Projection projection_;
  Expected expected_;
};

}  // namespace detail

// The result holds a value.
inline ::testing::PolymorphicMatcher<detail::SucceededMatcher> Succeeded() {
  return ::testing::MakePolymorphicMatcher(detail::SucceededMatcher{});
}

// The result holds an error of this kind (see the banner for what "kind" is).
template <class K>
::testing::PolymorphicMatcher<detail::FailsWithKindMatcher<std::decay_t<K>>> FailsWith(K&& kind) {
  return ::testing::MakePolymorphicMatcher(detail::FailsWithKindMatcher<std::decay_t<K>>(std::forward<K>(kind)));
}

// The result holds an error whose projection matches `expected` (a value or a matcher).
template <class Projection, class Expected>
::testing::PolymorphicMatcher<detail::FailsWithProjectionMatcher<std::decay_t<Projection>, std::decay_t<Expected>>>
FailsWith(Projection&& projection, Expected&& expected) {
  return ::testing::MakePolymorphicMatcher(
      detail::FailsWithProjectionMatcher<std::decay_t<Projection>, std::decay_t<Expected>>(
          std::forward<Projection>(projection), std::forward<Expected>(expected)));
}

}  // namespace testsupport

// Printers for the project's error types, and for results carrying them, so that GoogleTest shows them as
// text rather than as bytes. GoogleTest finds a PrintTo beside the printed type's own namespace, so the macro
// declares both printers in the namespace where it is used, for the listed types only. They are templates over
// forward declarations: a test that never uses one of these types never instantiates its printer, and this
// header includes none of their modules. (A requires clause rather than a constrained parameter, so that they
// win over GoogleTest's own catch-all PrintTo.) A new error type gets a line here.
#define TESTSUPPORT_ERROR_PRINTERS(...)                                           \
  template <class E>                                                              \
    requires ::testsupport::detail::OneOf<E, __VA_ARGS__>                         \
  void PrintTo(const E& error, std::ostream* out) {                               \
    *out << ::testsupport::describe_error(error);                                 \
  }                                                                               \
  template <class T, class E>                                                     \
    requires ::testsupport::detail::OneOf<E, __VA_ARGS__>                         \
  void PrintTo(const std::expected<T, E>& result, std::ostream* out) {            \
    ::testsupport::print_result(result, out);                                     \
  }

namespace core::archive {
struct Error;
TESTSUPPORT_ERROR_PRINTERS(Error)
}  // namespace core::archive

namespace core::fs {
enum class JoinError;
TESTSUPPORT_ERROR_PRINTERS(JoinError)
}  // namespace core::fs

namespace core::http {
struct Error;
enum class ErrorKind;
TESTSUPPORT_ERROR_PRINTERS(Error, ErrorKind)
}  // namespace core::http

namespace core::json {
struct ParseError;
TESTSUPPORT_ERROR_PRINTERS(ParseError)
}  // namespace core::json

namespace platform {
struct ReplaceError;
enum class ProtectError;
TESTSUPPORT_ERROR_PRINTERS(ReplaceError, ProtectError)
}  // namespace platform

namespace mcl {
class LauncherError;
TESTSUPPORT_ERROR_PRINTERS(LauncherError)
}  // namespace mcl

namespace platform::shell {
struct WindowError;
enum class WindowErrorKind;
TESTSUPPORT_ERROR_PRINTERS(WindowError, WindowErrorKind)
}  // namespace platform::shell

namespace app {
struct CommandError;
struct TrayError;
TESTSUPPORT_ERROR_PRINTERS(CommandError, TrayError)
}  // namespace app

namespace app::game {
struct InstanceFolderError;
struct LaunchTokenError;
struct MemoryError;
TESTSUPPORT_ERROR_PRINTERS(InstanceFolderError, LaunchTokenError, MemoryError)
}  // namespace app::game

namespace app::backend {
struct BackendError;
TESTSUPPORT_ERROR_PRINTERS(BackendError)
}  // namespace app::backend

namespace app::context {
struct PatternError;
struct ReferenceError;
TESTSUPPORT_ERROR_PRINTERS(PatternError, ReferenceError)
}  // namespace app::context

namespace app::upkeep {
struct PackError;
TESTSUPPORT_ERROR_PRINTERS(PackError)
}  // namespace app::upkeep

namespace app::update {
struct UpdateError;
TESTSUPPORT_ERROR_PRINTERS(UpdateError)
}  // namespace app::update

namespace app::discord {
struct IpcError;
struct LinkError;
TESTSUPPORT_ERROR_PRINTERS(IpcError, LinkError)
}  // namespace app::discord
