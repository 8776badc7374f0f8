// One file of an instance, as every producer (libraries, assets, runtimes, custom assets) lists it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mcl {

struct BundleFile {
  std::string path{};                    // '/'-separated; relative to the game root until rebased
  std::optional<std::string> label{};      // "Libraries", "Native", "CFILE", "Assets", "Java", ...
  std::optional<std::uint64_t> size{};     // expected length in bytes
  std::optional<std::string> sha1{};       // expected SHA-1 as written in the metadata; none: never verified
  std::optional<std::string> url{};        // where to download it from
  std::optional<std::string> content{};    // whole content of a file written locally ("CFILE" entries)
  std::optional<std::string> parent{};     // holding folder, filled in by the verification
  std::optional<bool> executable{};        // set for runtime files
  bool operator==(const BundleFile&) const = default;
};

}  // namespace mcl
