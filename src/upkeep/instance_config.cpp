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

std::string uuid_key(std::string_view text) { return core::text::to_lower_unicode(without_dashes(text)); }
std::string name_key(std::string_view text) { return core::text::to_lower_unicode(text); }

bool matches(const std::string& candidate, const std::string& player) { return !candidate.empty() && candidate == player; }

}  // namespace

void apply_server_instance_config(Json& instance_config, const Json& server_entry) {
  if (!instance_config.is_object()) return;
  const bool entry_is_object = server_entry.is_object();
  for (const std::string_view key : kServerOwnedKeys) {
    const std::string k(key);
    if (entry_is_object && server_entry.contains(k)) {
      instance_config[k] = server_entry.at(k);
    } else {
      instance_config[k] = nullptr;
    }
  }
  if (entry_is_object && server_entry.contains("resource_packs") && server_entry.at("resource_packs").is_array()) {
    instance_config["resource_packs"] = server_entry.at("resource_packs");
  } else {
    instance_config["resource_packs"] = Json::array();
  }
  if (entry_is_object && server_entry.contains("url")) {
    const Json& url = server_entry.at("url");
    if (url.is_string() && !url.get_ref<const std::string&>().empty()) instance_config["url"] = url;
  }
}

bool is_player_whitelisted(const Json& whitelist, std::string_view player_uuid, std::string_view player_name) {
  if (!whitelist.is_array() || whitelist.empty()) return false;
  const std::string uuid = uuid_key(player_uuid);
  const std::string name = name_key(player_name);
  for (const Json& element : whitelist) {
    if (element.is_string()) {
      const auto& text = element.get_ref<const std::string&>();
      if (!uuid.empty() && matches(uuid_key(text), uuid)) return true;
      if (!name.empty() && matches(name_key(text), name)) return true;
    } else if (element.is_object()) {
      const auto u = element.find("uuid");
      if (u != element.end() && u->is_string() && !uuid.empty() &&
          matches(uuid_key(u->get_ref<const std::string&>()), uuid)) {
        return true;
      }
      const auto n = element.find("name");
      if (n != element.end() && n->is_string() && !name.empty() &&
          matches(name_key(n->get_ref<const std::string&>()), name)) {
        return true;
      }
    }
  }
  return false;
}

std::optional<std::string> read_maintenance(const Json& instance_config) {
  if (!instance_config.is_object()) return std::nullopt;
  const auto maintenance = instance_config.find("maintenance");
  if (maintenance == instance_config.end() || !maintenance->is_object()) return std::nullopt;
  const auto active = maintenance->find("active");
  if (active == maintenance->end() || !active->is_boolean() || !active->get<bool>()) return std::nullopt;
  const auto message = maintenance->find("message");
  if (message != maintenance->end() && message->is_string() && !message->get_ref<const std::string&>().empty()) {
    return message->get<std::string>();
  }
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
  if (!instance_config.is_object()) return out;
  const auto packs = instance_config.find("resource_packs");
  if (packs == instance_config.end() || !packs->is_array()) return out;
  for (const Json& element : *packs) {
    if (!element.is_object()) continue;
    const auto name = element.find("name");
    if (name == element.end() || !name->is_string()) continue;
    const auto forced = element.find("forced");
    out.push_back({name->get<std::string>(), forced != element.end() && forced->is_boolean() && forced->get<bool>()});
  }
  return out;
}

std::vector<std::string> ignored_names(const Json& instance_config) {
  std::vector<std::string> out;
  if (!instance_config.is_object()) return out;
  const auto ignored = instance_config.find("ignored");
  if (ignored == instance_config.end() || !ignored->is_array()) return out;
  for (const Json& element : *ignored) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace app::upkeep
