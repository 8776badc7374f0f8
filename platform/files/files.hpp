#pragma once
// Whole files: crash-safe replacement, whole and piecewise reads, complete writes to a descriptor.
//
// This is the operating system's part of file handling, so every layer can use it (core/fs offers the same
// functions under its own names, beside the portable path helpers built on them).
//
//     if (auto saved = platform::atomic_replace(path, text); !saved) return saved.error().code;
//     auto text = platform::read_file(path, 1 << 20);   // EFBIG past one MiB

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// The step of atomic_replace that failed.
enum class ReplaceStage {
  WriteTemporary,  // discarding a stale temporary, or creating, writing, flushing or closing the new one
  Rename,          // moving the temporary over the target
  SyncFolder,      // flushing the folder after the rename: the new content is already in place
};

struct ReplaceError {
  ReplaceStage stage;
  std::error_code code;
};

// What a replace does to the permissions of a target that already exists.
enum class ExistingMode {
  Keep,   // the target keeps its permissions; the requested mode only applies to a new file
  Reset,  // the file gets the requested mode whatever the target had
};

// What a replace does with a temporary file already standing at the temporary name.
enum class StaleTemporary {
  Discard,  // removed (never followed if it is a link), then the save goes on
  Fail,     // the save fails at stage WriteTemporary (EEXIST); the stale file is removed all the same
};

// Whether a replace waits for the new content to reach the disk.
enum class Durability {
  Flushed,    // after a power cut the target holds its old or its new content
  Unflushed,  // nothing is flushed: for files that only spare work, whose readers refuse an empty or torn file
};

// Writes `bytes` to `tmp` (default: target + ".tmp") beside the target, fsyncs it, renames it over target,
// fsyncs the folder (no fsync at all when `durability` is Unflushed). On failure the target keeps its previous
// content and the temporary file is removed; the one exception is a failed flush of the folder after the
// rename (stage SyncFolder), reported as an error while the new content is already in place. New files get
// `mode` (default 0644, not narrowed by the umask); an existing target keeps its permissions unless `existing`
// is Reset. A stale temporary left by an interrupted save is handled as `stale` says. Saves of one target must
// not run concurrently: they share the temporary name.
std::expected<void, ReplaceError> atomic_replace(const std::filesystem::path& target, std::string_view bytes,
                                                 const std::optional<std::filesystem::path>& tmp = std::nullopt,
                                                 std::optional<std::filesystem::perms> mode = std::nullopt,
                                                 ExistingMode existing = ExistingMode::Keep,
                                                 StaleTemporary stale = StaleTemporary::Discard,
                                                 Durability durability = Durability::Flushed);

// Renames `from` to `to`, failing with EEXIST instead of replacing whatever (a link included) stands at `to`.
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// Writes all of `bytes` to the descriptor, retrying short writes and interruptions.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// Reads the whole file as raw bytes; a file longer than `limit` bytes fails with EFBIG.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path&,
                                                      std::size_t limit = static_cast<std::size_t>(-1));

// Reads the file in pieces of at most 64 KiB, handing each to `sink` (never the whole file in memory). An
// error of the sink ends the reading and is returned.
using PieceSink = std::function<std::expected<void, std::error_code>(std::string_view)>;
std::expected<void, std::error_code> read_in_pieces(const std::filesystem::path&, const PieceSink& sink);

}  // namespace platform
