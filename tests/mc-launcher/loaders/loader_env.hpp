#pragma once
// Loader tests: running an installer against the loopback loader services, and looking at what it left on disk.

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"
#include "mc-launcher/loaders/dispatch.hpp"
#include "mc-launcher/loaders/loader_common.hpp"
#include "tests/mc-launcher/prepare/prepare_env.hpp"
#include "tests/support/loader_meta_fake.hpp"

namespace mcl::testing {

using Family = testsupport::LoaderMetaFake::Family;

inline LoaderKind kind_of(Family family) {
  switch (family) {
    case Family::Fabric:
      return LoaderKind::Fabric;
    case Family::LegacyFabric:
      return LoaderKind::LegacyFabric;
    case Family::Quilt:
      return LoaderKind::Quilt;
  }
  return LoaderKind::None;
}

inline std::string family_name(Family family) { return std::string(testsupport::LoaderMetaFake::family_name(family)); }

// "FabricMC" for Fabric and LegacyFabric, "QuiltMC" for Quilt.
inline std::string display_name(Family family) { return family == Family::Quilt ? "QuiltMC" : "FabricMC"; }

inline LoaderServices fake_loader_services(const testsupport::LoaderMetaFake& meta) {
  LoaderServices services;
  services.fabric_meta_base = meta.meta_base(Family::Fabric);
  services.legacyfabric_meta_base = meta.meta_base(Family::LegacyFabric);
  services.quilt_meta_base = meta.meta_base(Family::Quilt);
  return services;
}

// The dispatch with a context and services of its own, so that nothing of the caller's needs to outlive it
// (its event sender goes when it ends).
inline core::Task<std::expected<Json, LauncherError>> install_owned(LoaderContext context, LoaderServices services) {
  co_return co_await dispatch_loader_install(context, services);
}

// Every file and folder below `root` (relative, '/'-separated) with what it holds ("<dir>" for a folder, the
// file's size and SHA-1 otherwise), leaving out the paths that start with `skip` when one is given.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root, const std::string& skip = "") {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = std::filesystem::relative(entry.path(), root).generic_string();
    if (!skip.empty() && relative.starts_with(skip)) continue;
    if (entry.is_directory()) {
      out[relative] = "<dir>";
      continue;
    }
    const std::string bytes = read_all(entry.path());
    out[relative] = std::to_string(bytes.size()) + ":" + core::crypto::to_hex(core::crypto::sha1(bytes));
  }
  return out;
}

// The relative paths of the files below `root` whose name ends with `suffix`.
inline std::vector<std::string> files_ending_with(const std::filesystem::path& root, std::string_view suffix) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().ends_with(suffix)) {
      out.push_back(std::filesystem::relative(entry.path(), root).generic_string());
    }
  }
  return out;
}

// The VerifyProgress events as "<label> <done>/<total>".
inline std::vector<std::string> library_progress(const Recorded& recorded) {
  std::vector<std::string> out;
  for (const auto& e : recorded.events) {
    if (const auto* p = e.get_if<LauncherEvent::VerifyProgress>()) {
      out.push_back(p->label + " " + std::to_string(p->done) + "/" + std::to_string(p->total));
    }
  }
  return out;
}

}  // namespace mcl::testing
