#pragma once
// What a build (and a test program) settles for the backend connection: the backend's two addresses, the
// front-token tag line, and the waits and time-outs, which test programs shorten. The front end's two addresses
// are the front-end settings of the shell (shell::FrontendSettings): one pair of build settings for the admitted
// origins, the pages' security policy and the addresses probed here.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/backend/front_gate.hpp"
#include "src/backend/heartbeat.hpp"

namespace app::backend {

// The probes of the endpoint choice (src/endpoints).
struct ResolverSettings {
  std::chrono::milliseconds probe_timeout{4000};
  std::optional<std::filesystem::path> ca_file;  // tests trusting a loopback certificate
};

struct BackendSettings {
  std::string primary_address;   // "https://<host>": the backend when its health check answers
  std::string fallback_address;  // "https://<host>": otherwise, and before the choice is made
  // The front-token tag line without its line feed: 13 printable ASCII characters, the same as the backend's.
  std::string front_token_tag;

  std::chrono::milliseconds request_timeout{15000};
  ResolverSettings resolver;
  FrontGateSettings gate;  // its tag_line is made from front_token_tag
  HeartbeatTiming heartbeat;
  // Tests trusting a loopback certificate (the release program never sets it).
  std::optional<std::filesystem::path> ca_file;
};

// The settings of a build: https origins of the two backend hosts (each a host name or address, optionally
// ":port") and the tag line.
BackendSettings backend_settings_for_hosts(std::string_view host, std::string_view second_host,
                                           std::string_view front_token_tag);

}  // namespace app::backend
