#pragma once
// The server's word on an instance before a launch: the server-owned keys copied over the page's
// instanceConfig, the whitelist and maintenance readers, the launcher installation's stable id and the Java
// system properties that carry the launch token into the game. Also the two lists the launch hands to the
// resource-pack sync, read from the instanceConfig.
//
// Everything here works on plain values and never reports an error: a missing or mistyped key falls back to
// the default each function states.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/lock/lock.hpp"
#include "src/store/app_store.hpp"

namespace app::upkeep {

using core::json::Json;

// The appConfig key of the launcher installation's id.
inline constexpr std::string_view kLauncherInstanceIdKey = "launcher_instance_id";

// Copies the server-owned keys of `server_entry` (one element of the config reply's `instances`) over
// `instance_config`, in this order: whitelist_active, whitelist, verify, ignored, maintenance, managed_files and
// graphics_backend (each the entry's value, or null when the entry lacks it); resource_packs (the entry's
// array, or an empty array); url (only when the entry's is a non-empty string). Nothing happens when
// `instance_config` is not an object.
void apply_server_instance_config(Json& instance_config, const Json& server_entry);

// True when an element of `whitelist` (a non-empty array) names the player: a string by uuid (dashes removed,
// lower-cased) or by name (lower-cased), an object by its string `uuid` or `name` the same way. Empty keys
// never match, on either side.
bool is_player_whitelisted(const Json& whitelist, std::string_view player_uuid, std::string_view player_name);

// The maintenance message while `maintenance.active` is JSON true: its non-empty string `message`, else
// "Serveur en maintenance". nullopt otherwise.
std::optional<std::string> read_maintenance(const Json& instance_config);

// The stored launcher instance id; when none (or an empty one) is stored, a new "INST_" + 32 lower-case hex
// digits of 16 secure random bytes, stored without description (which saves the store). The store lock is
// held from the read to the write, so concurrent callers all get the one id.
std::string get_or_create_launcher_instance_id(core::Guarded<store::AppStore>& store);

// The five launch properties, in order: -Dlauncher.token=<token>, -Dlauncher.instance=<id>,
// -Dlauncher.brand=AmbervaleMC, -Dlauncher.version=<application version>, -Dlauncher.timestamp=<Unix ms of
// `now`> (0 before the epoch). The texts carry the token: never log them.
std::vector<std::string> build_launch_token_args(
    std::string_view launch_token, std::string_view launcher_instance_id,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// One element of the instance configuration's `resource_packs` that names a pack.
struct ResourcePackEntry {
  std::string name;     // file name of the pack archive, relative to the instance's `resourcepacks` folder
  bool forced = false;  // the pack is obligatory
  friend bool operator==(const ResourcePackEntry&, const ResourcePackEntry&) = default;
};

// The entries of `instance_config.resource_packs` in array order: elements with a string `name`, `forced` the
// element's bool (false otherwise). Empty when the value is absent or not an array.
std::vector<ResourcePackEntry> resource_pack_entries(const Json& instance_config);

// The string elements of `instance_config.ignored`, in order; empty when absent or not an array.
std::vector<std::string> ignored_names(const Json& instance_config);

}  // namespace app::upkeep
