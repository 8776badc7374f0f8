/*
 * Describes the supported platforms as constant profiles. Each is built on the first call, which
 * C++ makes thread-safe, and shared by reference afterwards.
 */
#include "mc-launcher/minecraft/platform_profile.hpp"

namespace mcl {

const TargetPlatform& windows_x64_platform() {
  static const TargetPlatform profile{
      .rules_os_name = "windows",
      .natives_alias = "win32",
      .natives_arch = "64",
      .os_name = "win32",
      .runtime_arch = "x64",
      .runtime_platform_key = "windows-x64",
      .classpath_separator = ";",
      .java_executable = "javaw.exe",
  };
  return profile;
}

// Here rules, natives alias and os_name share one spelling, unlike on Windows.
const TargetPlatform& linux_x64_platform() {
  static const TargetPlatform profile{
      .rules_os_name = "linux",
      .natives_alias = "linux",
      .natives_arch = "64",
      .os_name = "linux",
      .runtime_arch = "x64",
      .runtime_platform_key = "linux",
      .classpath_separator = ":",
      .java_executable = "java",
  };
  return profile;
}

// Chosen at compile time: a build without _WIN32 gets the Linux profile.
const TargetPlatform& host_platform() {
#if defined(_WIN32)
  return windows_x64_platform();
#else
  return linux_x64_platform();
#endif
}

}  // namespace mcl
