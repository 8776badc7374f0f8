#include "mc-launcher/minecraft/arguments.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>

#include "core/fs/fs.hpp"
#include "core/text/text.hpp"
#include "mc-launcher/minecraft/libraries.hpp"
#include "mc-launcher/minecraft/maven.hpp"

namespace mcl {
namespace {

using core::text::replace_all;
using meta::array_member;
using meta::object_member;
using meta::string_member;
using meta::string_or_empty;

// Platform key of the class path's natives and rules checks.
std::string classpath_platform_key(std::string_view os_name) {
  if (os_name == "win32") return "windows";
  if (os_name == "darwin") return "osx";
  if (os_name == "linux") return "linux";
  return {};
}

// "-Xdock:name" and "-Xdock:icon" from the asset index on disk, when it names the game icon.
void add_dock_icon(std::vector<std::string>& out, const ArgumentsContext& context, const Json& version_json) {
  const std::string assets = string_or_empty(version_json, "assets");
  const std::string index_rel = "assets/indexes/" + assets + ".json";
  if (!is_contained_relative_path(index_rel)) return;
  auto text = core::fs::read_file(context.data_dir + "/" + index_rel);
  if (!text) return;
  auto index = core::json::parse(*text);
  if (!index) return;
  const Json* objects = meta::member(*index, "objects");
  const Json* icon = objects ? meta::member(*objects, "icons/minecraft.icns") : nullptr;
  const std::string* hash = icon ? string_member(*icon, "hash") : nullptr;
  if (!hash || hash->size() < 2) return;
  const std::string object_rel = "assets/objects/" + hash->substr(0, 2) + "/" + *hash;
  if (!is_contained_relative_path(object_rel)) return;
  out.emplace_back("-Xdock:name=Minecraft");
  out.push_back("-Xdock:icon=" + context.data_dir + "/" + object_rel);
}

}  // namespace

ArgumentsContext new_arguments_context(ArgumentInputs inputs, const TargetPlatform& platform) {
  ArgumentsContext context;
  static_cast<ArgumentInputs&>(context) = std::move(inputs);
  context.os_name = platform.os_name;
  context.classpath_separator = platform.classpath_separator;
  return context;
}

std::optional<std::string> natives_dir(const ArgumentsContext& context, const Json& version_json) {
  const std::string id = string_or_empty(version_json, "id");
  const std::string rel = "versions/" + id + "/natives";
  if (!is_contained_relative_path(rel)) {
    spdlog::warn("[arguments] Identifiant de version refusé pour le dossier natives");
    return std::nullopt;
  }
  return context.data_dir + "/" + rel;
}

void keep_stack_shadow_pages_args(std::vector<std::string>& out, const Json& items) {
  if (!items.is_array()) return;
  for (const Json& item : items) {
    if (item.is_string() && item.get_ref<const std::string&>().starts_with("-XX:StackShadowPages=")) {
      out.push_back(item.get<std::string>());
    }
  }
}

std::vector<std::string> build_jvm_arguments(const ArgumentsContext& context, const Json& version_json) {
  std::vector<std::string> out;
  const auto natives = natives_dir(context, version_json);

  out.push_back("-Xms" + context.memory_min);
  out.push_back("-Xmx" + context.memory_max);
  out.emplace_back("-XX:+UnlockExperimentalVMOptions");
  out.emplace_back("-XX:G1NewSizePercent=20");
  out.emplace_back("-XX:G1ReservePercent=20");
  out.emplace_back("-XX:MaxGCPauseMillis=50");
  out.emplace_back("-XX:G1HeapRegionSize=32M");
  out.emplace_back("-Dfml.ignoreInvalidMinecraftCertificates=true");
  if (natives) {
    out.push_back("-Djna.tmpdir=" + *natives);
    out.push_back("-Dorg.lwjgl.system.SharedLibraryExtractPath=" + *natives);
    out.push_back("-Dio.netty.native.workdir=" + *natives);
  }

  if (!meta::member(version_json, "minecraftArguments")) {
    if (const Json* arguments = meta::member(version_json, "arguments")) {
      if (const Json* jvm = array_member(*arguments, "jvm")) keep_stack_shadow_pages_args(out, *jvm);
    }
    if (context.os_name == "win32") {
      out.emplace_back("-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump");
    } else if (context.os_name == "darwin") {
      out.emplace_back("-XstartOnFirstThread");
    } else if (context.os_name == "linux") {
      out.emplace_back("-Xss1M");
    }
  }

  if (context.block_game_services) {
    for (const char* property : {"-Dminecraft.api.auth.host=", "-Dminecraft.api.account.host=",
                                 "-Dminecraft.api.session.host=", "-Dminecraft.api.services.host="}) {
      out.push_back(property + context.blocked_services_url);
    }
  }

  if (natives && meta::member(version_json, "nativesList")) out.push_back("-Djava.library.path=" + *natives);

  if (context.os_name == "darwin") add_dock_icon(out, context, version_json);

  out.insert(out.end(), context.jvm_args.begin(), context.jvm_args.end());
  return out;
}

std::optional<VersionTriple> split_version_numbers(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
  if (i == text.size()) return std::nullopt;

  std::uint64_t runs[3] = {0, 0, 0};
  int count = 0;
  while (count < 3 && i < text.size() && text[i] >= '0' && text[i] <= '9') {
    std::uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++i;
    }
    runs[count++] = value;
    // A single '.' continues with the next run; anything else ends the reading.
    if (count < 3 && i < text.size() && text[i] == '.') {
      ++i;
    } else {
      break;
    }
  }
  return VersionTriple{runs[0], runs[1], runs[2]};
}

std::vector<const Json*> collect_library_values(const Json* profile_libraries, const Json* version_libraries) {
  std::vector<const Json*> out;
  for (const Json* list : {profile_libraries, version_libraries}) {
    if (!list || !list->is_array()) continue;
    for (const Json& item : *list) out.push_back(&item);
  }
  return out;
}

std::pair<std::vector<std::string>, std::optional<std::string>> build_classpath(const ArgumentsContext& context,
                                                                                const Json& version_json,
                                                                                const Json* loader_profile) {
  const Json* profile_libraries = loader_profile ? array_member(*loader_profile, "libraries") : nullptr;
  const auto libraries = collect_library_values(profile_libraries, array_member(version_json, "libraries"));

  bool window_open = false;
  if (const auto requested = split_version_numbers(context.minecraft_version)) {
    window_open = context.os_name == "win32" && *requested >= VersionTriple{1, 14, 4} &&
                  *requested <= VersionTriple{1, 18, 2};
  }

  struct Kept {
    const Json* library;
    VersionTriple triple;
  };
  std::map<std::string, Kept> by_key;
  std::vector<std::string> key_order;
  for (const Json* library : libraries) {
    const std::string* name = string_member(*library, "name");
    if (!name) continue;
    const MavenPath mp = maven_path(*name);
    const auto triple = split_version_numbers(mp.version);
    if (!triple) continue;
    const auto slash = mp.dir.rfind('/');
    const std::string key = mp.dir.substr(0, slash == std::string::npos ? 0 : slash) + "/" +
                            replace_all(mp.file, "-" + mp.version, "");
    auto [it, inserted] = by_key.try_emplace(key, Kept{library, *triple});
    if (inserted) {
      key_order.push_back(key);
    } else if (window_open && *triple > it->second.triple) {
      it->second = Kept{library, *triple};
    }
  }

  const std::string platform_key = classpath_platform_key(context.os_name);
  std::vector<std::string> entries;
  for (const auto& key : key_order) {
    const Json& library = *by_key.at(key).library;
    const std::string& name = library["name"].get_ref<const std::string&>();
    const std::string* loader = string_member(library, "loader");
    const std::string& base = loader ? *loader : context.data_dir;
    if (loader && name.starts_with("org.apache.logging.log4j:log4j-slf4j2-impl")) continue;
    if (const Json* natives = object_member(library, "natives")) {
      if (!natives->contains(platform_key) && !natives->contains(context.os_name)) continue;
    } else if (const Json* rules = array_member(library, "rules"); rules && !rules->empty()) {
      if (const Json* os = meta::member((*rules)[0], "os")) {
        const std::string* os_name = string_member(*os, "name");
        if (!os_name || *os_name != platform_key) continue;
      }
    }
    const MavenPath mp = maven_path(name);
    const std::string rel = "libraries/" + mp.dir + "/" + mp.file;
    if (!is_contained_relative_path(rel)) {
      spdlog::warn("[arguments] Bibliothèque ignorée du class path, chemin refusé");
      continue;
    }
    entries.push_back(base + "/" + rel);
  }

  const bool old_forge = loader_profile && meta::member(*loader_profile, "isOldForge") &&
                         (*loader_profile)["isOldForge"].is_boolean() && (*loader_profile)["isOldForge"].get<bool>();
  if (old_forge) {
    if (const std::string* jar = string_member(*loader_profile, "jarPath")) entries.push_back(*jar);
  } else if (context.client_jar) {
    entries.push_back(*context.client_jar);
  } else {
    const std::string id = string_or_empty(version_json, "id");
    const std::string rel = "versions/" + id + "/" + id + ".jar";
    if (is_contained_relative_path(rel)) {
      entries.push_back(context.data_dir + "/" + rel);
    } else {
      spdlog::warn("[arguments] Identifiant de version refusé pour le jar du jeu");
    }
  }

  std::unordered_set<std::string> file_names;
  std::string classpath;
  bool first = true;
  for (const auto& entry : entries) {
    const auto slash = entry.rfind('/');
    const std::string file_name = slash == std::string::npos ? entry : entry.substr(slash + 1);
    if (file_name.empty() || !file_names.insert(file_name).second) continue;
    if (!first) classpath += context.classpath_separator;
    first = false;
    classpath += entry;
  }

  std::optional<std::string> main_class;
  if (const std::string* m = loader_profile ? string_member(*loader_profile, "mainClass") : nullptr) {
    main_class = *m;
  } else if (const std::string* v = string_member(version_json, "mainClass")) {
    main_class = *v;
  }
  return {{"-cp", std::move(classpath)}, std::move(main_class)};
}

std::vector<Json> split_argument_string(std::string_view text) {
  std::vector<Json> out;
  std::size_t start = 0;
  while (true) {
    const auto space = text.find(' ', start);
    if (space == std::string_view::npos) {
      out.emplace_back(std::string(text.substr(start)));
      return out;
    }
    out.emplace_back(std::string(text.substr(start, space - start)));
    start = space + 1;
  }
}

std::vector<std::string> build_game_arguments(const ArgumentsContext& context, const Json& version_json,
                                              const Json* loader_profile) {
  std::vector<Json> items;
  if (const std::string* legacy = string_member(version_json, "minecraftArguments")) {
    items = split_argument_string(*legacy);
  } else if (const Json* game = core::json::find(version_json, "/arguments/game"); game && game->is_array()) {
    items.assign(game->begin(), game->end());
  }

  if (loader_profile) {
    if (const std::string* extra = string_member(*loader_profile, "minecraftArguments")) {
      auto more = split_argument_string(*extra);
      items.insert(items.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    std::unordered_set<std::string> seen;
    std::vector<Json> unique;
    unique.reserve(items.size());
    for (auto& item : items) {
      if (item.is_string() && !seen.insert(item.get<std::string>()).second) continue;
      unique.push_back(std::move(item));
    }
    items = std::move(unique);
  }

  const std::string version_id = string_or_empty(version_json, "id");
  const auto& auth = context.auth;
  std::string user_type;
  if (version_id.size() >= 4 && version_id.starts_with("1.16")) {
    user_type = "Xbox";
  } else if (auth.meta.type == "Xbox") {
    user_type = "msa";
  } else {
    user_type = auth.meta.type;
  }
  std::string version_name = version_id;
  if (const std::string* profile_id = loader_profile ? string_member(*loader_profile, "id") : nullptr) {
    version_name = *profile_id;
  }
  const std::string* assets = string_member(version_json, "assets");
  const bool legacy_assets = assets && (*assets == "legacy" || *assets == "pre-1.6");
  const std::string assets_dir = context.data_dir + (legacy_assets ? "/resources" : "/assets");
  const std::string game_dir =
      context.instance_id ? context.data_dir + "/instances/" + *context.instance_id : context.data_dir;
  const std::string asset_index_name = core::json::get_string(version_json, "/assetIndex/id").value_or("");

  const std::pair<std::string_view, std::string> placeholders[] = {
      {"${auth_access_token}", auth.access_token},
      {"${auth_session}", auth.access_token},
      {"${auth_player_name}", auth.name},
      {"${auth_uuid}", auth.uuid},
      {"${auth_xuid}", auth.xboxAccount.xuid.empty() ? auth.access_token : auth.xboxAccount.xuid},
      {"${user_properties}", auth.user_properties},
      {"${user_type}", user_type},
      {"${version_name}", version_name},
      {"${assets_index_name}", asset_index_name},
      {"${game_directory}", game_dir},
      {"${assets_root}", assets_dir},
      {"${game_assets}", assets_dir},
      {"${version_type}", string_or_empty(version_json, "type")},
      {"${clientid}", auth.client_token.empty() ? auth.access_token : auth.client_token},
  };

  std::vector<std::string> out;
  out.reserve(items.size() + 4 + context.game_args.size());
  for (const auto& item : items) {
    if (!item.is_string()) continue;
    const std::string& text = item.get_ref<const std::string&>();
    const auto* hit = std::find_if(std::begin(placeholders), std::end(placeholders),
                                   [&](const auto& p) { return p.first == text; });
    out.push_back(hit != std::end(placeholders) ? hit->second : text);
  }
  if (context.window_width && context.window_height) {
    out.emplace_back("--width");
    out.push_back(std::to_string(*context.window_width));
    out.emplace_back("--height");
    out.push_back(std::to_string(*context.window_height));
  }
  out.insert(out.end(), context.game_args.begin(), context.game_args.end());
  return out;
}

LaunchArguments build_launch_arguments(const ArgumentsContext& context, const Json& version_json,
                                       const Json* loader_profile) {
  LaunchArguments out;
  out.game_args = build_game_arguments(context, version_json, loader_profile);
  out.jvm_args = build_jvm_arguments(context, version_json);
  auto [classpath_args, main_class] = build_classpath(context, version_json, loader_profile);
  out.classpath_args = std::move(classpath_args);
  out.main_class = std::move(main_class);
  return out;
}

ProfileArguments read_profile_arguments(std::string_view loader_dir, std::string_view os_name,
                                        const Json* loader_profile, std::string_view version_name) {
  ProfileArguments out;
  if (!loader_profile) return out;
  const Json* arguments = meta::member(*loader_profile, "arguments");
  if (!arguments) return out;
  if (const std::string* main_class = string_member(*loader_profile, "mainClass")) out.main_class = *main_class;
  if (const Json* game = array_member(*arguments, "game")) {
    for (const Json& item : *game) {
      if (item.is_string()) out.game.push_back(item.get<std::string>());
    }
  }
  if (const Json* jvm = array_member(*arguments, "jvm")) {
    const std::string library_dir = std::string(loader_dir) + "/libraries";
    const std::string separator = os_name == "win32" ? ";" : ":";
    for (const Json& item : *jvm) {
      if (!item.is_string()) continue;
      std::string text = replace_all(item.get<std::string>(), "${version_name}", version_name);
      text = replace_all(std::move(text), "${library_directory}", library_dir);
      text = replace_all(std::move(text), "${classpath_separator}", separator);
      out.jvm.push_back(std::move(text));
    }
  }
  return out;
}

}  // namespace mcl
