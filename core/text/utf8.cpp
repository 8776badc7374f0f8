#include "core/text/utf8.hpp"

#include <cstdint>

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

}  // namespace core::text
