/*
 * Extracts and checks the scheme of an address, and lowers that scheme's case in the original
 * text. url_scheme works on a cleaned copy: it trims, scans up to the colon, and for web schemes
 * has the host and port checked as well. with_lower_case_scheme edits the text as received, so it
 * relies on url_scheme having accepted it. Both find the beginning through scheme_start and
 * therefore agree on where the scheme lies. Nothing here keeps state or depends on the locale.
 */
#include "src/app_cmds/url_scheme.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace app {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would be
// negative and pass for blanks.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Where the scheme starts once leading control characters and spaces are skipped.
std::size_t scheme_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_c0_or_space(text[i])) ++i;
  return i;
}

// Characters a host may not hold.
bool forbidden_in_host(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7F) return true;
  // The percent sign is in the set, so a percent-encoded host is refused; bytes above 0x7F are
  // not, so a host in plain UTF-8 passes.
  constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  return kForbidden.find(c) != std::string_view::npos;
}

// The authority of a web address: slashes (either kind) are skipped, the host must be non-empty and clean, a
// port must be a number up to 65535.
bool has_valid_host(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\')) ++i;
  const std::size_t end = rest.find_first_of("/\\?#", i);
  std::string_view authority = rest.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
  // The last "@" ends the user information, so a colon or "@" inside a password is not mistaken
  // for the port or the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    // A close at position 1 means empty brackets. Colons inside brackets belong to the address,
    // which is why this form is split apart from the plain one.
    if (close == std::string_view::npos || close == 1) return false;
    for (const char c : host.substr(1, close - 1)) {
      if (!(is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.')) return false;
    }
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    host = host.substr(0, close + 1);
  } else {
    // The first colon splits host and port; a second one ends up in the port, where the digit
    // check refuses it, as with name:80:90.
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (host.empty()) return false;
    if (std::any_of(host.begin(), host.end(), forbidden_in_host)) return false;
  }
  // Five digits at most keep the sum below 100000, far from overflow. Then 65535 passes and 65536
  // does not; an empty port, as in "name:", counts as 0 and passes.
  if (port.size() > 5) return false;
  std::uint32_t number = 0;
  for (const char c : port) {
    if (!is_digit(c)) return false;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return number <= 65535;
}

}  // namespace

std::optional<std::string> url_scheme(std::string_view text) {
  // Surrounding blanks go; tabs and line breaks inside are ignored.
  std::size_t first = scheme_start(text);
  std::size_t last = text.size();
  while (last > first && is_c0_or_space(text[last - 1])) --last;
  std::string cleaned;
  for (std::size_t i = first; i < last; ++i) {
    // Dropping these before the scan means that "ht", a line break and "tps:" are judged as https,
    // not as something unknown.
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') cleaned.push_back(text[i]);
  }

  if (cleaned.empty() || !is_alpha(cleaned.front())) return std::nullopt;
  std::size_t i = 1;
  while (i < cleaned.size() && (is_alpha(cleaned[i]) || is_digit(cleaned[i]) || cleaned[i] == '+' ||
                                cleaned[i] == '-' || cleaned[i] == '.')) {
    ++i;
  }
  // The scan stops at the first character a scheme cannot hold, and only a colon there makes it a
  // URL. So "a/b:c" stops at the slash and has no scheme, while "name:80" has the scheme "name".
  if (i >= cleaned.size() || cleaned[i] != ':') return std::nullopt;
  std::string scheme;
  for (std::size_t k = 0; k < i; ++k) scheme.push_back(lower(cleaned[k]));

  constexpr std::array<std::string_view, 5> kWebSchemes = {"http", "https", "ws", "wss", "ftp"};
  // Other schemes, such as mailto, are returned without a look at what follows the colon.
  if (std::find(kWebSchemes.begin(), kWebSchemes.end(), scheme) != kWebSchemes.end() &&
      !has_valid_host(std::string_view(cleaned).substr(i + 1))) {
    return std::nullopt;
  }
  return scheme;
}

std::string with_lower_case_scheme(std::string_view text) {
  std::string out(text);
  // The colon ends the loop; in a text without one everything would be lowered, hence the need for
  // url_scheme to have accepted it.
  for (std::size_t i = scheme_start(text); i < out.size() && out[i] != ':'; ++i) out[i] = lower(out[i]);
  return out;
}

}  // namespace app
