// Backup of pack files the player changed, before the download replaces them.
#include <exception>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/fs/fs.hpp"
#include "mc-launcher/minecraft/maven.hpp"
#include "mc-launcher/packfiles/packfiles.hpp"
#include "mc-launcher/util/hash.hpp"

namespace mcl {
namespace {

namespace fs = std::filesystem;

// The relative path of `path` below `game_dir`: empty for the game directory itself, nullopt outside it.
std::optional<std::string> relative_to(std::string_view path, std::string_view game_dir) {
  if (!path_is_within(path, game_dir)) return std::nullopt;
  if (path.size() == game_dir.size()) return std::string();
  return std::string(path.substr(game_dir.size() + 1));
}

bool is_regular_file_followed(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && fs::is_regular_file(status);
}

}  // namespace

std::expected<bool, std::error_code> backup_managed_file(std::string_view game_dir, std::string_view relative) {
  const fs::path base(game_dir);
  auto source = core::fs::safe_join(base, relative);
  auto target = core::fs::safe_join(base / fs::path(kManagedBackupDirName), relative);
  if (!source || !target) return std::unexpected(std::make_error_code(std::errc::invalid_argument));

  // Anything already there, even a dangling link, is an earlier backup: it is never replaced or written
  // through.
  std::error_code ec;
  const auto existing = fs::symlink_status(*target, ec);
  if (!ec && existing.type() != fs::file_type::not_found) return false;

  if (!is_regular_file_followed(*source)) return false;

  fs::create_directories(target->parent_path(), ec);
  if (ec) return std::unexpected(ec);
  if (!fs::copy_file(*source, *target, fs::copy_options::none, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::io_error);
    std::error_code ignored;
    fs::remove(*target, ignored);  // a partial copy would block every later backup of this path
    return std::unexpected(ec);
  }
  return true;
}

core::Task<std::vector<std::string>> backup_changed_pack_files(const PackScope& scope,
                                                               const std::vector<BundleFile>& download_list,
                                                               const EventSender& events) {
  std::vector<std::string> saved;
  if (!scope.has_declaration()) co_return saved;

  const std::string& game_dir = scope.game_dir;
  const std::optional<ManagedState> state = load_managed_state(game_dir);

  for (const auto& entry : download_list) {
    const std::string path = to_forward_slashes(entry.path);
    const auto relative = relative_to(path, game_dir);
    if (!relative || !scope.pack_paths().contains(*relative)) continue;
    auto source = core::fs::safe_join(fs::path(game_dir), *relative);
    if (!source || !is_regular_file_followed(*source)) continue;  // nothing to save

    if (state) {
      if (const auto recorded = state->files.find(*relative); recorded != state->files.end()) {
        fs::path hashed = *source;
        const std::optional<std::string> digest = co_await sha1_file_task(std::move(hashed));
        if (digest && *digest == recorded->second) continue;  // as the pack delivered it
      }
    }

    // Copying may take a while for a large file: keep it off the async threads.
    std::expected<bool, std::error_code> copied = false;
    try {
      auto copy = [&game_dir, rel = *relative] { return backup_managed_file(game_dir, rel); };
      copied = co_await core::run_blocking(std::move(copy));
    } catch (const std::exception&) {
      copied = std::unexpected(std::make_error_code(std::errc::io_error));
    }
    if (copied && *copied) saved.push_back(*relative);
  }

  if (!saved.empty()) {
    events.send(LauncherEvent::Log{
        fmt::format("Fichiers geres par le pack sauvegardes avant mise a jour (.corv-managed-backup) : {}",
                    fmt::join(saved, ", "))});
  }
  co_return saved;
}

}  // namespace mcl
