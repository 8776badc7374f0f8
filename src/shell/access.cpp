#include "src/shell/access.hpp"

#include <algorithm>
#include <cctype>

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
  return std::any_of(remote_.begin(), remote_.end(),
                     [&](const OriginPattern& p) { return p.matches(call.origin.origin); });
}

}  // namespace app::shell
