#include "core/json/scanner.hpp"

#include <locale.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/text/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace core::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a run of plain string content: the quotation mark, the backslash, control characters, and
// the first byte of every multi-byte sequence (checked on its own).
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 256; ++c) stops[static_cast<std::size_t>(c)] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
  return stops;
}();

// Digits of a magnitude as an unsigned 64-bit value; none when it does not fit.
std::optional<std::uint64_t> magnitude(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (!is_digit(c)) return std::nullopt;  // a fraction or an exponent: not an integer
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Whether a number the library reads as floating point has a finite value (an overflow is a syntax error).
bool finite_as_double(std::string_view number) {
  // The locale-independent conversion: a program running in a locale with a decimal comma reads "1.5" alike.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(number);
  const double value = c_locale ? ::strtod_l(copy.c_str(), nullptr, c_locale) : std::strtod(copy.c_str(), nullptr);
  return std::isfinite(value);
}

}  // namespace

std::size_t plain_run_end(std::string_view text, std::size_t pos) {
#if defined(__SSE2__)
  // Sixteen bytes at a time. As signed bytes, the control characters and the bytes from 0x80 on are the ones
  // below 0x20.
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (pos + 16 <= text.size()) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    const __m128i stops = _mm_or_si128(_mm_cmplt_epi8(bytes, below),
                                       _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    if (const int mask = _mm_movemask_epi8(stops); mask != 0) {
      return pos + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
    pos += 16;
  }
#else
  // Eight bytes at a time while no byte of the word can stop the run.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  while (pos + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    const std::uint64_t stops = (word & kHighs) |                           // 0x80 and above
                                ((word - kOnes * 0x20) & ~word & kHighs) |  // below 0x20
                                has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\'));
    if (stops != 0) break;
    pos += 8;
  }
#endif
  while (pos < text.size() && !kStringStops[static_cast<unsigned char>(text[pos])]) ++pos;
  return pos;
}

Scanner::Scanner(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {
  if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

bool Scanner::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool Scanner::hex4(std::uint32_t& value) {
  if (pos_ + 4 > text_.size()) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[pos_++];
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  return true;
}

bool Scanner::string(std::string_view& out, std::string& scratch, bool* escaped) {
  if (!take('"')) return false;
  const std::size_t start = pos_;
  bool decoding = false;           // from the first escape on, the text is built in `scratch`
  std::size_t plain_from = start;  // start of the run of plain bytes not yet copied to `scratch`
  while (pos_ < text_.size()) {
    pos_ = plain_run_end(text_, pos_);
    if (pos_ >= text_.size()) break;
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      if (decoding) {
        scratch.append(text_.substr(plain_from, pos_ - plain_from));
        out = scratch;
      } else {
        out = text_.substr(start, pos_ - start);
      }
      ++pos_;
      if (escaped) *escaped = decoding;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      if (!core::text::next_code_point(text_, pos_)) return false;
      continue;
    }
    if (!decoding) {
      scratch.clear();
      decoding = true;
    }
    scratch.append(text_.substr(plain_from, pos_ - plain_from));
    if (++pos_ >= text_.size()) return false;
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        scratch += '"';
        break;
      case '\\':
        scratch += '\\';
        break;
      case '/':
        scratch += '/';
        break;
      case 'b':
        scratch += '\b';
        break;
      case 'f':
        scratch += '\f';
        break;
      case 'n':
        scratch += '\n';
        break;
      case 'r':
        scratch += '\r';
        break;
      case 't':
        scratch += '\t';
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate without its high one
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        core::text::append_utf8(scratch, static_cast<char32_t>(cp));
        break;
      }
      default:
        return false;
    }
    plain_from = pos_;
  }
  return false;
}

bool Scanner::number(std::string_view& out) {
  skip_white_space();
  const std::size_t start = pos_;
  auto digits = [this] {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ - from;
  };
  const bool negative = pos_ < text_.size() && text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) return false;
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    digits();
  }
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    integral = false;
    if (digits() == 0) return false;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    integral = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return false;
  }
  out = text_.substr(start, pos_ - start);
  // An integer that fits 64 bits stays one; anything else is read as floating point, which must be finite.
  if (integral && (negative ? signed_integer(out).has_value() : unsigned_integer(out).has_value())) return true;
  return finite_as_double(out);
}

bool Scanner::skip_value(int depth) {
  std::string scratch;
  std::string_view ignored;
  switch (peek()) {
    case '{': {
      if (depth >= max_depth_) return false;
      ++pos_;
      if (take('}')) return true;
      do {
        if (!string(ignored, scratch) || !take(':') || !skip_value(depth + 1)) return false;
      } while (take(','));
      return take('}');
    }
    case '[': {
      if (depth >= max_depth_) return false;
      ++pos_;
      if (take(']')) return true;
      do {
        if (!skip_value(depth + 1)) return false;
      } while (take(','));
      return take(']');
    }
    case '"':
      return string(ignored, scratch);
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      return number(ignored);
  }
}

std::optional<std::uint64_t> unsigned_integer(std::string_view number) {
  if (number.empty()) return std::nullopt;
  if (number.front() == '-') {
    // Only "-0" (any number of zeros cannot occur: the grammar allows one) is a non-negative signed integer.
    return number == "-0" ? std::optional<std::uint64_t>(0) : std::nullopt;
  }
  return magnitude(number);
}

std::optional<std::int64_t> signed_integer(std::string_view number) {
  if (number.empty()) return std::nullopt;
  const bool negative = number.front() == '-';
  const auto value = magnitude(negative ? number.substr(1) : number);
  if (!value) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (*value > kMax) return std::nullopt;
    return static_cast<std::int64_t>(*value);
  }
  if (*value > kMax + 1) return std::nullopt;
  return *value == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*value);
}

}  // namespace core::json
