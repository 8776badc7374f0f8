#pragma once
// A signed-in player's Minecraft account, as the sign-in would have stored it: the player Steve whose Minecraft
// token expires at `minecraft_expiry` (Unix milliseconds).

#include <cstdint>
#include <string>
#include <string_view>

#include "mc-launcher/auth/account.hpp"

namespace testsupport {

inline constexpr std::string_view kSampleUuid = "069a79f444e94726a5befca90e38aaf5";

inline mcl::AuthResponse sample_account(std::int64_t minecraft_expiry) {
  mcl::AuthResponse record;
  record.access_token = "mc-access-secret";
  record.client_token = "client-secret";
  record.uuid = std::string(kSampleUuid);
  record.name = "Steve";
  record.email = "steve@example.org";
  record.refresh_token = "ms-refresh-secret";
  record.user_properties = "{}";
  record.meta = mcl::AuthMeta{"Xbox", minecraft_expiry, false};
  record.xboxAccount = mcl::XboxAccount{"2535", "Steve", "Adult"};
  return record;
}

}  // namespace testsupport
