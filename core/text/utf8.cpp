#include "core/text/utf8.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace core::text {
namespace {

// What starts at text[i]: the length of the well-formed sequence there, or, when it is ill-formed, the length of
// its maximal ill-formed subpart (at least 1).
struct Scan {
  std::size_t length;
  bool well_formed;
};

Scan scan(std::string_view text, std::size_t i) {
  const auto lead = static_cast<std::uint8_t>(text[i]);
  if (lead < 0x80) return {1, true};
  // Number of continuation bytes and the range allowed for the first of them (the later ones are always 80..BF);
  // the narrowed ranges are what exclude overlong forms, surrogates and code points above U+10FFFF.
  std::size_t trailing = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead == 0xE0) {
    trailing = 2;
    low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    trailing = 2;
  } else if (lead == 0xED) {
    trailing = 2;
    high = 0x9F;
  } else if (lead == 0xF0) {
    trailing = 3;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    trailing = 3;
  } else if (lead == 0xF4) {
    trailing = 3;
    high = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < trailing; ++k, ++j) {
    if (j >= text.size()) return {j - i, false};
    const auto b = static_cast<std::uint8_t>(text[j]);
    if (b < (k == 0 ? low : 0x80) || b > (k == 0 ? high : 0xBF)) return {j - i, false};
  }
  return {j - i, true};
}

}  // namespace

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  if (i >= text.size()) return std::nullopt;
  const Scan s = scan(text, i);
  if (!s.well_formed) return std::nullopt;
  const auto lead = static_cast<std::uint8_t>(text[i]);
  static constexpr std::uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = lead & kLeadMask[s.length];
  for (std::size_t k = 1; k < s.length; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
  i += s.length;
  return cp;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Scan s = scan(text, i);
    if (!s.well_formed) return i;
    i += s.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text).has_value(); }

std::string to_utf8_lossy(std::string_view bytes, Replacement rule) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Scan s = scan(bytes, i);
    if (s.well_formed) {
      out.append(bytes.substr(i, s.length));
      i += s.length;
    } else {
      out += kReplacementCharacter;
      i += rule == Replacement::per_sequence ? s.length : 1;
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();  // the first byte of text that is not white space
  std::size_t end = 0;              // just after the last one
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const auto c = next_code_point(text, i);
    if (!c) ++i;  // a bad byte is kept as text
    if (c && is_white_space(*c)) continue;
    begin = std::min(begin, at);
    end = i;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// The C library's Unicode character tables (the C.UTF-8 locale, built into the C library), whatever the
// process's own locale is.
locale_t unicode_locale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

char32_t simple_lower(char32_t c, locale_t locale) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (locale == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale));
}

bool is_cased(char32_t c, locale_t locale) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (locale == static_cast<locale_t>(nullptr)) return false;
  const auto w = static_cast<wint_t>(c);
  return ::iswupper_l(w, locale) != 0 || ::iswlower_l(w, locale) != 0 || ::towlower_l(w, locale) != w ||
         ::towupper_l(w, locale) != w;
}

// Marks and the few punctuation characters that may stand inside a word without breaking it.
bool is_case_ignorable(char32_t c) {
  return c == 0x27 || c == 0x2E || c == 0x3A || c == 0x5E || c == 0x60 || c == 0xA8 || c == 0xAD || c == 0xAF ||
         c == 0xB4 || c == 0xB7 || c == 0xB8 || c == 0x2019 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE20 && c <= 0xFE2F);
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  const locale_t locale = unicode_locale();
  // Decode once, keeping ill-formed bytes as they are (marked by a code point above U+10FFFF).
  struct Unit {
    char32_t c;
    std::string_view raw;
  };
  std::vector<Unit> units;
  units.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    if (const auto c = next_code_point(text, i)) {
      units.push_back({*c, text.substr(start, i - start)});
    } else {
      units.push_back({0x110000, text.substr(start, 1)});
      ++i;
    }
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < units.size(); ++k) {
    const char32_t c = units[k].c;
    if (c > 0x10FFFF) {
      out += units[k].raw;
    } else if (c == 0x130) {
      out += "i\xCC\x87";
    } else if (c == 0x3A3) {
      // Final sigma: a cased letter before it and none after it, marks and word-inner punctuation skipped.
      bool before = false;
      for (std::size_t j = k; j-- > 0;) {
        if (is_case_ignorable(units[j].c)) continue;
        before = is_cased(units[j].c, locale);
        break;
      }
      bool after = false;
      for (std::size_t j = k + 1; j < units.size(); ++j) {
        if (is_case_ignorable(units[j].c)) continue;
        after = is_cased(units[j].c, locale);
        break;
      }
      append_utf8(out, before && !after ? char32_t{0x3C2} : char32_t{0x3C3});
    } else {
      append_utf8(out, simple_lower(c, locale));
    }
  }
  return out;
}

}  // namespace core::text
