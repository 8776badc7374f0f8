#pragma once
// The sign-in area's settings: the build's values (CMake cache settings, listed in the README), which tests
// replace with their own.

#include <string>

namespace app::signin {

struct SigninSettings {
  // The first line, line feed included, of the messages signed for the signed device headers (15 bytes). The
  // backend checks signatures with the same line.
  std::string device_signature_tag;
  // The application id over which the machine identifier is hashed before it leaves the machine.
  std::string machine_id_app_id;
  // What the hardware fingerprint says the device is: the backend matches on these.
  std::string device_platform;
  std::string device_arch;
  // Whether the Microsoft sign-in adds a PKCE (S256) challenge.
  bool oauth_pkce = true;
};

// The build's settings.
const SigninSettings& build_signin_settings();

}  // namespace app::signin
