// Addresses of the public services the game metadata comes from. Each base is a build setting with the production
// default; tests point them at loopback fakes.
#pragma once

#include <string>
#include <string_view>

#include "mc-launcher/minecraft/services_settings.hpp"

namespace mcl {

inline constexpr std::string_view kVersionManifestPath = "/mc/game/version_manifest_v2.json";
inline constexpr std::string_view kRuntimeManifestPath =
    "/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json";
inline constexpr std::string_view kPackageServicePath = "/metadata/v1/zulu/packages/";

inline constexpr std::string_view kDefaultAssetObjectBase = build_settings::kAssetObjectsBase;

struct MetadataServices {
  // The version manifest document (read by the version resolution step).
  std::string version_manifest_url{std::string(build_settings::kVersionManifestBase) +
                                   std::string(kVersionManifestPath)};
  // Root of the asset object service: objects are served at "<base>/<hh>/<hash>".
  std::string asset_object_base{kDefaultAssetObjectBase};
  // The Java runtime manifest (all.json).
  std::string runtime_manifest_url{std::string(build_settings::kJavaRuntimeManifestBase) +
                                   std::string(kRuntimeManifestPath)};
  // The Java package service's package query (a '?' and the query follow).
  std::string package_service_url{std::string(build_settings::kJavaPackageServiceBase) +
                                  std::string(kPackageServicePath)};
};

}  // namespace mcl
