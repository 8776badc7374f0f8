// The platform that game metadata is resolved for: which natives, which runtime, which separators.
#pragma once

#include <string>

namespace mcl {

// Every operating-system dependent choice made while reading game metadata comes from one profile, so a
// build can resolve for another system than the one it runs on (the Windows profile is kept and tested
// on every machine; the default follows the host so a local build resolves what it can really start).
struct TargetPlatform {
  // Name compared with library rules ("os" -> "name") and looked up in a library's "natives" object.
  std::string rules_os_name;
  // Second key tried in a "natives" object when `rules_os_name` is missing there.
  std::string natives_alias;
  // Replaces "${arch}" in a natives classifier template.
  std::string natives_arch;
  // Platform name of the argument builders and the Java runtime provider ("win32", "linux", "darwin").
  std::string os_name;
  // Architecture name of the Java runtime provider ("x64", "ia32", "arm64", "arm").
  std::string runtime_arch;
  // Key of the Java runtime manifest for `os_name` and `runtime_arch` (empty when it has none).
  std::string runtime_platform_key;
  // Class path separator of the Java command line.
  std::string classpath_separator;
  // File name of the Java executable inside a runtime's bin folder.
  std::string java_executable;
};

// Windows on x86-64, the product's own target.
const TargetPlatform& windows_x64_platform();
// Linux on x86-64.
const TargetPlatform& linux_x64_platform();
// The platform this build runs on (Linux x86-64 on the build machines).
const TargetPlatform& host_platform();

}  // namespace mcl
