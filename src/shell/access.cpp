#include "src/shell/access.hpp"

#include <algorithm>
#include <cctype>

#include <spdlog/spdlog.h>

#include "platform/shell/url.hpp"
#include "src/dispatch/command_table.hpp"

namespace app::shell {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool plain_host(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-';
  });
}

struct Parts {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
};

std::optional<Parts> split_origin(std::string_view text, bool allow_any_port) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Parts parts;
  parts.scheme = lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    const auto port = rest.substr(colon + 1);
    if (!(all_digits(port) || (allow_any_port && port == "*"))) return std::nullopt;
    parts.port = std::string(port);
    rest = rest.substr(0, colon);
  }
  if (!plain_host(rest)) return std::nullopt;
  parts.host = lower(rest);
  if (!std::all_of(parts.scheme.begin(), parts.scheme.end(),
                   [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }
  return parts;
}

// Longest name written for a refused call; longer ones are cut.
constexpr std::size_t kMaxLoggedName = 80;

// A name from outside, fit for one log line: characters other than letters, digits and "._-:/[]" become "?",
// and it is cut to kMaxLoggedName characters.
std::string loggable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, kMaxLoggedName)) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = u < 0x80 && (std::isalnum(u) != 0 || std::string_view("._-:/[]").find(c) != std::string_view::npos);
    out.push_back(plain ? c : '?');
  }
  if (text.size() > kMaxLoggedName) out += "...";
  return out;
}

}  // namespace

std::optional<OriginPattern> OriginPattern::parse(std::string_view text) {
  auto parts = split_origin(text, true);
  if (!parts) return std::nullopt;
  return OriginPattern{std::move(parts->scheme), std::move(parts->host), std::move(parts->port)};
}

bool OriginPattern::matches(std::string_view origin) const {
  auto parts = split_origin(origin, false);
  if (!parts || parts->scheme != scheme || parts->host != host) return false;
  if (port && *port == "*") return true;
  return parts->port == port;
}

std::optional<AccessPolicy> AccessPolicy::for_frontend(const FrontendSettings& frontend) {
  AccessPolicy policy;
  for (const auto& origin : {frontend.origin, frontend.second_origin}) {
    auto pattern = OriginPattern::parse(origin);
    if (!pattern) return std::nullopt;
    policy.remote_.push_back(std::move(*pattern));
  }
  return policy;
}

bool AccessPolicy::allows(const platform::shell::CallContext& call) const {
  if (find_command(call.command) == nullptr) return false;
  if (call.window_label != kMainWindowLabel) return false;
  if (call.origin.local) return true;
  return admits_origin(call.origin.origin);
}

bool AccessPolicy::admits_origin(std::string_view origin) const {
  return std::any_of(remote_.begin(), remote_.end(), [&](const OriginPattern& p) { return p.matches(origin); });
}

FrontendAddressCheck AccessPolicy::check_frontend(std::string_view url) const {
  auto origin = platform::shell::web_origin(url);
  if (!origin) return {FrontendVerdict::Invalid, {}};
  const auto verdict = admits_origin(*origin) ? FrontendVerdict::Admitted : FrontendVerdict::NotAdmitted;
  return {verdict, std::move(*origin)};
}

std::optional<std::string> frontend_warning(const FrontendAddressCheck& check, bool from_environment) {
  switch (check.verdict) {
    case FrontendVerdict::Admitted:
      return std::nullopt;
    case FrontendVerdict::NotAdmitted:
      return "[boot] le front end " + check.origin + " n est pas une origine admise : ses commandes seront refusees";
    case FrontendVerdict::Invalid:
      return std::string("[boot] ") +
             (from_environment ? "CORV_FRONTEND_URL" : "l adresse du front end de la build") +
             " n est pas une adresse http(s) valide : page hors ligne";
  }
  return std::nullopt;
}

void RefusedCallLog::note(const platform::shell::CallContext& call) {
  std::string command = loggable(call.command);
  std::string origin = call.origin.origin.empty() ? std::string("(aucune origine)") : loggable(call.origin.origin);
  std::string key = command + " " + origin;
  {
    auto seen = core::lock_or_recover(seen_);
    if (seen->contains(key)) return;
    if (seen->size() >= kMaxEntries) {
      // The empty key (no pair has it) marks that the notice was written.
      if (seen->emplace().second) {
        spdlog::warn("[ipc] trop d appels refuses differents : les suivants ne sont plus journalises");
      }
      return;
    }
    seen->insert(std::move(key));
  }
  spdlog::warn("[ipc] appel refuse : commande {} depuis {} (fenetre {})", command, origin,
               loggable(call.window_label));
}

}  // namespace app::shell
