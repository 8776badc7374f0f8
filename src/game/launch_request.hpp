#pragma once
// What one `game_launch` call asks for, read once from the page's payload after the server's word on the instance
// was copied over its `instanceConfig` (instance_validation). The forgiving rules are applied here and nowhere
// else: a value of the wrong kind counts as absent and takes its default. The launch reads these fields, never
// the payload.
//
//     const LaunchRequest request = read_launch_request(payload);
//     auto prepared = prepare_launch_options(system, request, std::move(account), std::move(properties));
//
// Before the server has answered, the launch needs two members of the page's `instanceConfig` that the server's
// copy never changes: the name its perf session shows and the id the server's list is searched by
// (`instance_name_of`, `instance_id_of`).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "mc-launcher/types/launch_options.hpp"
#include "src/game/instance_folder.hpp"
#include "src/upkeep/instance_config.hpp"
#include "src/upkeep/nexo_cache.hpp"

namespace app::game {

// The instance configuration (`instanceConfig`; also the whole payload of `game_check_installed`).
struct InstanceRequest {
  std::optional<std::string> name;            // "name"
  InstanceId id;                              // "id": none, a valid identifier, or why not
  std::string id_text;                        // "id" as the pack steps name it: a string as it is, other JSON
                                              // written out, empty when absent or null
  std::optional<std::string> data_directory;  // "dataDirectory"
  std::optional<std::string> loader_type;     // "loadder"."loadder_type"
  std::optional<std::string> loader_version;  // "loadder"."loadder_version"
  std::optional<std::string> minecraft_version;   // "loadder"."minecraft_version"
  std::vector<std::string> ignored;               // the string elements of "ignored", in order
  std::expected<std::optional<mcl::ManagedFiles>, std::string> managed_files;  // "managed_files", or why refused
  std::optional<std::string> assets_url;          // "url"
  bool verify = false;                            // "verify"
  std::optional<std::string> graphics_backend;    // "graphics_backend" when "opengl" or "vulkan"
  std::vector<upkeep::ResourcePackEntry> resource_packs;  // the named elements of "resource_packs"
  std::optional<upkeep::ManagedNexoPack> nexo_pack;       // the managed Nexo entry of "resource_packs"
};

// The player's own settings (`configClient`).
struct ClientSettings {
  std::uint64_t memory_min_gb = 4;  // "java_config"."java_memory"."min", an integer above 0
  std::uint64_t memory_max_gb = 8;  // "java_config"."java_memory"."max", an integer above 0
  std::vector<std::string> jvm_args;  // the string elements of "java_config"."jvm_args", in order
  std::optional<std::string> java_path;  // "java_config"."java_path" unless blank
  std::uint64_t download_concurrency = 15;  // "launcher_config"."download_multi", an integer above 0
  bool intel_on_mac = true;                 // "launcher_config"."intelEnabledMac"
  std::uint64_t width = 1280;               // "game_config"."screen_size"."width", an integer above 0
  std::uint64_t height = 720;               // "game_config"."screen_size"."height", an integer above 0
};

struct LaunchRequest {
  InstanceRequest instance;
  ClientSettings client;
  bool preload_only = false;  // "preloadOnly"
};

InstanceRequest read_instance_request(const core::json::Json& instance_config);
LaunchRequest read_launch_request(const core::json::Json& payload);

// "instanceConfig"."name" of the payload.
std::optional<std::string> instance_name_of(const core::json::Json& payload);
// "instanceConfig"."id" of the payload, JSON null when absent.
core::json::Json instance_id_of(const core::json::Json& payload);

}  // namespace app::game
