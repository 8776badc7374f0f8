#pragma once
// What the program says about page calls that the access tables refuse, and about a front-end address whose
// pages they would refuse. The tables themselves and their check are the application context's
// (src/context/access.hpp).
//
// A refused call is answered "Command <name> not allowed by ACL"; RefusedCallLog also writes it to the log,
// once per command and origin, so that a front end served from the wrong address shows up in main.log.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/lock/lock.hpp"
#include "platform/shell/bridge.hpp"

namespace app::shell {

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

// Whether the main window's pages of this origin (as the engine writes it) may call the application's commands.
using FrontendAdmission = std::function<bool(std::string_view origin)>;

// The verdict on a front-end address, judged by the origin the engine will report for it.
FrontendAddressCheck check_frontend_address(std::string_view url, const FrontendAdmission& admitted);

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
