#pragma once
// The access check that every page call passes before the command dispatcher sees it.
//
// The application's commands are open to the window labelled "main" only, and there to the application's
// local pages and to pages of the two front-end origins; everything else is refused (other windows,
// sub-frames of another origin, about:blank, data: and file: pages, whose origin is "null" or foreign).
// The window label comes from the shell's own records and the origin from the web engine, never from the
// request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/bridge.hpp"
#include "src/shell/config.hpp"

namespace app::shell {

// An origin to accept: scheme, host and port. No port means the scheme's default port; "*" any port.
struct OriginPattern {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;

  // "https://host", "http://127.0.0.1:8080", "http://127.0.0.1:*". nullopt for anything else (a path, a
  // user part, an empty host...).
  static std::optional<OriginPattern> parse(std::string_view text);
  // Whether `origin` (as the engine writes it: scheme "://" host [":" port]) is accepted.
  bool matches(std::string_view origin) const;
};

class AccessPolicy {
 public:
  // Fails (nullopt) when an origin of the settings does not parse.
  static std::optional<AccessPolicy> for_frontend(const FrontendSettings& frontend);

  bool allows(const platform::shell::CallContext& call) const;

 private:
  std::vector<OriginPattern> remote_;
};

inline constexpr std::string_view kMainWindowLabel = "main";

}  // namespace app::shell
