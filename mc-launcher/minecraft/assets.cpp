#include "mc-launcher/minecraft/assets.hpp"

#include <spdlog/spdlog.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "core/crypto/crypto.hpp"
#include "core/fs/beneath.hpp"
#include "core/fs/fs.hpp"
#include "core/json/scanner.hpp"
#include "core/text/utf8.hpp"
#include "mc-launcher/minecraft/libraries.hpp"

namespace mcl {
namespace {

// Whether every byte is an ASCII letter or digit. Without a branch per byte: the bytes of a hash are letters
// and digits in no order, which no branch predictor follows.
bool letters_and_digits(std::string_view text) {
  static constexpr std::array<std::uint8_t, 256> kPlain = [] {
    std::array<std::uint8_t, 256> plain{};
    for (int c = '0'; c <= '9'; ++c) plain[static_cast<std::size_t>(c)] = 1;
    for (int c = 'a'; c <= 'z'; ++c) plain[static_cast<std::size_t>(c)] = 1;
    for (int c = 'A'; c <= 'Z'; ++c) plain[static_cast<std::size_t>(c)] = 1;
    return plain;
  }();
  std::uint8_t all = 1;
  for (const char c : text) all &= kPlain[static_cast<unsigned char>(c)];
  return all != 0;
}

// Whether "<hh>/<hash>" stays below the objects folder (the first two characters must be plain ones).
bool object_path_allowed(std::string_view hash) {
  if (static_cast<unsigned char>(hash[0]) >= 0x80 || static_cast<unsigned char>(hash[1]) >= 0x80) return false;
  // Letters and digits alone (every real hash) cannot leave the folder; anything else takes the full check.
  if (letters_and_digits(hash)) return true;
  std::string path = "assets/objects/";
  path.append(hash.substr(0, 2)).append(1, '/').append(hash);
  return is_contained_relative_path(path);
}

// Adds an object in name order; nothing for a hash of fewer than two characters or one that is refused.
void add_object(AssetObjects& out, std::string_view hash, std::optional<std::uint64_t> size) {
  if (hash.size() < 2) return;
  if (!object_path_allowed(hash)) {
    spdlog::warn("[assets] Objet d'asset ignoré, empreinte refusée");
    return;
  }
  out.add(hash, size);
}

std::optional<BundleFile> index_entry(std::string_view index_id, std::string content) {
  const std::string index_path = "assets/indexes/" + std::string(index_id) + ".json";
  if (!is_contained_relative_path(index_path)) {
    spdlog::warn("[assets] Index d'assets ignoré, nom refusé");
    return std::nullopt;
  }
  BundleFile entry;
  entry.path = index_path;
  entry.label = "CFILE";
  entry.content = std::move(content);
  return entry;
}

// The entries of one index document: the index itself (compact, keys sorted), then its objects.
BundleList index_list(std::string_view index_id, const Json& index, std::string_view asset_object_base) {
  BundleList out;
  if (auto entry = index_entry(index_id, index.dump(-1, ' ', false, Json::error_handler_t::replace))) {
    out.files.push_back(std::move(*entry));
  }
  out.objects_at = out.files.size();
  out.objects = AssetObjects(std::string(asset_object_base));
  const Json* objects = meta::object_member(index, "objects");
  if (!objects) return out;
  out.objects.reserve(objects->size());
  for (const auto& [name, object] : objects->items()) {
    const std::string* hash = meta::string_member(object, "hash");
    add_object(out.objects, hash ? std::string_view(*hash) : std::string_view(), meta::unsigned_member(object, "size"));
  }
  return out;
}

// An object written as the stored copy writes it, {"hash":"<letters and digits>","size":<digits>}, read at
// `pos` of `text`: the position after it, or npos when it is written in any other way. A hash of 40 lower-case
// hexadecimal characters (every real one) is decoded into `digest` on the way, and `decoded` says so.
std::size_t read_plain_object(std::string_view text, std::size_t pos, std::string_view& hash,
                              std::optional<std::uint64_t>& size, std::array<std::uint8_t, 20>& digest,
                              bool& decoded) {
  constexpr std::string_view kHead = R"({"hash":")";
  constexpr std::string_view kMiddle = R"(","size":)";
  if (text.substr(pos, kHead.size()) != kHead) return std::string_view::npos;
  pos += kHead.size();
  const std::size_t hash_end = text.find('"', pos);
  if (hash_end == std::string_view::npos || hash_end == pos) return std::string_view::npos;
  hash = text.substr(pos, hash_end - pos);
  decoded = decode_sha1_hex(hash, digest);
  if (!decoded && !letters_and_digits(hash)) return std::string_view::npos;
  pos = hash_end;
  if (text.substr(pos, kMiddle.size()) != kMiddle) return std::string_view::npos;
  pos += kMiddle.size();
  const std::size_t digits = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  if (pos == digits || (text[digits] == '0' && pos - digits > 1) || pos >= text.size() || text[pos] != '}') {
    return std::string_view::npos;
  }
  size = core::json::unsigned_integer(text.substr(digits, pos - digits));  // none beyond 64 bits, as the tree
  return pos + 1;
}

// The objects of an index held as text, read without building a tree, straight into their compact form.
// Gives up (nullopt) on what a stored copy never holds: asset names out of order or written with escapes, a
// member given twice. The caller then reads the document the long way.
std::optional<AssetObjects> objects_of_text(std::string_view text, std::string_view asset_object_base) {
  core::json::Scanner in(text);
  AssetObjects out{std::string(asset_object_base)};
  std::string scratch;
  std::string hash_scratch;  // a hash written with escapes, decoded
  std::string_view name;
  bool escaped = false;
  bool seen_objects = false;
  if (!in.take('{')) return std::nullopt;
  if (in.take('}')) return in.at_end() ? std::optional(std::move(out)) : std::nullopt;
  do {
    if (!in.string(name, scratch, &escaped) || escaped || !in.take(':')) return std::nullopt;
    if (name != "objects") {
      if (!in.skip_value(1)) return std::nullopt;
      continue;
    }
    if (seen_objects) return std::nullopt;
    seen_objects = true;
    if (in.peek() != '{') {
      if (!in.skip_value(1)) return std::nullopt;
      continue;
    }
    in.take('{');
    if (in.take('}')) continue;
    out.reserve(text.size() / 64);
    std::string_view previous;
    bool first = true;
    do {
      std::string_view asset;
      if (!in.string(asset, scratch, &escaped) || escaped || !in.take(':')) return std::nullopt;
      if (!first && !(previous < asset)) return std::nullopt;
      previous = asset;
      first = false;
      std::string_view hash;
      std::optional<std::uint64_t> size;
      std::array<std::uint8_t, 20> digest{};
      bool decoded = false;
      if (const auto after = read_plain_object(text, in.offset(), hash, size, digest, decoded);
          after != std::string_view::npos) {
        in.seek(after);
        if (decoded) {
          out.add(digest, size);
        } else if (hash.size() >= 2) {
          out.add(hash, size);  // letters and digits: stays below
        }
        continue;
      }
      if (in.peek() != '{') {
        if (!in.skip_value(2)) return std::nullopt;
        continue;
      }
      in.take('{');
      bool has_hash = false, has_size = false;
      if (!in.take('}')) {
        do {
          std::string_view member;
          if (!in.string(member, scratch, &escaped) || escaped || !in.take(':')) return std::nullopt;
          if (member == "hash") {
            if (has_hash) return std::nullopt;
            has_hash = true;
            if (in.peek() == '"') {
              if (!in.string(hash, hash_scratch)) return std::nullopt;
            } else if (!in.skip_value(3)) {
              return std::nullopt;
            }
          } else if (member == "size") {
            if (has_size) return std::nullopt;
            has_size = true;
            const char c = in.peek();
            std::string_view number;
            if (c == '-' || (c >= '0' && c <= '9')) {
              if (!in.number(number)) return std::nullopt;
              size = core::json::unsigned_integer(number);
            } else if (!in.skip_value(3)) {
              return std::nullopt;
            }
          } else if (!in.skip_value(3)) {
            return std::nullopt;
          }
        } while (in.take(','));
        if (!in.take('}')) return std::nullopt;
      }
      add_object(out, hash, size);
    } while (in.take(','));
    if (!in.take('}')) return std::nullopt;
  } while (in.take(','));
  if (!in.take('}') || !in.at_end()) return std::nullopt;
  return out;
}

// Beside the stored copy of an index, "<copy>.sha1" remembers the SHA-1 of the index as it was downloaded and
// the SHA-1 of the stored copy: {"downloaded":"<40 hex>","stored":"<40 hex>"}.
std::string index_record_path(std::string_view index_path) { return std::string(index_path) + ".sha1"; }

std::string index_record(std::string_view downloaded_sha1, std::string_view stored_sha1) {
  return Json{{"downloaded", downloaded_sha1}, {"stored", stored_sha1}}.dump();
}

std::string sha1_text(std::string_view bytes) { return core::crypto::to_hex(core::crypto::sha1(bytes)); }

// The entries of the stored copy, when it is known to come from the index the version names: the record
// beside it names `source_sha1` as the downloaded index's SHA-1, and the copy still has the SHA-1 the record
// gives. Otherwise nullopt, and the index is fetched. Blocking.
std::optional<BundleList> kept_index_entries(const std::string& root, std::string_view index_id,
                                             std::string_view source_sha1, std::string_view asset_object_base) {
  auto index = index_entry(index_id, std::string());
  if (!index) return std::nullopt;
  const std::string copy_path = root + "/" + index->path;
  auto record_text = core::fs::read_file(index_record_path(copy_path));
  if (!record_text) return std::nullopt;
  const auto record = core::json::parse(*record_text);
  if (!record || !record->is_object()) return std::nullopt;
  const std::string* downloaded = meta::string_member(*record, "downloaded");
  const std::string* stored = meta::string_member(*record, "stored");
  if (!downloaded || !stored || *downloaded != source_sha1) return std::nullopt;
  auto copy = core::fs::read_file(copy_path);
  if (!copy) return std::nullopt;

  // The copy's digest and its reading, side by side.
  bool intact = false;
  std::optional<AssetObjects> objects;
  core::parallel_for(2, 1, [&](std::size_t piece) {
    if (piece == 0) {
      intact = sha1_text(*copy) == *stored;
    } else {
      objects = objects_of_text(*copy, asset_object_base);
    }
  });
  if (!intact) return std::nullopt;

  BundleList out;
  if (objects) {
    out.files.push_back(std::move(*index));
    out.objects = std::move(*objects);
    out.objects_at = 1;
  } else {
    auto document = core::json::parse(*copy);
    if (!document) return std::nullopt;
    out = index_list(index_id, *document, asset_object_base);
  }
  out.files.front().content = std::move(*copy);  // the copy itself, as it is stored
  BundleFile record_entry;
  record_entry.path = index_record_path(out.files.front().path);
  record_entry.label = "CFILE";
  record_entry.content = std::move(*record_text);
  out.files.push_back(std::move(record_entry));
  return out;
}

// Returns to the system the memory freed in this process's allocator (the document tree of a large index is
// tens of megabytes in thousands of small blocks, freed on a pool thread whose allocator would otherwise keep
// them while the downloads allocate elsewhere).
void give_back_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// The entries of a downloaded index. With `remember_source`, a last "CFILE" entry records beside the copy the
// SHA-1 of the index as downloaded and of the copy; the verification writes it after the copy, so a copy
// that could not be written never matches it.
std::expected<BundleList, LauncherError> read_downloaded_index(const std::string& body, std::string_view index_id,
                                                              std::string_view asset_object_base,
                                                              bool remember_source) {
  BundleList entries;
  {
    auto index = core::json::parse(body);
    if (!index) return std::unexpected(LauncherError::http("Failed to fetch asset index: " + index.error().message));
    entries = index_list(index_id, *index, asset_object_base);
  }
  give_back_freed_memory();
  if (remember_source && !entries.files.empty() && entries.files.front().label == "CFILE") {
    BundleFile record;
    record.path = index_record_path(entries.files.front().path);
    record.label = "CFILE";
    record.content = index_record(sha1_text(body), sha1_text(*entries.files.front().content));
    entries.files.push_back(std::move(record));
  }
  return entries;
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
  return index_list(index_id, index, asset_object_base).expanded();
}

core::Task<std::expected<std::vector<BundleFile>, LauncherError>> fetch_asset_index(EventSender events,
                                                                                  const FetchContext& context,
                                                                                  const Json& version_json,
                                                                                  std::string_view asset_object_base) {
  auto list = co_await fetch_asset_objects(std::move(events), context, version_json, std::string(asset_object_base));
  if (!list) co_return std::unexpected(list.error());
  co_return std::move(*list).expanded();
}

core::Task<std::expected<BundleList, LauncherError>> fetch_asset_objects(EventSender events,
                                                                         const FetchContext& context,
                                                                         const Json& version_json,
                                                                         std::string asset_object_base) {
  const std::string base = std::move(asset_object_base);
  std::string step = emit_step_start(events, "Asset index Mojang", "network");

  std::expected<BundleList, LauncherError> result{BundleList{}};
  const Json* asset_index = meta::member(version_json, "assetIndex");
  const std::string* url = asset_index ? meta::string_member(*asset_index, "url") : nullptr;
  if (asset_index && url && !url->empty()) {
    const std::string* id_text = meta::string_member(*asset_index, "id");
    const std::string id = id_text ? *id_text : std::string();
    // The SHA-1 the version gives for its index: when the stored copy is known to come from that very index,
    // it is read instead of fetching, reading and writing the same document again.
    const std::string* source_sha1 = meta::string_member(*asset_index, "sha1");
    std::optional<BundleList> kept;
    if (source_sha1) {
      auto read_kept = [root = context.root, id, sha1 = *source_sha1, base] {
        return kept_index_entries(root, id, sha1, base);
      };
      try {
        kept = co_await core::run_blocking(std::move(read_kept));
      } catch (const std::exception&) {
        kept.reset();  // fetched as if nothing were stored
      }
    }
    if (kept) {
      result = std::move(*kept);
    } else {
      core::http::Request request;
      request.url = *url;
      request.max_body = core::http::kDocumentMaxBody;
      core::http::Client client = context.client;  // a handle sharing the context's connections
      auto reply = co_await client.send(std::move(request));
      if (!reply) {
        result = std::unexpected(LauncherError::http("Failed to fetch asset index: " + reply.error().to_string()));
      } else {
        // Thousands of objects are read on the pool, so the other preparation tasks go on meanwhile.
        auto read = [&reply, &id, &base, remember = source_sha1 != nullptr] {
          return read_downloaded_index(reply->body, id, base, remember);
        };
        result = co_await core::run_blocking(std::move(read));
      }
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
    spdlog::warn("[assets] Index d'assets hérité ignoré, nom refusé");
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
    const auto parts = core::fs::safe_join(resources, asset_name) ? core::fs::relative_components(asset_name)
                                                                  : std::nullopt;
    if (!object_path_allowed(*hash) || !parts) {
      spdlog::warn("[assets] Asset hérité ignoré, chemin refusé");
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
    const fs::path source = context.root + "/assets/objects/" + hash->substr(0, 2) + "/" + *hash;
    if (auto copied = copy_new_file(*target, *parts, source); !copied) {
      return std::unexpected(LauncherError::loader(copied.error().message()));
    }
  }
  return {};
}

}  // namespace mcl
