#include "mc-launcher/minecraft/verify_cache.hpp"

#include <limits>
#include <system_error>

#include "core/fs/fs.hpp"
#include "mc-launcher/minecraft/json.hpp"

namespace mcl {
namespace {

bool record_has_duplicates(const strict_json::Document& doc, const std::string& pointer,
                           std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    if (doc.has_duplicate(pointer, key)) return true;
  }
  return false;
}

std::optional<VerifyCacheEntry> read_entry(const strict_json::Document& doc, const Json& value,
                                           const std::string& pointer) {
  if (!value.is_object() || record_has_duplicates(doc, pointer, {"size", "mtimeMs", "sha1"})) return std::nullopt;
  const Json* size = meta::member(value, "size");
  const Json* mtime = meta::member(value, "mtimeMs");
  const Json* sha1 = meta::member(value, "sha1");
  if (!size || !mtime || !sha1) return std::nullopt;
  VerifyCacheEntry entry;
  const auto s = meta::as_unsigned(*size);
  if (!s) return std::nullopt;
  entry.size = *s;
  if (mtime->is_number_integer() && !mtime->is_number_unsigned()) {
    entry.mtime_ms = mtime->get<std::int64_t>();
  } else if (mtime->is_number_unsigned() &&
             mtime->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    entry.mtime_ms = static_cast<std::int64_t>(mtime->get<std::uint64_t>());
  } else {
    return std::nullopt;
  }
  if (!sha1->is_string()) return std::nullopt;
  entry.sha1 = sha1->get<std::string>();
  return entry;
}

std::optional<VerifyCacheMap> read_cache(std::string_view text) {
  auto doc = strict_json::parse(text);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  if (record_has_duplicates(*doc, "", {"version", "entries"})) return std::nullopt;
  const Json* version = meta::member(doc->value, "version");
  if (!version) return std::nullopt;
  const auto v = meta::as_unsigned(*version);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

  VerifyCacheMap entries;
  if (const Json* all = meta::member(doc->value, "entries")) {
    if (!all->is_object()) return std::nullopt;
    entries.reserve(all->size());
    for (const auto& [key, value] : all->items()) {
      auto entry = read_entry(*doc, value, "/entries/" + strict_json::pointer_token(key));
      if (!entry) return std::nullopt;
      entries.emplace(key, std::move(*entry));
    }
  }
  if (*v != kVerifyCacheVersion) return std::nullopt;
  return entries;
}

}  // namespace

std::string verify_cache_path(std::string_view root, const std::optional<std::string>& instance_id) {
  std::string out(root);
  if (instance_id) {
    out += "/instances/";
    out += *instance_id;
  }
  out += "/";
  out += kVerifyCacheFileName;
  return out;
}

VerifyCacheMap load_verify_cache(const std::filesystem::path& path) {
  auto text = core::fs::read_file(path);
  if (!text) return {};
  auto entries = read_cache(*text);
  return entries ? std::move(*entries) : VerifyCacheMap{};
}

std::string serialize_verify_cache(const VerifyCacheMap& entries) {
  std::string out = R"({"version":2,"entries":{)";
  bool first = true;
  for (const auto& [key, entry] : entries) {
    if (!first) out += ',';
    first = false;
    out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
    out += R"(:{"size":)";
    out += std::to_string(entry.size);
    out += R"(,"mtimeMs":)";
    out += std::to_string(entry.mtime_ms);
    out += R"(,"sha1":)";
    out += Json(entry.sha1).dump(-1, ' ', false, Json::error_handler_t::replace);
    out += '}';
  }
  out += "}}";
  return out;
}

void save_verify_cache(const std::filesystem::path& path, VerifyCacheMap entries) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  const std::string bytes = serialize_verify_cache(entries);
  // A write cut short must not leave a truncated cache behind: replace the file in one rename.
  (void)core::fs::atomic_replace(path, bytes);
}

bool is_cache_entry_trusted(const VerifyCacheEntry& entry, std::uint64_t file_size, std::int64_t file_mtime_ms,
                            std::string_view expected_sha1) {
  return entry.size == file_size && entry.mtime_ms == file_mtime_ms && entry.sha1 == expected_sha1;
}

std::int64_t modification_time_ms(std::filesystem::file_time_type time) {
  using namespace std::chrono;
  const auto since_epoch = file_clock::to_sys(time).time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return duration_cast<milliseconds>(since_epoch).count();
}

}  // namespace mcl
