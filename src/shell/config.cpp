/*
 * Builds the values that depend on the environment or on the front-end hosts: the per-user
 * folders, the front-end addresses and the policy of the local pages. The origins made from the
 * two hosts flow into the policy's connect-src, so both must be settled before a policy is built.
 */
#include "src/shell/config.hpp"

#include <cstdlib>

namespace app::shell {

namespace {

// A relative value counts as unset. With XDG_DATA_HOME="data" and HOME="/home/u", the data folder
// is /home/u/.local/share/ followed by kIdentifier.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback_below_home) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value) / kIdentifier;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / fallback_below_home / kIdentifier;
  }
  return std::nullopt;
}

// Each extra source follows a space: "script-src 'self'" with "'sha256-x'" gives "script-src
// 'self' 'sha256-x'".
std::string joined(std::string head, const std::vector<std::string>& extra) {
  for (const auto& s : extra) head += " " + s;
  return head;
}

}  // namespace

FrontendSettings frontend_settings_for_hosts(std::string_view host, std::string_view second_host) {
  FrontendSettings s;
  s.origin = "https://" + std::string(host);
  s.second_origin = "https://" + std::string(second_host);
  // The origin itself has no trailing slash, the form in which origins are written; the page
  // address adds it.
  s.primary_url = s.origin + "/";
  s.fallback_url = s.second_origin + "/";
  return s;
}

std::string content_security_policy(const FrontendSettings& frontend, const std::vector<std::string>& script_hashes,
                                    const std::vector<std::string>& style_hashes) {
  const std::vector<std::string> directives = {
      "default-src 'self'",
      joined("script-src 'self'", script_hashes),
      joined("style-src 'self'", style_hashes),
      "img-src 'self' data:",
      "connect-src 'self' ipc: " + std::string(kIpcOrigin) + " " + frontend.origin + " " + frontend.second_origin,
      "object-src 'none'",
      "base-uri 'self'",
      "form-action 'none'",
      "frame-ancestors 'none'",
  };
  std::string policy;
  for (const auto& d : directives) {
    // The separator goes between directives, so the policy neither starts nor ends with one.
    if (!policy.empty()) policy += "; ";
    policy += d;
  }
  return policy;
}

std::vector<std::pair<std::string, std::string>> local_response_headers() {
  return {{"Cross-Origin-Opener-Policy", "same-origin"}};
}

std::optional<std::filesystem::path> app_data_dir() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> app_cache_dir() { return xdg_folder("XDG_CACHE_HOME", ".cache"); }

}  // namespace app::shell
