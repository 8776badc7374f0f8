/*
 * Gathers the build's constants into one settings object, made on the first call and handed out by
 * reference for the rest of the program's life.
 */
#include "src/signin/settings.hpp"

#include "signin_settings.hpp"

namespace app::signin {

const SigninSettings& build_signin_settings() {
  static const SigninSettings settings{
      .device_signature_tag = std::string(build_settings::kDeviceSignatureTag) + "\n",
      .machine_id_app_id = build_settings::kMachineIdAppId,
      .device_platform = build_settings::kDevicePlatform,
      .device_arch = build_settings::kDeviceArch,
      .oauth_pkce = build_settings::kOAuthPkce,
  };
  return settings;
}

}  // namespace app::signin
