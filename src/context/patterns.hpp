#pragma once
// The two kinds of pattern an access entry holds: glob patterns for window and web-view labels, and URL
// patterns for the pages of a remote origin. Both are compiled once, when the application context is built;
// a pattern that does not compile fails that build.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::context {

// Why a pattern does not compile; `message` names the fault and quotes the pattern.
struct PatternError {
  enum class Kind {
    Empty,           // an empty glob pattern
    TrailingEscape,  // a glob pattern ending in "\"
    ReversedRange,   // a glob set with a range from high to low ("[z-a]")
    UnclosedSet,     // a glob set without its "]"
    NotAnOrigin,     // a URL pattern without a literal scheme, host and port (a wildcard or nothing in one)
    Credentials,     // a URL pattern with a user or a password
    LiteralPath,     // a URL pattern with a path, query or fragment other than a wildcard
  };
  Kind kind = Kind::NotAnOrigin;
  std::string message;

  bool operator==(const PatternError&) const = default;
};

// A glob pattern over a label: "*" any run of characters, "?" one character, "[abc]", "[a-z]" and "[!a-z]" one
// character of (or not of) a set, "\" takes the next character literally; anything else stands for itself.
// Matching is byte for byte, letter case included.
class GlobPattern {
 public:
  // Fails on an empty pattern, a reversed range, an unclosed "[" or a "\" at the end.
  static std::expected<GlobPattern, PatternError> compile(std::string_view text);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Set } kind;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;  // Set: inclusive ranges
  };
  bool matches_from(std::size_t token, std::string_view rest) const;

  std::string text_;
  std::vector<Token> tokens_;
};

// A URL pattern of the one form the access rules use: a literal scheme and host, the scheme's default port or
// an explicit one, and any path, query and fragment:
//     "https://front.example/*", "http://127.0.0.1:8080/*", "https://front.example" (the same as "/*")
// The path may be left out or written "/" or "/*"; the query and the fragment may be left out or written "?*"
// and "#*". Any other form (a wildcard in the scheme, host or port, a literal path, credentials) does not compile.
class UrlPattern {
 public:
  static std::expected<UrlPattern, PatternError> compile(std::string_view text);

  // Whether the page at `url` (an absolute address, or an origin as the web engine writes it in an Origin
  // header) is accepted: same scheme, host and port, any path. Addresses that do not parse (an opaque origin
  // "null", about:, data:, blob: ...) are never accepted.
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::uint16_t port_ = 0;
};

}  // namespace app::context
