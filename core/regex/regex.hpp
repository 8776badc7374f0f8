#pragma once
// Regular expressions in Unicode mode (PCRE2 with UTF and UCP): subjects are UTF-8, "\d", "\w", "\s" and "\b"
// follow the Unicode properties, "(?i)" folds case the Unicode way, and "(?P<name>...)" names a group.
// Alternatives are tried left to right (the first that matches wins).
//
//     static const core::Regex digits = core::Regex::constant("^\\d+$");
//     digits.matches("٣٤");                                          // true: Arabic-Indic digits are digits
//     core::Regex::constant("(?P<w>\\w+)!").replace_all("hi! yo!", [](const core::RegexMatch& m) {
//       return std::string(m.group("w"));                               // "hi yo"
//     });
//
// A compiled pattern is read-only: one Regex may be used from several threads at once.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace core {

struct RegexOptions {
  // "$" matches only at the very end of the subject, not before a final line feed.
  bool dollar_end_only = false;
};

// One match inside a replace_all walk: the whole match and its groups, as views into the subject.
class RegexMatch {
 public:
  // The text of group `index` (0: the whole match); empty when the group did not take part.
  std::string_view group(std::size_t index) const;
  // The text of the named group; empty when there is no such group or it did not take part.
  std::string_view group(std::string_view name) const;

 private:
  friend class Regex;
  RegexMatch(const void* code, std::string_view subject, const std::size_t* offsets, std::size_t pairs)
      : code_(code), subject_(subject), offsets_(offsets), pairs_(pairs) {}
  const void* code_;
  std::string_view subject_;
  const std::size_t* offsets_;
  std::size_t pairs_;
};

class Regex {
 public:
  // The compiler's message (with the offset in the pattern) when `pattern` does not compile.
  static std::expected<Regex, std::string> compile(std::string_view pattern, RegexOptions options = {});
  // A pattern written in the program: one that does not compile is a programming error and ends the process.
  static Regex constant(std::string_view pattern, RegexOptions options = {});

  // Whether the pattern matches somewhere in `subject`. A subject that is not valid UTF-8 never matches.
  bool matches(std::string_view subject) const;

  // `subject` with every non-overlapping match, found from the left, replaced by `replacement(match)`. The
  // replacement is inserted as it is (not scanned again). A subject that is not valid UTF-8 comes back unchanged.
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(const RegexMatch&)>& replacement) const;
  // The same with a fixed replacement text.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

// `text` written so that a pattern matches it literally: every ASCII character other than a letter or a digit is
// preceded by a backslash; letters, digits and every non-ASCII character stay as they are. (Character by
// character, so no text can end the quoting early.)
std::string regex_escape(std::string_view text);

}  // namespace core
