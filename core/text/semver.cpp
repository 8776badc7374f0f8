/*
 * Parses version text into numbers and identifier lists, writes it back, and orders two versions.
 * The parser peels the text from the right: build after the first "+", then pre-release after the
 * first "-", then three numbers. A failure at any step rejects the whole text. Comparison relies
 * on the parser having refused leading zeros.
 */
#include "core/text/semver.hpp"

#include <algorithm>
#include <charconv>

namespace core::text {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// A numeric part: digits only, no leading zero unless it is "0", within 64 bits.
std::optional<std::uint64_t> read_number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars reports overflow through `ec`: 18446744073709551615 is read, 18446744073709551616
  // is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-].
std::optional<std::vector<std::string>> read_identifiers(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty text, a leading or trailing dot and a doubled dot each yield an empty part here:
    // "a." gives "a", then "" and fails.
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros, a longer number is a larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // With equal lengths, byte order is numeric order. Comparing text instead of converted values
    // lets identifiers exceed 64 bits, since parse() sets no limit on their length.
    return a.compare(b) <=> 0;
  }
  // Exactly one side is numeric here, and it ranks lower: "1.0.0-9" comes before "1.0.0-a".
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer version;
  std::string_view rest = text;
  // The build must be cut off before looking for "-", because its identifiers may contain one:
  // "1.0.0+a-b" has build "a-b" and no pre-release.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = read_identifiers(rest.substr(plus + 1));
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  // Only the first "-" separates; later ones belong to the identifiers, so "1.0.0-a-b" has the
  // single identifier "a-b".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto identifiers = read_identifiers(rest.substr(dash + 1));
    if (!identifiers) return std::nullopt;
    for (const auto& id : *identifiers) {
      if (all_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
    }
    version.pre_release = std::move(*identifiers);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* const parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = read_number(rest.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return version;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // All shared identifiers are equal, so the shorter list comes first: "1.0.0-a" before
  // "1.0.0-a.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace core::text
