// Purge of the files that the current bundle no longer contains, inside the folders the bundle owns.
#include <exception>
#include <filesystem>
#include <utility>

#include "mc-launcher/minecraft/libraries.hpp"
#include "mc-launcher/minecraft/maven.hpp"
#include "mc-launcher/minecraft/verify_cache.hpp"
#include "mc-launcher/packfiles/packfiles.hpp"

namespace mcl {
namespace {

namespace fs = std::filesystem;

// First-level folders that hold the player's settings and packs: never purged, even when the bundle puts
// files in them.
constexpr std::string_view kNeverPurgeFolders[] = {"config", "resourcepacks", "shaderpacks"};

// Names of the readable entries of `folder`, in listing order; nullopt when it cannot be listed. A listing
// that fails before yielding anything does not make the folder look empty (empty folders get deleted).
std::optional<std::vector<std::string>> collect_dir_entries(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  if (ec && names.empty()) return std::nullopt;
  return names;
}

// Whether the metadata of what `path` names, links followed, can be read (a dangling link cannot).
bool target_readable(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

bool parent_of(std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  path.resize(slash);
  return true;
}

// After a deletion below `root`, removes the folders it left empty, from the deleted path's parent up to,
// but not including, `root`. Links are never removed here: they are not folders of the game directory.
void remove_emptied_parents(const std::string& root, std::string path) {
  while (parent_of(path)) {
    if (path.size() <= root.size() || !path_is_within(path, root)) return;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(fs::path(path), ec)) || ec) return;
    fs::directory_iterator it(fs::path(path), ec);
    if (ec || it != fs::directory_iterator()) return;
    if (!fs::remove(fs::path(path), ec) || ec) return;
  }
}

}  // namespace

void insert_normalized_entry_paths(std::set<std::string>& out, const std::vector<BundleFile>& entries) {
  for (const auto& entry : entries) out.insert(to_forward_slashes(entry.path));
}

PurgeScope purge_scope_for(const PackScope& scope, const std::set<std::string>& known_paths) {
  PurgeScope purge;
  purge.policy = scope.policy;
  purge.game_dir = scope.game_dir;
  purge.never_purged = {scope.root + "/loader", scope.root + "/runtime",
                        scope.game_dir + "/" + std::string(kManagedBackupDirName)};
  purge.purge_folders.insert("mods");
  for (const auto& path : known_paths) {
    if (path.size() <= scope.game_dir.size() || !path_is_within(path, scope.game_dir)) continue;
    const std::string_view relative = std::string_view(path).substr(scope.game_dir.size() + 1);
    const auto slash = relative.find('/');
    if (slash != std::string_view::npos) purge.purge_folders.emplace(relative.substr(0, slash));
  }
  for (const auto name : kNeverPurgeFolders) purge.purge_folders.erase(std::string(name));
  return purge;
}

void list_files_recursive(const std::string& folder, const PurgeScope& scope, std::vector<std::string>& out) {
  const auto names = collect_dir_entries(folder);
  if (!names) return;
  if (names->empty()) {
    out.push_back(folder);
    return;
  }
  for (const auto& name : *names) {
    const std::string path = folder + "/" + name;
    std::error_code ec;
    const auto own = fs::symlink_status(fs::path(path), ec);
    if (ec) continue;
    if (fs::is_symlink(own)) {
      // Listed as itself, never entered: whatever it points to stays out of reach.
      if (!target_readable(fs::path(path)) || purge_keeps_path(scope, path)) continue;
      out.push_back(path);
    } else if (fs::is_directory(own)) {
      if (!purge_keeps_path(scope, path)) list_files_recursive(path, scope, out);
    } else {
      out.push_back(path);
    }
  }
}

void remove_stale_files(const PackScope& scope, const std::vector<BundleFile>& bundle) {
  std::error_code ec;
  if (scope.instance_id) fs::create_directories(fs::path(scope.root + "/instances"), ec);

  std::set<std::string> known;
  insert_normalized_entry_paths(known, rebase_entries(bundle, scope.root));
  known.insert(to_forward_slashes(verify_cache_path(scope.root, scope.instance_id)));
  known.insert(managed_state_path(scope.game_dir));
  const PurgeScope purge = purge_scope_for(scope, known);

  std::vector<std::string> listed;
  list_files_recursive(scope.game_dir, purge, listed);

  for (const auto& path : listed) {
    if (known.contains(path) || purge_keeps_path(purge, path)) continue;
    const fs::path target(path);
    if (!target_readable(target)) continue;
    const auto own = fs::symlink_status(target, ec);
    if (ec) continue;
    if (fs::is_directory(own)) {
      fs::remove_all(target, ec);  // in practice an empty folder: full ones were entered instead
      continue;
    }
    fs::remove(target, ec);  // a link goes as a link
    remove_emptied_parents(scope.root, path);
  }
}

core::Task<void> purge_stale_files(const PackScope& scope, const std::vector<BundleFile>& bundle,
                                   const EventSender& events) {
  const std::string id = emit_step_start(events, "Purge fichiers", "verify");
  try {
    auto work = [&scope, &bundle] { remove_stale_files(scope, bundle); };
    co_await core::run_blocking(std::move(work));
  } catch (const std::exception&) {
    // Only an allocation failure can get here; the purge never fails the preparation.
  }
  emit_step_end(events, id, "ok");
}

}  // namespace mcl
