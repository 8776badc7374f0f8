#pragma once
// UTF-8 checks and decoding.
//
// A sequence is well-formed when it is the shortest encoding of a code point in U+0000..U+10FFFF that is not a
// surrogate (U+D800..U+DFFF). Overlong forms, surrogates, code points above U+10FFFF, stray continuation bytes,
// the lead bytes C0, C1, F5..FF and sequences cut short are all ill-formed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core::text {

// U+FFFD REPLACEMENT CHARACTER, UTF-8 encoded.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Decodes the well-formed sequence that starts at `text[i]` and moves `i` past it. Returns nullopt and leaves `i`
// where it was when the bytes there are ill-formed or `i` is at or past the end.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i);

// Offset of the first byte that does not start a well-formed sequence; nullopt when the whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// True when the whole text is well-formed UTF-8 (an empty text is).
bool is_valid_utf8(std::string_view text);

// How to_utf8_lossy replaces what is ill-formed.
enum class Replacement {
  // One U+FFFD per maximal ill-formed subpart: the longest prefix of a sequence that could still have become
  // well-formed counts as one bad sequence, and the byte that broke it starts the next one. A byte that can begin
  // no sequence is a subpart of its own ("\xE2\x82(" -> U+FFFD "(", "\xED\xA0\x80" -> three U+FFFD).
  per_sequence,
  // One U+FFFD for every byte that does not belong to a well-formed sequence ("\xE2\x82(" -> two U+FFFD and "(").
  per_byte,
};

// The text with every well-formed sequence kept as it is and what is ill-formed replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes, Replacement rule = Replacement::per_sequence);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Unicode general category Cc: U+0000-U+001F and U+007F-U+009F.
constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// `text` without the white space (Unicode White_Space) at its start and end. Bytes that are not well-formed UTF-8
// count as text, not as white space.
std::string_view trim_white_space(std::string_view text);

// Appends the UTF-8 form of `c` (a code point that is not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// The text in Unicode lower case, with the full mappings: U+0130 becomes "i" followed by U+0307, and a capital
// sigma that ends a word becomes the final sigma. Bytes that are not well-formed UTF-8 are kept as they are.
std::string to_lower_unicode(std::string_view text);

}  // namespace core::text
