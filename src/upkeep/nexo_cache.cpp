/*
 * Moves a managed pack archive back and forth between resourcepacks and the instance's cache by
 * renaming it, and recognises the pack folders the launcher made. find_managed_nexo_pack picks the
 * entry out of the configuration, and its result decides whether check_cached_pack_archive does
 * anything before preparation. Once the new pack folder exists, park_nexo_archive makes the
 * opposite move and sets older folders aside. Both reach the cache through nexo_cache_folder.
 * Nothing is remembered in memory between calls: where the archive stands on disk is the only
 * record.
 */
#include "src/upkeep/nexo_cache.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/fs/fs.hpp"
#include "src/upkeep/detail/files.hpp"

namespace app::upkeep {
namespace {

namespace fs = std::filesystem;
using detail::error_text;

PackError invalid(std::string_view text) { return pack_error(PackError::Kind::InvalidCache, text); }
// Reads errno, so it has to be called straight after the call that failed.
PackError last_system_error() { return file_system_error({errno, std::generic_category()}); }

constexpr std::string_view kCacheRoot = ".corvan-nexo";

bool is_hex40(std::string_view text) {
  // Nothing is trimmed: 40 digits followed by a line feed are 41 bytes and are refused.
  if (text.size() != 40) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The canonical path, or nullopt when it cannot be resolved.
std::optional<std::string> canonical_text(const fs::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence std::free as the
  // deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

bool is_managed_pack_id(std::string_view instance_id) {
  // The id becomes part of file and folder names. With neither '/' nor '.' allowed, it stays a
  // single path component and can never be "..".
  if (instance_id.empty() || instance_id.size() > 80) return false;
  for (const char c : instance_id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string nexo_archive_name(std::string_view instance_id) { return "nexo-" + std::string(instance_id) + ".zip"; }

std::optional<ManagedNexoPack> find_managed_nexo_pack(std::string_view instance_id, const Json& resource_packs) {
  if (!is_managed_pack_id(instance_id) || !resource_packs.is_array()) return std::nullopt;
  const std::string name = nexo_archive_name(instance_id);
  for (const Json& element : resource_packs) {
    if (!core::json::member_is(element, "managed_by", "nexo") || !core::json::member_is(element, "name", name) ||
        core::json::bool_member(element, "forced") != true) {
      continue;
    }
    ManagedNexoPack pack;
    // An entry without a sha1 still counts as managed; only the digest is left empty.
    pack.sha1 = core::json::text_member(element, "sha1");
    return pack;
  }
  return std::nullopt;
}

// The id is joined to the path as given, so it must have passed is_managed_pack_id beforehand. The
// instance folder must exist, or the first mkdir fails.
std::expected<fs::path, PackError> nexo_cache_folder(const fs::path& instance_dir, std::string_view instance_id) {
  fs::path path = instance_dir;
  // Each level is looked at before the next is appended, so a link is noticed at either one;
  // creating the whole path in one call would go through a link to a folder.
  for (const std::string_view level : {kCacheRoot, instance_id}) {
    path /= std::string(level);
    const auto st = detail::look(path);
    if (st) {
      if (!S_ISDIR(st->st_mode)) return std::unexpected(invalid(kInvalidCacheText));
      continue;
    }
    if (st.error() != std::errc::no_such_file_or_directory) return std::unexpected(file_system_error(st.error()));
    if (::mkdir(path.c_str(), 0755) != 0) return std::unexpected(last_system_error());
  }
  return path;
}

std::expected<void, PackError> check_cached_pack_archive(const fs::path& instance_dir, std::string_view instance_id,
                                                         const std::optional<ManagedNexoPack>& pack) {
  if (!pack || !is_managed_pack_id(instance_id)) return {};
  auto cache = nexo_cache_folder(instance_dir, instance_id);
  if (!cache) return std::unexpected(cache.error());
  const fs::path resourcepacks = instance_dir / "resourcepacks";
  const fs::path server_archive = resourcepacks / nexo_archive_name(instance_id);
  // Whatever stands there counts, even a folder or a link, and the parked archive then stays in
  // the cache.
  if (detail::look(server_archive)) return {};
  const fs::path cached = *cache / "pack.zip";
  const auto st = detail::look(cached);
  if (!st) {
    // Nothing has been parked, which is no error.
    if (st.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(file_system_error(st.error()));
  }
  if (!S_ISREG(st->st_mode)) return std::unexpected(invalid(kInvalidArchiveText));
  std::error_code ec;
  fs::create_directories(resourcepacks, ec);
  if (ec) return std::unexpected(file_system_error(ec));
  // If something took the archive's place since the look above, this fails and does not overwrite
  // it.
  if (auto moved = detail::rename_no_replace(cached, server_archive); !moved) {
    return std::unexpected(file_system_error(moved.error()));
  }
  return {};
}

std::expected<void, PackError> park_nexo_archive(const fs::path& instance_dir, std::string_view instance_id,
                                                 std::string_view kept_folder) {
  auto cache = nexo_cache_folder(instance_dir, instance_id);
  if (!cache) return std::unexpected(cache.error());
  const fs::path cached = *cache / "pack.zip";
  // Tested before anything moves. A regular file may stand there, and the rename below replaces
  // it.
  if (const auto st = detail::look(cached); st && (S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode))) {
    return std::unexpected(invalid(kInvalidCacheText));
  }
  const fs::path resourcepacks = instance_dir / "resourcepacks";
  // With no archive in resourcepacks this fails, and no pack folder is parked.
  if (auto moved = detail::rename_over(resourcepacks / nexo_archive_name(instance_id), cached); !moved) {
    return std::unexpected(file_system_error(moved.error()));
  }
  // kept_folder must already exist. When it cannot be resolved, the archive is already in the
  // cache, from where check_cached_pack_archive can put it back.
  const auto kept = canonical_text(resourcepacks / std::string(kept_folder));
  if (!kept) return std::unexpected(last_system_error());

  // The names are collected before any folder moves, because readdir makes no promise about
  // entries that change while the listing is open.
  std::vector<std::string> names;
  {
    detail::DirPtr listing(::opendir(resourcepacks.c_str()));
    if (!listing) return std::unexpected(last_system_error());
    for (;;) {
      // readdir returns null both at the end and on an error; only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(last_system_error());
        break;
      }
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  for (const auto& name : names) {
    if (name == kept_folder) continue;
    const fs::path entry = resourcepacks / name;
    if (!is_nexo_pack_folder(entry, instance_id)) continue;
    // Catches the kept folder under another name, for example when kept_folder is a link to this
    // entry.
    if (const auto canonical = canonical_text(entry); canonical && *canonical == *kept) continue;
    // Should two folders get the same number, the second rename is refused, and that folder is
    // logged and stays.
    const fs::path parked = *cache / ("previous-" + std::to_string(detail::unix_nanos()));
    if (auto moved = detail::rename_no_replace(entry, parked); !moved) {
      spdlog::warn("Ancien pack Nexo conserve : {}", error_text(moved.error()));
    }
  }
  return {};
}

bool is_nexo_pack_folder(const fs::path& folder, std::string_view instance_id) {
  if (!detail::is_real_folder(folder)) return false;
  const auto sha1 = core::fs::read_file(folder / std::string(kSha1Marker), 4096);
  if (!sha1 || !is_hex40(*sha1)) return false;
  // A missing or different owner marker is not final; the folder's name is tried next.
  if (const auto owner = core::fs::read_file(folder / std::string(kOwnerMarker), 4096); owner && *owner == instance_id) {
    return true;
  }
  const std::string name = folder.filename().string();
  // The digits are compared as the marker spells them, so an upper-case marker does not match a
  // lower-case folder name.
  return !name.empty() && name == "nexo-" + std::string(instance_id) + "-" + *sha1;
}

}  // namespace app::upkeep
