#include "mc-launcher/minecraft/assets.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "core/fs/beneath.hpp"
#include "core/fs/fs.hpp"
#include "core/text/utf8.hpp"
#include "mc-launcher/minecraft/libraries.hpp"

namespace mcl {
namespace {

// "<hh>/<hash>" below the objects folder, or nullopt when the hash is too short, does not start with two
// plain characters, or would leave the folder.
std::optional<std::string> object_relative_path(const std::string& hash) {
  if (hash.size() < 2) return std::nullopt;
  const auto a = static_cast<unsigned char>(hash[0]);
  const auto b = static_cast<unsigned char>(hash[1]);
  if (a >= 0x80 || b >= 0x80) return std::nullopt;
  std::string rel = hash.substr(0, 2) + "/" + hash;
  if (!is_contained_relative_path("assets/objects/" + rel)) return std::nullopt;
  return rel;
}

bool is_plain_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Copies `source` to a new file below `folder` (never over anything already there). The source is read first,
// so a missing object leaves no empty copy behind.
std::expected<void, std::error_code> copy_new_file(const core::fs::Beneath& folder,
                                                   const std::vector<std::string>& parts,
                                                   const std::filesystem::path& source) {
  auto bytes = core::fs::read_file(source);
  if (!bytes) return std::unexpected(bytes.error());
  auto out = folder.create_file(parts, core::fs::Beneath::Create::Exclusive, 0644);
  if (!out) return std::unexpected(out.error());
  if (auto written = core::fs::write_all(out->get(), *bytes); !written) return written;
  if (!out->close()) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace

std::vector<BundleFile> asset_index_entries(std::string_view index_id, const Json& index,
                                            std::string_view asset_object_base) {
  std::vector<BundleFile> out;
  const std::string index_path = "assets/indexes/" + std::string(index_id) + ".json";
  if (is_contained_relative_path(index_path)) {
    BundleFile entry;
    entry.path = index_path;
    entry.label = "CFILE";
    entry.content = index.dump(-1, ' ', false, Json::error_handler_t::replace);
    out.push_back(std::move(entry));
  } else {
    spdlog::warn("[assets] Index d'assets ignoré, nom refusé : {}", index_id);
  }

  const Json* objects = meta::object_member(index, "objects");
  if (!objects) return out;
  out.reserve(out.size() + objects->size());
  for (const auto& [name, object] : objects->items()) {
    const std::string* hash_text = meta::string_member(object, "hash");
    const std::string hash = hash_text ? *hash_text : std::string();
    if (hash.size() < 2) continue;
    const auto rel = object_relative_path(hash);
    if (!rel) {
      spdlog::warn("[assets] Objet d'asset ignoré, empreinte refusée : {}", hash);
      continue;
    }
    BundleFile entry;
    entry.path = "assets/objects/" + *rel;
    entry.label = "Assets";
    entry.sha1 = hash;
    entry.size = meta::unsigned_member(object, "size");
    entry.url = std::string(asset_object_base) + "/" + *rel;
    out.push_back(std::move(entry));
  }
  return out;
}

core::Task<std::expected<std::vector<BundleFile>, LauncherError>> fetch_asset_index(EventSender events,
                                                                                  const FetchContext& context,
                                                                                  const Json& version_json,
                                                                                  std::string_view asset_object_base) {
  const std::string base(asset_object_base);  // copied before the first suspension
  std::string step = emit_step_start(events, "Asset index Mojang", "network");

  std::expected<std::vector<BundleFile>, LauncherError> result{std::vector<BundleFile>{}};
  const Json* asset_index = meta::member(version_json, "assetIndex");
  const std::string* url = asset_index ? meta::string_member(*asset_index, "url") : nullptr;
  if (asset_index && url && !url->empty()) {
    const std::string* id_text = meta::string_member(*asset_index, "id");
    const std::string id = id_text ? *id_text : std::string();
    core::http::Request request;
    request.url = *url;
    core::http::Client client = context.client;  // a handle sharing the context's connections
    auto reply = co_await client.send(std::move(request));
    if (!reply) {
      result = std::unexpected(LauncherError::http("Failed to fetch asset index: " + reply.error().to_string()));
    } else if (auto index = core::json::parse(reply->body); !index) {
      result = std::unexpected(LauncherError::http("Failed to fetch asset index: " + index.error().message));
    } else {
      result = asset_index_entries(id, *index, base);
    }
  }

  if (result) {
    emit_step_end(events, std::move(step));
  } else {
    emit_step_end(events, std::move(step), "error", std::nullopt, result.error().display());
  }
  co_return result;
}

std::expected<void, LauncherError> read_asset_index_file(const FetchContext& context, const Json& version_json) {
  namespace fs = std::filesystem;
  const std::string resources =
      context.instance_id ? context.root + "/instances/" + *context.instance_id + "/resources"
                          : context.root + "/resources";
  const std::string name = meta::string_or_empty(version_json, "assets");
  const std::string index_rel = "assets/indexes/" + name + ".json";
  if (!is_contained_relative_path(index_rel)) {
    spdlog::warn("[assets] Index d'assets hérité ignoré, nom refusé : {}", name);
    return {};
  }
  const fs::path index_path = context.root + "/" + index_rel;
  std::error_code ec;
  const auto status = fs::status(index_path, ec);
  if (ec || !fs::exists(status)) return {};

  auto text = core::fs::read_file(index_path);
  if (!text) return std::unexpected(LauncherError::loader("Failed to read assets index file: " + text.error().message()));
  if (!core::text::is_valid_utf8(*text)) {
    return std::unexpected(LauncherError::loader("Failed to read assets index file: stream did not contain valid UTF-8"));
  }
  auto index = core::json::parse(*text);
  if (!index) return std::unexpected(LauncherError::json(index.error().message));

  const Json* objects = meta::object_member(*index, "objects");
  if (!objects) return {};
  // Names come from the index: the copies are made below the resources folder without following a link found
  // there (the folder stays from run to run). It is opened, and made, with the first object to copy.
  std::optional<core::fs::Beneath> target;
  for (const auto& [asset_name, object] : objects->items()) {
    const std::string* hash = meta::string_member(object, "hash");
    if (!hash || hash->size() < 2 || !is_plain_ascii(*hash)) continue;
    const auto object_rel = object_relative_path(*hash);
    const auto parts = core::fs::safe_join(resources, asset_name) ? core::fs::relative_components(asset_name)
                                                                  : std::nullopt;
    if (!object_rel || !parts) {
      spdlog::warn("[assets] Asset hérité ignoré, chemin refusé : {}", asset_name);
      continue;
    }
    if (!target) {
      auto opened = core::fs::Beneath::make(resources);
      if (!opened) return std::unexpected(LauncherError::loader(opened.error().message()));
      target.emplace(std::move(*opened));
    }
    // The parent folders are made (a failure shows in the copy); anything already at the name, a link
    // included, is never replaced, even when it differs.
    if (auto folder = target->make_folders(std::span(*parts).first(parts->size() - 1))) {
      struct stat st {};
      if (::fstatat(folder->get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    }
    const fs::path source = context.root + "/assets/objects/" + *object_rel;
    if (auto copied = copy_new_file(*target, *parts, source); !copied) {
      return std::unexpected(LauncherError::loader(copied.error().message()));
    }
  }
  return {};
}

}  // namespace mcl
