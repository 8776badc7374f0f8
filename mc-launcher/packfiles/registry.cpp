// Reconciliation of the managed-files registry with the pack's current declaration.
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/fs/fs.hpp"
#include "mc-launcher/minecraft/libraries.hpp"
#include "mc-launcher/minecraft/maven.hpp"
#include "mc-launcher/packfiles/packfiles.hpp"
#include "mc-launcher/util/hash.hpp"

namespace mcl {
namespace {

namespace fs = std::filesystem;

// The digest of "<game dir>/<relative>"; none when the path is not a safe relative path or cannot be read.
core::Task<std::optional<std::string>> digest_of(const std::string& game_dir, const std::string& relative) {
  auto path = core::fs::safe_join(fs::path(game_dir), relative);
  if (!path) co_return std::nullopt;
  fs::path target = std::move(*path);
  co_return co_await sha1_file_task(std::move(target));
}

// One registry entry of a file that is no longer a pack file, with `verify` set: deletes the file when the
// player left it as installed, otherwise lets the registry forget it.
core::Task<void> settle_departed(const std::string& game_dir, const std::string& relative, const std::string& recorded,
                                 ManagedState& next, ManagedFilesReport& report) {
  auto joined = core::fs::safe_join(fs::path(game_dir), relative);
  if (!joined) {
    // Not a path this launcher records: forget it without touching anything.
    next.files.erase(relative);
    co_return;
  }
  const fs::path path = std::move(*joined);
  fs::path hashed = path;
  const std::optional<std::string> digest = co_await sha1_file_task(std::move(hashed));

  if (!digest) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    next.files.erase(relative);
    if (!ec && status.type() != fs::file_type::not_found) report.modified_kept.push_back(relative);  // there, but unreadable: never taken as unchanged
    co_return;
  }
  if (*digest != recorded) {
    next.files.erase(relative);
    report.modified_kept.push_back(relative);
    co_return;
  }
  std::error_code ec;
  if (!fs::remove(path, ec) || ec) co_return;  // kept in the registry: tried again next time
  prune_empty_dirs(game_dir, path.generic_string());
  next.files.erase(relative);
  report.removed.push_back(relative);
}

}  // namespace

core::Task<ManagedFilesReport> reconcile_managed_files(const PackScope& scope, bool verify,
                                                       const std::vector<BundleFile>& custom_assets) {
  ManagedFilesReport report;
  if (!scope.has_declaration()) co_return report;

  const std::string& game_dir = scope.game_dir;
  const std::optional<ManagedState> loaded = load_managed_state(game_dir);
  report.registry_unreadable = !loaded;
  const ManagedState old = loaded.value_or(ManagedState{});
  ManagedState next = old;

  const auto entries = collect_entries_under_dir(rebase_entries(custom_assets, scope.root), game_dir);

  for (const auto& path : scope.pack_paths()) {
    const auto expected = entries.find(path);
    if (expected == entries.end()) continue;
    const std::optional<std::string> digest = co_await digest_of(game_dir, path);
    if (digest && *digest == expected->second) next.files[path] = expected->second;
  }

  for (const auto& path : scope.mixed_paths()) {
    const auto expected = entries.find(path);
    if (expected == entries.end()) continue;
    const std::optional<std::string> digest = co_await digest_of(game_dir, path);
    if (digest && *digest != expected->second) report.mixed_differs.push_back(path);
  }

  for (const auto& [path, recorded] : old.files) {
    if (scope.pack_paths().contains(path)) continue;
    if (scope.mixed_paths().contains(path) || entries.contains(path) || is_personal_path(scope.policy, path)) {
      next.files.erase(path);
      continue;
    }
    if (!verify) continue;
    co_await settle_departed(game_dir, path, recorded, next, report);
  }

  if (next != old || report.registry_unreadable) {
    (void)save_managed_state(next, game_dir);  // a registry left as it was is reconciled again next time
  }
  co_return report;
}

std::vector<std::string> managed_files_report_lines(const ManagedFilesReport& report) {
  std::vector<std::string> lines;
  auto add = [&lines](std::string_view label, const std::vector<std::string>& paths) {
    if (!paths.empty()) lines.push_back(fmt::format("{} : {}", label, fmt::join(paths, ", ")));
  };
  add("Fichiers retires du pack supprimes", report.removed);
  add("Fichiers retires du pack mais modifies localement, conserves", report.modified_kept);
  add("Fichiers mixtes conserves malgre une version differente du pack (a ajuster par le joueur si necessaire)",
      report.mixed_differs);
  if (report.registry_unreadable) {
    lines.emplace_back("Registre des fichiers geres illisible : aucun retrait, registre reconstruit");
  }
  return lines;
}

void send_managed_files_report(const EventSender& events, const ManagedFilesReport& report) {
  for (auto& line : managed_files_report_lines(report)) events.send(LauncherEvent::Log{std::move(line)});
}

}  // namespace mcl
