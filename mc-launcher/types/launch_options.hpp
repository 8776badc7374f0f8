#pragma once
// The option record of one launch, built once by the application and read (never written) by the launcher
// library: instance preparation, the launch pipeline and the argument builders. Also the pack's managed-files
// declaration it carries, the mod-loader kinds, and the loader options derived from the record.
//
// Header-only: the record is plain data, and `resolve_loader_options` is a few copies.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/cancellation.hpp"
#include "mc-launcher/minecraft/arguments.hpp"
#include "mc-launcher/minecraft/platform_profile.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// The files of the instance folder that the server's pack declares as its own: relative '/'-separated paths,
// each in at most one of the two sets, both ordered by byte value.
struct ManagedFiles {
  std::set<std::string> pack;   // policy "pack": the launcher keeps them equal to the pack
  std::set<std::string> mixed;  // policy "mixed": the pack provides them, the player may adjust them
  friend bool operator==(const ManagedFiles&, const ManagedFiles&) = default;
};

// Mod-loader kinds as the option byte holds them; 255 means no loader.
enum class LoaderKind : std::uint8_t { Forge = 0, NeoForge = 1, Fabric = 2, LegacyFabric = 3, Quilt = 4, None = 255 };

inline constexpr std::uint8_t kNoLoader = 255;

// "forge", "neoforge", "fabric", "legacyfabric", "quilt"; nullopt for any other byte.
inline std::optional<std::string_view> loader_kind_name(std::uint8_t kind) {
  switch (kind) {
    case 0:
      return "forge";
    case 1:
      return "neoforge";
    case 2:
      return "fabric";
    case 3:
      return "legacyfabric";
    case 4:
      return "quilt";
    default:
      return std::nullopt;
  }
}

// The account values the launch reads (game-argument placeholders, redaction of the logged command line).
using LaunchAccount = ArgumentsAccount;

struct LaunchOptions {
  std::optional<ManagedFiles> managed_files;  // absent when the server declares none or it was refused
  LaunchAccount account;                      // the Minecraft account the game runs under
  std::string root_dir;                       // the game data folder
  std::string minecraft_version;              // version id or alias
  std::vector<std::string> ignored_names;     // names the verification leaves to the player
  std::vector<std::string> jvm_args;          // system-property arguments, then the player's JVM arguments
  std::vector<std::string> extra_game_args;   // "--graphicsBackend" and its value, or empty
  std::string java_package_type = "jre";
  std::optional<std::string> java_path;     // the player's own Java executable
  std::optional<std::string> java_version;  // requested runtime version; absent: the version JSON decides
  std::string min_memory = "4096M";
  std::string max_memory = "8192M";
  std::vector<std::pair<std::string, std::string>> env_vars;  // extra environment of the game process
  std::optional<std::string> custom_assets_url;
  std::optional<std::string> instance_name;   // folder name below "<root_dir>/instances"
  std::optional<std::string> loader_dir;      // relative to root_dir; absent: "./loader/<kind>"
  std::optional<std::string> loader_version;  // absent: "latest"
  bool install_loader = false;                // true exactly when loader_kind is not 255
  std::uint8_t loader_kind = kNoLoader;
  std::optional<std::string> client_jar;  // replaces the version's own client jar on the class path
  std::uint64_t download_timeout_ms = 10'000;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::uint32_t download_concurrency = 15;
  bool block_account_services = false;
  bool intel_on_mac = true;
  bool verify_files = false;  // enables the purge of files that left the bundle
};

// The loader part of a launch, shared by the loader installation and the loader's launch arguments.
struct LoaderOptions {
  std::string data_dir;        // copy of root_dir
  std::string loader_dir;      // root_dir + "/" + loader folder (a leading "./" kept as it is)
  std::string loader_version;  // configured version or "latest"
  std::string os_name;         // platform name of the argument builders ("win32" on Windows)
  EventSender event_sender;
  core::CancellationToken cancel_token;
  std::uint32_t concurrency = 1;  // download_concurrency, 0 raised to 1
  std::uint8_t loader_kind = kNoLoader;
};

// LauncherError::InvalidOption "loader type not set" when no loader is configured (kind 255).
inline std::expected<LoaderOptions, LauncherError> resolve_loader_options(
    const LaunchOptions& options, const EventSender& events, const core::CancellationToken& cancel,
    const TargetPlatform& platform = host_platform()) {
  if (options.loader_kind == kNoLoader) return std::unexpected(LauncherError::invalid_option("loader type not set"));
  std::string folder;
  if (options.loader_dir) {
    folder = *options.loader_dir;
  } else {
    folder = "./loader/";
    folder += loader_kind_name(options.loader_kind).value_or("");
  }
  LoaderOptions out;
  out.data_dir = options.root_dir;
  out.loader_dir = options.root_dir + "/" + folder;
  out.loader_version = options.loader_version.value_or("latest");
  out.os_name = platform.os_name;
  out.event_sender = events;
  out.cancel_token = cancel;
  out.concurrency = options.download_concurrency == 0 ? 1 : options.download_concurrency;
  out.loader_kind = options.loader_kind;
  return out;
}

}  // namespace mcl
