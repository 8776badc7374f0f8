/*
 * Prepares what a launch takes from the server's JSON and from the launcher's store.
 * apply_server_instance_config has to run first, because read_maintenance, resource_pack_entries
 * and ignored_names read the configuration it changes and would otherwise see the page's values.
 * is_player_whitelisted works on a whitelist handed to it directly. The id kept in the store and
 * the launch token meet in build_launch_token_args; the store is the only state that outlives a
 * call.
 */
#include "src/upkeep/instance_config.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/crypto/crypto.hpp"
#include "core/text/utf8.hpp"
#include "src/shell/config.hpp"
#include "src/store/operations.hpp"

namespace app::upkeep {
namespace {

// For these keys the instance configuration has no say: its value is replaced even when the server
// sends none, so an old whitelist or maintenance notice cannot linger. resource_packs and url are
// handled apart because their fallback is not null.
constexpr std::array<std::string_view, 7> kServerOwnedKeys = {
    "whitelist_active", "whitelist", "verify", "ignored", "maintenance", "managed_files", "graphics_backend"};

std::string without_dashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '-') out += c;
  }
  return out;
}

// Both sides of a uuid comparison pass through here, so "AB-12" and "ab12" give the same key.
std::string uuid_key(std::string_view text) { return core::text::to_lower_unicode(without_dashes(text)); }
std::string name_key(std::string_view text) { return core::text::to_lower_unicode(text); }

// The candidate needs its own test for emptiness, since a listed text made only of dashes shrinks
// to an empty uuid key.
bool matches(const std::string& candidate, const std::string& player) { return !candidate.empty() && candidate == player; }

}  // namespace

void apply_server_instance_config(Json& instance_config, const Json& server_entry) {
  if (!instance_config.is_object()) return;
  for (const std::string_view key : kServerOwnedKeys) {
    instance_config[std::string(key)] = core::json::member_or_null(server_entry, key);
  }
  const Json* packs = core::json::array_member(server_entry, "resource_packs");
  // The fallback to an empty array drops packs the configuration listed before.
  instance_config["resource_packs"] = packs != nullptr ? *packs : Json::array();
  // Unlike the other keys, a missing or empty url leaves the configuration's own value in place.
  if (const std::string* url = core::json::string_member(server_entry, "url"); url != nullptr && !url->empty()) {
    instance_config["url"] = *url;
  }
}

bool is_player_whitelisted(const Json& whitelist, std::string_view player_uuid, std::string_view player_name) {
  // An empty or mistyped whitelist admits nobody. Whether the whitelist applies at all
  // (whitelist_active) is not looked at here.
  if (!whitelist.is_array() || whitelist.empty()) return false;
  const std::string uuid = uuid_key(player_uuid);
  const std::string name = name_key(player_name);
  for (const Json& element : whitelist) {
    if (element.is_string()) {
      const auto& text = element.get_ref<const std::string&>();
      // A plain string does not say which kind it is, so both readings are tried: "a-b" is
      // compared as "ab" with the uuid and as "a-b" with the name.
      if (!uuid.empty() && matches(uuid_key(text), uuid)) return true;
      if (!name.empty() && matches(name_key(text), name)) return true;
    } else if (element.is_object()) {
      const std::string* u = core::json::string_member(element, "uuid");
      if (u != nullptr && !uuid.empty() && matches(uuid_key(*u), uuid)) return true;
      // A uuid that differs does not rule the element out; its name can still match.
      const std::string* n = core::json::string_member(element, "name");
      if (n != nullptr && !name.empty() && matches(name_key(*n), name)) return true;
    }
  }
  return false;
}

std::optional<std::string> read_maintenance(const Json& instance_config) {
  const Json* maintenance = core::json::object_member(instance_config, "maintenance");
  // A missing or mistyped `active` compares unequal to true, just as false does, so maintenance is
  // off in all three cases.
  if (maintenance == nullptr || core::json::bool_member(*maintenance, "active") != true) return std::nullopt;
  const std::string* message = core::json::string_member(*maintenance, "message");
  if (message != nullptr && !message->empty()) return *message;
  return std::string("Serveur en maintenance");
}

std::string get_or_create_launcher_instance_id(core::Guarded<store::AppStore>& store) {
  auto locked = core::lock_or_recover(store);
  if (auto stored = store::get_config_value(*locked, kLauncherInstanceIdKey); stored && !stored->empty()) {
    return *stored;
  }
  std::string id = "INST_" + core::crypto::to_hex(core::crypto::random_bytes(16));
  store::set_config_value(*locked, kLauncherInstanceIdKey, id, std::nullopt);
  return id;
}

// Each string is one complete argument, key and value joined, so it has to reach the process as a
// single element.
std::vector<std::string> build_launch_token_args(std::string_view launch_token, std::string_view launcher_instance_id,
                                                 std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  const long long millis =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  std::vector<std::string> args;
  args.reserve(5);
  args.push_back("-Dlauncher.token=" + std::string(launch_token));
  args.push_back("-Dlauncher.instance=" + std::string(launcher_instance_id));
  args.push_back("-Dlauncher.brand=" + std::string(shell::kProductName));
  args.push_back("-Dlauncher.version=" + std::string(shell::kVersion));
  args.push_back("-Dlauncher.timestamp=" + std::to_string(millis));
  return args;
}

std::vector<ResourcePackEntry> resource_pack_entries(const Json& instance_config) {
  std::vector<ResourcePackEntry> out;
  const Json* packs = core::json::array_member(instance_config, "resource_packs");
  if (packs == nullptr) return out;
  for (const Json& element : *packs) {
    const std::string* name = core::json::string_member(element, "name");
    // Skipped elements leave no gap, so a position in the result need not be the position in the
    // JSON array. Repeated names are kept.
    if (name == nullptr) continue;
    out.push_back({*name, core::json::bool_member(element, "forced").value_or(false)});
  }
  return out;
}

std::vector<std::string> ignored_names(const Json& instance_config) {
  return core::json::string_elements(core::json::member_or_null(instance_config, "ignored"));
}

}  // namespace app::upkeep
