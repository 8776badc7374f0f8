/*
 * Turns loosely typed JSON into the plain structs the launch works on. read_launch_request hands
 * `instanceConfig` to read_instance_request and lays the values of `configClient` over the
 * defaults already in ClientSettings. The helpers replace a number, boolean or list of the wrong
 * kind by a fallback instead of reporting it. A refused managed file list is no failure here
 * either: it travels inside the result for the caller to examine.
 */
#include "src/game/launch_request.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

#include "src/game/managed_files.hpp"

namespace app::game {
namespace {

using core::json::Json;

using core::json::get_string;
using core::json::member_or_null;

// The launch's forgiving rules for numbers, booleans and lists (a string is core/json's get_string); a pointer that
// is malformed or finds nothing counts as absent.

// A JSON integer above 0; anything else (8.0, 0, -1, "8", absence) gives `fallback`.
std::uint64_t positive_int_at(const Json& value, std::string_view pointer, std::uint64_t fallback) {
  const Json* found = core::json::find(value, pointer);
  if (found == nullptr) return fallback;
  // Must come before the signed test, which also accepts unsigned values: 9223372036854775808
  // (2^63) read as int64 would turn negative and be lost to the fallback.
  if (found->is_number_unsigned()) {
    const auto n = found->get<std::uint64_t>();
    return n > 0 ? n : fallback;
  }
  // Reached by negative numbers and by values stored as signed; the cast is exact because only n >
  // 0 gets to it.
  if (found->is_number_integer()) {
    const auto n = found->get<std::int64_t>();
    return n > 0 ? static_cast<std::uint64_t>(n) : fallback;
  }
  return fallback;
}

// JSON true or false; anything else gives `fallback`.
bool bool_at(const Json& value, std::string_view pointer, bool fallback) {
  const Json* found = core::json::find(value, pointer);
  return found != nullptr && found->is_boolean() ? found->get<bool>() : fallback;
}

// The string elements of an array, in order; no array gives an empty list.
std::vector<std::string> string_list_at(const Json& value, std::string_view pointer) {
  const Json* found = core::json::find(value, pointer);
  return found != nullptr ? core::json::string_elements(*found) : std::vector<std::string>{};
}

// The string "42" and the number 42 both give 42, without quotes. Other JSON is written compactly,
// and invalid UTF-8 inside it is replaced, where a strict dump would throw.
std::string id_text_of(const Json& id) {
  if (id.is_null()) return {};
  if (id.is_string()) return id.get<std::string>();
  return id.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Empty text counts as blank, since the search finds nothing; only ASCII white space is
// considered.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

}  // namespace

InstanceRequest read_instance_request(const Json& config) {
  InstanceRequest out;
  out.name = get_string(config, "/name");
  out.id = instance_id_from_config(config);
  // Filled independently of `id`, so an identifier refused there still has its text here.
  out.id_text = id_text_of(member_or_null(config, "id"));
  out.data_directory = get_string(config, "/dataDirectory");
  out.loader_type = get_string(config, "/loadder/loadder_type");
  out.loader_version = get_string(config, "/loadder/loadder_version");
  out.minecraft_version = get_string(config, "/loadder/minecraft_version");
  out.ignored = upkeep::ignored_names(config);
  out.managed_files = parse_managed_files(core::json::member(config, "managed_files"));
  out.assets_url = get_string(config, "/url");
  out.verify = bool_at(config, "/verify", false);
  // An absent backend equals neither literal, and the match is case-sensitive: "Vulkan" leaves the
  // field empty.
  if (auto backend = get_string(config, "/graphics_backend"); backend == "opengl" || backend == "vulkan") {
    out.graphics_backend = std::move(backend);
  }
  out.resource_packs = upkeep::resource_pack_entries(config);
  // Uses `id_text`, so it has to stay below the line that fills it.
  out.nexo_pack = upkeep::find_managed_nexo_pack(out.id_text, member_or_null(config, "resource_packs"));
  return out;
}

LaunchRequest read_launch_request(const Json& payload) {
  LaunchRequest out;
  out.instance = read_instance_request(member_or_null(payload, "instanceConfig"));
  const Json& client = member_or_null(payload, "configClient");
  ClientSettings& settings = out.client;
  // Each field's current value is its fallback, so the defaults are written only in
  // ClientSettings. The two limits are read separately: a minimum of 10 without a maximum gives 10
  // and 8, a pair that check_memory_settings has to judge.
  settings.memory_min_gb = positive_int_at(client, "/java_config/java_memory/min", settings.memory_min_gb);
  settings.memory_max_gb = positive_int_at(client, "/java_config/java_memory/max", settings.memory_max_gb);
  settings.jvm_args = string_list_at(client, "/java_config/jvm_args");
  // Blankness decides only whether the path is taken; an accepted path keeps its surrounding
  // spaces.
  if (auto java = get_string(client, "/java_config/java_path"); java && !is_blank(*java)) {
    settings.java_path = std::move(java);
  }
  settings.download_concurrency =
      positive_int_at(client, "/launcher_config/download_multi", settings.download_concurrency);
  settings.intel_on_mac = bool_at(client, "/launcher_config/intelEnabledMac", settings.intel_on_mac);
  settings.width = positive_int_at(client, "/game_config/screen_size/width", settings.width);
  settings.height = positive_int_at(client, "/game_config/screen_size/height", settings.height);
  out.preload_only = core::json::bool_member(payload, "preloadOnly").value_or(false);
  return out;
}

std::optional<std::string> instance_name_of(const Json& payload) { return get_string(payload, "/instanceConfig/name"); }

// A missing `instanceConfig` reads as null, and so does the id looked up in it. The result is a
// value of its own, independent of later changes to the payload.
Json instance_id_of(const Json& payload) { return member_or_null(member_or_null(payload, "instanceConfig"), "id"); }

}  // namespace app::game
