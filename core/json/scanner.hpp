// Reading JSON text token by token, without building values.
//
// For documents of a known shape that are large enough for a tree to cost: the reader of such a document
// walks it with a Scanner, keeps what it needs (often as views into the text) and skips the rest. The Scanner
// accepts the texts `parse` accepts: the JSON grammar, with strings checked for well-formed UTF-8 and valid
// escapes (surrogate pairs included), white space (space, tab, line feed, carriage return) between tokens, a
// byte-order mark before the value, numbers refused when their value overflows a double, and containers nested
// at most `max_depth` deep. One difference: the library's reader takes a NUL byte for the end of the text and
// ignores whatever follows it; for the Scanner it is a byte like any other, which only white space may
// follow.
//
//     core::json::Scanner in(text);
//     if (!in.take('{')) return fail();
//     std::string_view key;
//     std::string scratch;
//     while (in.string(key, scratch) && in.take(':')) { ... in.skip_value(1) ... }
//
// Every reading member returns false on a syntax error and then leaves the position unspecified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace core::json {

class Scanner {
 public:
  explicit Scanner(std::string_view text, int max_depth = kDefaultMaxDepth);

  // The next significant character (white space skipped, not consumed); '\0' at the end of the text.
  char peek() {
    skip_white_space();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  // Consumes `c` when it is the next significant character.
  bool take(char c) {
    skip_white_space();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // A string. Without escapes `out` views the text itself; with escapes the decoded text is written to
  // `scratch` and `out` views `scratch`. `escaped`, when given, tells which.
  bool string(std::string_view& out, std::string& scratch, bool* escaped = nullptr);
  // A number, as written in the text.
  bool number(std::string_view& out);
  // One value of any kind, checked and passed over. `depth` is the number of containers open around it.
  bool skip_value(int depth);
  // True when only white space is left.
  bool at_end() {
    skip_white_space();
    return pos_ == text_.size();
  }

  // The position in the text, and a move to another one (a reader that recognises a layout of its own reads
  // it from the text directly, then goes on from there).
  std::size_t offset() const { return pos_; }
  void seek(std::size_t offset) { pos_ = offset; }

 private:
  void skip_white_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  bool literal(std::string_view word);
  bool hex4(std::uint32_t& value);

  std::string_view text_;
  std::size_t pos_ = 0;
  int max_depth_;
};

// Where the run of string content that starts at `pos` and holds only bytes a string may hold as they are
// (no quotation mark, backslash, control character or byte of a multi-byte sequence) ends: at the first other
// byte, or at the end of the text. A reader of its own layout finds a plain string's end with it.
std::size_t plain_run_end(std::string_view text, std::size_t pos);

// The value of a number token as the library types it: a token without fraction or exponent is an integer
// when it fits 64 bits (unsigned without '-', signed with one); anything else is a floating-point number.
// `unsigned_integer`: an integer that is not negative ("-0" is 0). `signed_integer`: an integer within the
// signed 64-bit range. Both are none for floating-point numbers.
std::optional<std::uint64_t> unsigned_integer(std::string_view number);
std::optional<std::int64_t> signed_integer(std::string_view number);

}  // namespace core::json
