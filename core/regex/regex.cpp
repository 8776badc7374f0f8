/*
 * Compiles patterns and searches or rewrites UTF-8 text with PCRE2. The compiled code sits in a
 * shared const holder that searches only read, while each call makes match data of its own.
 * replace_all copies the text between matches and hands each match to a callback as a RegexMatch,
 * whose groups are views cut from the subject by offset pairs.
 */
#include "core/regex/regex.hpp"

// Has to precede the include: it makes the unsuffixed pcre2 names stand for the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace core {

struct Regex::Code {
  explicit Code(pcre2_code* c) : code(c) {}
  ~Code() { pcre2_code_free(code); }
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;
  pcre2_code* code;
};

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

PCRE2_SPTR as_sptr(std::string_view text) { return reinterpret_cast<PCRE2_SPTR>(text.data()); }

// Bytes of the UTF-8 sequence that starts with `lead` (1 for a byte that cannot start one).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// PCRE2 error codes are negative and ERR1 is the highest of this range, so it is the upper bound.
bool is_utf_error(int rc) { return rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21; }

}  // namespace

std::string_view RegexMatch::group(std::size_t index) const {
  if (index >= pairs_) return {};
  const std::size_t begin = offsets_[2 * index];
  const std::size_t end = offsets_[2 * index + 1];
  // A group that took no part in the match is unset and yields the same empty view as one that
  // matched nothing.
  if (begin == PCRE2_UNSET || end == PCRE2_UNSET || end < begin) return {};
  return subject_.substr(begin, end - begin);
}

std::string_view RegexMatch::group(std::string_view name) const {
  // The lookup needs a NUL-terminated name, which a view does not promise; an unknown name gives a
  // negative number.
  const std::string terminated(name);
  const int number = pcre2_substring_number_from_name(static_cast<const pcre2_code*>(code_),
                                                      reinterpret_cast<PCRE2_SPTR>(terminated.c_str()));
  if (number < 0) return {};
  return group(static_cast<std::size_t>(number));
}

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, RegexOptions options) {
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  // Without this flag `$` also matches before a newline that ends the subject.
  if (options.dollar_end_only) flags |= PCRE2_DOLLAR_ENDONLY;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(as_sptr(pattern), pattern.size(), flags, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return std::unexpected(std::string(reinterpret_cast<const char*>(message)) + " at offset " +
                           std::to_string(offset));
  }
  return Regex(std::make_shared<const Code>(code));
}

Regex Regex::constant(std::string_view pattern, RegexOptions options) {
  auto compiled = compile(pattern, options);
  if (!compiled) {
    std::fprintf(stderr, "pattern does not compile (%s): %.*s\n", compiled.error().c_str(),
                 static_cast<int>(pattern.size()), pattern.data());
    std::abort();
  }
  return std::move(*compiled);
}

bool Regex::matches(std::string_view subject) const {
  MatchData data(pcre2_match_data_create_from_pattern(code_->code, nullptr));
  if (!data) return false;
  // Invalid UTF-8 makes pcre2_match return an error code (< 0): no match.
  return pcre2_match(code_->code, as_sptr(subject), subject.size(), 0, 0, data.get(), nullptr) >= 0;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const RegexMatch&)>& replacement) const {
  MatchData data(pcre2_match_data_create_from_pattern(code_->code, nullptr));
  if (!data) return std::string(subject);
  std::string out;
  std::size_t start = 0;      // where the next search begins
  std::size_t copied = 0;     // the subject up to here is in `out`
  std::uint32_t options = 0;  // the subject is checked once, on the first search
  // The `<=` lets an empty match at the very end be found. Replacing `x*` by `-` in "axb" gives
  // "-a--b-": empty at 0, `a` kept, `x` replaced, empty at 2, `b` kept, empty at 3.
  while (start <= subject.size()) {
    const int rc = pcre2_match(code_->code, as_sptr(subject), subject.size(), start, options, data.get(), nullptr);
    if (rc < 0) {
      if (is_utf_error(rc)) return std::string(subject);
      break;  // no further match (or a matching limit): the rest stays as it is
    }
    // Skipping the check requires `start` to lie on a character boundary: it is either the end of
    // a match or just past a whole character.
    options = PCRE2_NO_UTF_CHECK;
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data.get());
    const std::size_t pairs = pcre2_get_ovector_count(data.get());
    const std::size_t begin = offsets[0];
    const std::size_t end = offsets[1];
    out.append(subject.substr(copied, begin - copied));
    // The match borrows the offsets, which the next search overwrites, so the callback must not
    // keep the RegexMatch.
    out += replacement(RegexMatch(code_->code, subject, offsets, pairs));
    copied = end;
    if (end > begin) {
      start = end;
      continue;
    }
    // An empty match: the next search starts after the following character, which is kept.
    if (end >= subject.size()) break;
    const std::size_t next = std::min(subject.size(), end + sequence_length(static_cast<unsigned char>(subject[end])));
    out.append(subject.substr(end, next - end));
    copied = next;
    start = next;
  }
  out.append(subject.substr(copied));
  return out;
}

// The replacement goes in literally; `$1` has no special meaning here.
std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  return replace_all(subject, [replacement](const RegexMatch&) { return std::string(replacement); });
}

std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A backslash before a letter or digit could form an escape such as `\d`, so those stay bare,
    // as do bytes from 0x80 up, which keeps UTF-8 sequences whole. "a.b_1" becomes "a\.b\_1".
    const bool ascii_alnum = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
    if (byte < 0x80 && !ascii_alnum) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace core
