/*
 * Turns two bare hosts into https origins, so each must come without a scheme; settings other than
 * the addresses and the tag keep their defaults.
 */
#include "src/backend/settings.hpp"

namespace app::backend {

BackendSettings backend_settings_for_hosts(std::string_view host, std::string_view second_host,
                                           std::string_view front_token_tag) {
  BackendSettings settings;
  settings.primary_address = "https://" + std::string(host);
  settings.fallback_address = "https://" + std::string(second_host);
  settings.front_token_tag = std::string(front_token_tag);
  return settings;
}

}  // namespace app::backend
