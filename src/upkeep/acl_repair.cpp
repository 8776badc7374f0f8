/*
 * Repairs an instance folder whose entries can no longer be read or written, and leaves a marker
 * under the application data so that later calls stop early. A pass removes entries whose metadata
 * cannot be read, probes the top-level folders by creating a file in them, then takes over, resets
 * and grants those that refuse, and probes them again. When something is counted as still broken,
 * no marker is written and the next call runs the pass anew. Listing, metadata reads and removals
 * go through one held directory descriptor, while the probes and FolderAccess work by path.
 * Nothing is returned to the caller: results show in the log and the marker.
 */
#include "src/upkeep/acl_repair.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/crypto/crypto.hpp"
#include "platform/posix/unique_fd.hpp"
#include "src/upkeep/detail/files.hpp"

namespace app::upkeep {
namespace {

namespace fs = std::filesystem;

// This marker sits inside the instance folder itself; when found, it is exchanged for one under
// the application data.
constexpr std::string_view kFormerMarker = ".vexl-acl-healed";

// The instance folder lies strictly below <game data>/instances, by its written form (no link resolved, no
// "..": the walks below never follow a link anyway).
bool strictly_inside_instances(const fs::path& folder, const fs::path& game_data_dir) {
  // With game data in /g, /g/instances/a leaves "a" and is accepted; /g/instances leaves "." and
  // is refused; /g/instances/../x becomes /g/x, leaves "../x" and is refused.
  const fs::path base = (game_data_dir / "instances").lexically_normal();
  const fs::path target = folder.lexically_normal();
  if (base.is_absolute() != target.is_absolute()) return false;
  const fs::path relative = target.lexically_relative(base);
  if (relative.empty() || relative == ".") return false;
  for (const auto& part : relative) {
    if (part == "..") return false;
  }
  return true;
}

// The names in the folder, in directory order; nullopt when it cannot be listed. Entries that cannot be read
// end the listing where they are.
std::optional<std::vector<std::string>> list_folder(int folder) {
  // fdopendir takes ownership of the descriptor it is given, so it gets a copy and the caller's
  // stays open for the next listing.
  const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return std::nullopt;
  detail::DirPtr dir(::fdopendir(listing));
  // On failure the ownership has not passed, so the copy must be closed by hand.
  if (!dir) {
    ::close(listing);
    return std::nullopt;
  }
  // The copy shares its position with the folder's descriptor: start from the top every time.
  ::rewinddir(dir.get());
  // The names are copied out because an entry's memory may be reused by the next readdir, and
  // because the caller removes entries while it walks the list.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// Asks for the metadata only, not the content: a file with mode 000 or a link to nowhere still
// counts as readable.
bool readable(int folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool present(const fs::path& path) { return detail::look(path).has_value(); }

// Runs a take-over with the answer "O", and once more with "Y" when that failed.
void take_over(platform::FolderAccess& access, const fs::path& path, bool recursive) {
  // No result is handed back: the callers learn whether it helped by trying the removal or the
  // write probe again.
  if (!access.take_over(path, recursive, "O")) (void)access.take_over(path, recursive, "Y");
}

std::string rfc3339_utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto since = now.time_since_epoch();
  // Rounding down, not toward zero, keeps the remainder from being negative even for a clock set
  // before 1970.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm {};
  ::gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The fraction takes the fewest groups of three digits that lose nothing: 250,000,000 ns gives
  // ".250", 1,500,000 ns gives ".001500", 1,500 ns gives ".000001500", and a whole second gives
  // none.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + "+00:00";
}

}  // namespace

std::string random_suffix(std::size_t n) { return core::crypto::to_hex(core::crypto::random_bytes(n)); }

// Creating a real file lets the system give the full answer, which mode bits alone may not. A
// link, or a folder that cannot be opened for reading, counts as not writable.
bool probe_writable(const fs::path& folder) {
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  const std::string name = ".corv-wprobe-" + random_suffix(4);
  platform::UniqueFd probe(
      ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!probe) return false;
  (void)probe.close();
  (void)::unlinkat(dir.get(), name.c_str(), 0);
  // Creating the file decides the answer; a failure to close or remove it does not change it.
  return true;
}

// The hash makes one file name of 40 hex digits from a path of whatever length, with no slashes in
// it.
fs::path acl_heal_marker_path(const fs::path& app_data_dir, const fs::path& instance_folder) {
  return app_data_dir / "cache" / "acl-heal" /
         core::crypto::to_hex(core::crypto::sha1(detail::path_text(instance_folder)));
}

// Failures are ignored because a missing marker only costs another pass. The repair tests that the
// marker exists and does not read its text.
void write_acl_heal_marker(const fs::path& marker_dir, const fs::path& marker, const fs::path& instance_folder) {
  std::error_code ignored;
  fs::create_directories(marker_dir, ignored);
  (void)detail::write_whole(marker, detail::path_text(instance_folder) + "\n" + rfc3339_utc_now());
}

void repair_instance_acl(const fs::path& instance_folder, const fs::path& app_data_dir, const fs::path& game_data_dir,
                         platform::FolderAccess& access) {
  const std::string shown = instance_folder.string();
  if (!strictly_inside_instances(instance_folder, game_data_dir)) {
    spdlog::info("[vexl] reparation ignoree (hors instances) : {}", shown);
    return;
  }
  // A link in place of the instance folder is neither probed nor repaired.
  if (const auto st = detail::look(instance_folder); !st || S_ISLNK(st->st_mode)) return;

  // This grant comes before the marker test, so it is made on calls for an already marked instance
  // too.
  const auto account = access.account_name();
  if (const fs::path mods = instance_folder / "mods"; account && detail::is_real_folder(mods)) {
    (void)access.grant(mods, *account);
  }

  const fs::path marker = acl_heal_marker_path(app_data_dir, instance_folder);
  const fs::path marker_dir = marker.parent_path();
  // The new marker is written before the old one goes. If that write fails, the test below finds
  // no marker and the full pass runs.
  if (!present(marker) && present(instance_folder / kFormerMarker)) {
    write_acl_heal_marker(marker_dir, marker, instance_folder);
    (void)::unlink((instance_folder / kFormerMarker).c_str());
  }
  if (present(marker)) return;

  // Held for the whole pass, so that listings and removals stay on this one directory even if its
  // path is replaced meanwhile; O_NOFOLLOW refuses a link put there since the look above.
  platform::UniqueFd folder(::open(instance_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const auto list = [&folder]() -> std::optional<std::vector<std::string>> {
    if (!folder) return std::nullopt;
    return list_folder(folder.get());
  };

  // Broken entries: their own metadata cannot be read.
  std::size_t removed = 0;
  std::size_t unremovable = 0;
  if (const auto names = list()) {
    for (const auto& name : *names) {
      if (readable(folder.get(), name)) continue;
      const fs::path entry = instance_folder / name;
      // AT_REMOVEDIR removes empty directories only. A broken file or a folder with content stays,
      // counts as unremovable and keeps the marker from being written.
      if (::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) == 0) {
        ++removed;
        spdlog::warn("[vexl] entree instance cassee retiree: {}", entry.string());
        continue;
      }
      take_over(access, entry, false);
      if (::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) == 0) {
        ++removed;
        spdlog::warn("[vexl] entree instance cassee retiree apres takeown: {}", entry.string());
      } else {
        ++unremovable;
        spdlog::warn("[vexl] entree cassee non retirable: {}", entry.string());
      }
    }
  }

  // Top-level folders that cannot be written. Links are not folders here: they are never probed.
  std::vector<fs::path> stuck;
  // Listed afresh, since the step above may have removed entries.
  if (const auto names = list()) {
    for (const auto& name : *names) {
      struct stat st {};
      if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (!probe_writable(instance_folder / name)) stuck.push_back(instance_folder / name);
    }
  }

  // Removed entries do not stand in the way: with two removed, none unremovable and no folder
  // stuck, the instance is marked here.
  if (stuck.empty() && unremovable == 0) {
    write_acl_heal_marker(marker_dir, marker, instance_folder);
    return;
  }
  std::string target = fmt::format("[vexl] ACL heal cible: {} dossier(s) non-writable(s)", stuck.size());
  if (removed > 0) target += fmt::format(", {} entree(s) cassee(s) retiree(s)", removed);
  spdlog::info("{}", target);

  // One unremovable entry already rules the marker out, but the stuck folders are still repaired.
  bool incomplete = unremovable > 0;
  const std::string grantee = account.value_or("");
  for (const auto& path : stuck) {
    take_over(access, path, true);
    // Both results are taken before they are tested, so a failed reset does not skip the grant.
    const bool reset = access.reset(path);
    const bool granted = access.grant(path, grantee);
    if (!(reset && granted)) {
      spdlog::warn("[vexl] ACL heal echec sur {}", path.string());
      incomplete = true;
    }
  }
  // Successful calls are not taken as proof: each folder is probed again, and one that has
  // vanished no longer counts. With three stuck and one still refusing, the pass is incomplete.
  for (const auto& path : stuck) {
    if (!present(path)) continue;
    if (!probe_writable(path)) incomplete = true;
  }
  // A last look for entries that are unreadable now; skipped when the pass is already incomplete,
  // as it could not change the result.
  if (!incomplete) {
    if (const auto names = list()) {
      for (const auto& name : *names) {
        if (!readable(folder.get(), name)) incomplete = true;
      }
    }
  }
  if (incomplete) {
    spdlog::warn("[vexl] ACL heal incomplet (reessai au prochain launch)");
    return;
  }
  write_acl_heal_marker(marker_dir, marker, instance_folder);
  spdlog::info("[vexl] ACL heal complete");
}

// Builds the platform's own FolderAccess and keeps it alive for the length of the call.
void repair_instance_acl(const fs::path& instance_folder, const fs::path& app_data_dir,
                         const fs::path& game_data_dir) {
  const auto access = platform::make_folder_access();
  repair_instance_acl(instance_folder, app_data_dir, game_data_dir, *access);
}

}  // namespace app::upkeep
