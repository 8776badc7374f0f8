#pragma once
// The access check that every page call passes before the command dispatcher sees it.
//
// The application's commands are open to the window labelled "main" only, and there to the application's
// local pages and to pages of the two front-end origins; everything else is refused (other windows,
// sub-frames of another origin, about:blank, data: and file: pages, whose origin is "null" or foreign).
// The window label comes from the shell's own records and the origin from the web engine, never from the
// request.
//
// A refused call is answered "Command <name> not allowed by ACL"; RefusedCallLog also writes it to the log,
// once per command and origin, so that a front end served from the wrong address shows up in main.log.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/lock/lock.hpp"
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

// What the launcher makes of the front-end address it is about to load.
enum class FrontendVerdict {
  Admitted,     // a page there may call the application's commands
  NotAdmitted,  // a valid http(s) address whose origin is not one of the front-end origins: calls are refused
  Invalid,      // not an http(s) address with a host: the launcher does not load it
};

struct FrontendAddressCheck {
  FrontendVerdict verdict = FrontendVerdict::Invalid;
  std::string origin;  // the address's origin; empty when invalid
};

class AccessPolicy {
 public:
  // Fails (nullopt) when an origin of the settings does not parse.
  static std::optional<AccessPolicy> for_frontend(const FrontendSettings& frontend);

  bool allows(const platform::shell::CallContext& call) const;

  // Whether pages of `origin` (as the engine writes it) may call the application's commands.
  bool admits_origin(std::string_view origin) const;
  // The verdict on a front-end address.
  FrontendAddressCheck check_frontend(std::string_view url) const;

 private:
  std::vector<OriginPattern> remote_;
};

// The start-up warning for a front-end address that is not admitted or not valid; nullopt when it is admitted.
// `from_environment`: the address came from CORV_FRONTEND_URL (else from the build). An invalid address is
// never quoted (it may hold anything, credentials included).
std::optional<std::string> frontend_warning(const FrontendAddressCheck& check, bool from_environment);

// Writes one warning per command and calling origin refused by the access check:
//     [ipc] appel refuse : commande bridge_ping depuis https://host (fenetre main)
// The call's arguments are never written. Names that the page chose are written with their unusual characters
// replaced and cut to a bounded length; after kMaxEntries different pairs nothing more is written.
class RefusedCallLog {
 public:
  static constexpr std::size_t kMaxEntries = 256;

  void note(const platform::shell::CallContext& call);

 private:
  core::Guarded<std::set<std::string>> seen_;
};

inline constexpr std::string_view kMainWindowLabel = "main";

}  // namespace app::shell
