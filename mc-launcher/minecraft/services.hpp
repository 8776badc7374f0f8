// Addresses of the public services the game metadata comes from. Each one is a setting with the production
// default; tests point them at loopback fakes.
#pragma once

#include <string>
#include <string_view>

namespace mcl {

inline constexpr std::string_view kDefaultVersionManifestUrl =
    "https://piston-meta.mojang.com/mc/game/version_manifest_v2.json";
inline constexpr std::string_view kDefaultAssetObjectBase = "https://resources.download.minecraft.net";
inline constexpr std::string_view kRuntimeManifestPath =
    "/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json";
inline constexpr std::string_view kDefaultRuntimeManifestUrl =
    "https://piston-meta.mojang.com/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json";
inline constexpr std::string_view kPackageServicePath = "/metadata/v1/zulu/packages/";
inline constexpr std::string_view kDefaultPackageServiceUrl = "https://api.azul.com/metadata/v1/zulu/packages/";

struct MetadataServices {
  // The version manifest document (read by the version resolution step).
  std::string version_manifest_url{kDefaultVersionManifestUrl};
  // Root of the asset object service: objects are served at "<base>/<hh>/<hash>".
  std::string asset_object_base{kDefaultAssetObjectBase};
  // The Java runtime manifest (all.json).
  std::string runtime_manifest_url{kDefaultRuntimeManifestUrl};
  // The Java package service's package query (a '?' and the query follow).
  std::string package_service_url{kDefaultPackageServiceUrl};
};

}  // namespace mcl
