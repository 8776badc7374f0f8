/*
 * Compiles and matches glob patterns for labels and URL patterns for page addresses. A glob
 * becomes a list of tokens that a recursive matcher walks along the label byte by byte. A URL
 * pattern is reduced to scheme, host and port. The pattern text and the page address both go
 * through split_address, which lower-cases scheme and host and turns a default port into 0, so
 * matching is plain equality of the three parts. A pattern that does not compile comes back as a
 * PatternError holding its kind and a message.
 */
#include "src/context/patterns.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace app::context {

// ---- glob patterns ----

std::expected<GlobPattern, PatternError> GlobPattern::compile(std::string_view text) {
  using Kind = PatternError::Kind;
  auto fail = [&text](Kind kind, std::string_view fault) {
    return std::unexpected(PatternError{kind, std::string(fault) + std::string(text)});
  };
  if (text.empty()) return fail(Kind::Empty, "empty glob pattern");
  GlobPattern pattern;
  pattern.text_ = std::string(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '*') {
      // Runs of "*" mean the same as one.
      if (pattern.tokens_.empty() || pattern.tokens_.back().kind != Token::Kind::AnyRun) {
        // Folding also limits the work: each AnyRun token makes matches_from try every split of
        // what is left, so "a**b" compiles to three tokens instead of four.
        pattern.tokens_.push_back(Token{Token::Kind::AnyRun, 0, false, {}});
      }
    } else if (c == '?') {
      pattern.tokens_.push_back(Token{Token::Kind::AnyOne, 0, false, {}});
    } else if (c == '\\') {
      if (i + 1 == text.size()) return fail(Kind::TrailingEscape, "glob pattern ends with an escape: ");
      // The extra step of i consumes the escaped byte, so the loop does not read it as an
      // operator: "\*" gives one literal "*".
      pattern.tokens_.push_back(Token{Token::Kind::Literal, text[++i], false, {}});
    } else if (c == '[') {
      Token set{Token::Kind::Set, 0, false, {}};
      std::size_t j = i + 1;
      if (j < text.size() && (text[j] == '!' || text[j] == '^')) {
        set.negated = true;
        ++j;
      }
      bool closed = false;
      // `first` is true for one member only, also after a negation mark. So "[]a]" is a set of "]"
      // and "a", while "[]" takes its "]" as a member and ends unclosed. A backslash has no
      // special meaning inside a set.
      for (bool first = true; j < text.size(); first = false) {
        // A "]" right after the opening bracket stands for itself.
        if (text[j] == ']' && !first) {
          closed = true;
          break;
        }
        const auto low = static_cast<unsigned char>(text[j]);
        // A "-" forms a range only with a member on both sides. In "[a-]" the byte after it is the
        // closing bracket, so the set holds "a" and "-" as two single members.
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
          const auto high = static_cast<unsigned char>(text[j + 2]);
          if (high < low) return fail(Kind::ReversedRange, "glob pattern with a reversed range: ");
          set.ranges.emplace_back(low, high);
          j += 3;
        } else {
          set.ranges.emplace_back(low, low);
          ++j;
        }
      }
      if (!closed) return fail(Kind::UnclosedSet, "glob pattern with an unclosed '[': ");
      pattern.tokens_.push_back(std::move(set));
      // Leaves i on the closing bracket; the loop's own increment then moves past it.
      i = j;
    } else {
      pattern.tokens_.push_back(Token{Token::Kind::Literal, c, false, {}});
    }
  }
  return pattern;
}

bool GlobPattern::matches(std::string_view label) const { return matches_from(0, label); }

// Each token other than AnyRun takes exactly one byte of `rest`. An AnyRun hands the remaining
// tokens to a recursive call for each possible split. For "a*c" and "abc", "a" leaves "bc";
// skipping 0 bytes fails on "b", skipping 1 matches "c" with nothing left over.
bool GlobPattern::matches_from(std::size_t token, std::string_view rest) const {
  for (; token < tokens_.size(); ++token) {
    const Token& t = tokens_[token];
    if (t.kind == Token::Kind::AnyRun) {
      // Labels are short: trying every split is cheap.
      for (std::size_t skip = 0; skip <= rest.size(); ++skip) {
        if (matches_from(token + 1, rest.substr(skip))) return true;
      }
      // The calls above already tried all later tokens on every tail, the empty one included, so
      // no split can work any more.
      return false;
    }
    if (rest.empty()) return false;
    const auto c = static_cast<unsigned char>(rest.front());
    switch (t.kind) {
      case Token::Kind::Literal:
        if (rest.front() != t.literal) return false;
        break;
      case Token::Kind::AnyOne:
        break;
      case Token::Kind::Set: {
        const bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                                    [c](const auto& r) { return r.first <= c && c <= r.second; });
        // A plain set rejects a byte outside its ranges and a negated set rejects one inside them;
        // both cases are `in == negated`.
        if (in == t.negated) return false;
        break;
      }
      case Token::Kind::AnyRun:
        break;
    }
    rest.remove_prefix(1);
  }
  // The pattern has to cover the whole label: "main" does not match "main2".
  return rest.empty();
}

// ---- URL patterns ----

namespace {

// `rest` points into the text given to split_address, so it must not be used after that text is
// gone; scheme and host are copies of their own.
struct Address {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // 0: none given
  bool credentials = false;
  std::string_view rest;  // path, query and fragment, as written
};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 can be as plain char.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool scheme_text(std::string_view s) {
  return !s.empty() && std::isalpha(static_cast<unsigned char>(s.front())) != 0 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) {
           return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
         });
}

// Checks characters, not structure. A "*" is not among them, which is how a wildcard host fails to
// compile. Brackets may hold hex digits, ":" and "." only; an empty "[]" falls through to the
// second test and fails there.
bool host_text(std::string_view s) {
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') {
    const auto inner = s.substr(1, s.size() - 2);
    return std::all_of(inner.begin(), inner.end(),
                       [](unsigned char c) { return std::isxdigit(c) != 0 || c == ':' || c == '.'; });
  }
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_';
  });
}

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

// scheme "://" [user [":" password] "@"] host [":" port] [rest]; nullopt when it is not of that form.
std::optional<Address> split_address(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || !scheme_text(text.substr(0, sep))) return std::nullopt;
  Address a;
  a.scheme = lower(text.substr(0, sep));
  std::string_view after = text.substr(sep + 3);
  // find_first_of gives npos when no path, query or fragment follows; the minimum turns that into
  // the end of the text.
  const auto authority_end = std::min(after.find_first_of("/?#"), after.size());
  std::string_view authority = after.substr(0, authority_end);
  a.rest = after.substr(authority_end);
  // The last "@" ends the user part, so an "@" inside that part cannot be mistaken for the start
  // of the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    a.credentials = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  // Colons inside an IPv6 literal are not port separators: "[::1]" has its last colon before the
  // bracket and so no port, while "[::1]:8080" has one after it.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    const auto port = authority.substr(colon + 1);
    if (!port.empty()) {
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      // Digits must fill the whole port text, so "80x" fails, as does a number too large for
      // `unsigned`. Port 0 is refused because 0 stands for "none given".
      if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
      a.port = static_cast<std::uint16_t>(value);
    }
  }
  if (!host_text(host)) return std::nullopt;
  a.host = lower(host);
  if (a.port == default_port(a.scheme)) a.port = 0;
  return a;
}

// The path, query and fragment forms that mean "any": "" "/" "/*", then "" "?" "?*", then "" "#" "#*".
bool any_rest(std::string_view rest) {
  for (const std::string_view path : {"/*", "/"}) {
    if (rest.starts_with(path)) {
      rest.remove_prefix(path.size());
      break;
    }
  }
  for (const std::string_view search : {"?*", "?"}) {
    if (rest.starts_with(search)) {
      rest.remove_prefix(search.size());
      break;
    }
  }
  return rest.empty() || rest == "#" || rest == "#*";
}

}  // namespace

std::expected<UrlPattern, PatternError> UrlPattern::compile(std::string_view text) {
  using Kind = PatternError::Kind;
  const std::string quoted = "\"" + std::string(text) + "\"";
  auto fail = [&quoted](Kind kind, std::string_view fault) {
    return std::unexpected(PatternError{kind, std::string(fault) + quoted});
  };
  auto address = split_address(text);
  if (!address) return fail(Kind::NotAnOrigin, "URL pattern without a literal scheme, host and port: ");
  if (address->credentials) return fail(Kind::Credentials, "URL pattern with credentials: ");
  if (!any_rest(address->rest)) {
    return fail(Kind::LiteralPath, "URL pattern with a path, query or fragment other than a wildcard: ");
  }
  UrlPattern pattern;
  pattern.text_ = std::string(text);
  pattern.scheme_ = std::move(address->scheme);
  pattern.host_ = std::move(address->host);
  pattern.port_ = address->port;
  return pattern;
}

bool UrlPattern::matches(std::string_view url) const {
  auto address = split_address(url);
  return address && address->scheme == scheme_ && address->host == host_ && address->port == port_;
}

}  // namespace app::context
