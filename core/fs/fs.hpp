// File-system helpers: crash-safe file replacement and joining untrusted relative paths.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace core::fs {

// Writes `bytes` to `tmp` (default: target + ".tmp") beside the target, fsyncs it, renames it over target,
// fsyncs the folder. On failure the target keeps its previous content and the temporary file is removed;
// the one exception is a failed flush of the folder after the rename, reported as an error while the new
// content is already in place. New files get `mode` (default 0644, not narrowed by the umask); an existing
// target keeps its permissions. A stale temporary left by an interrupted save is discarded (never followed
// if it is a link). Saves of one target must not run concurrently: they share the temporary name.
std::expected<void, std::error_code> atomic_replace(const std::filesystem::path& target, std::string_view bytes,
                                                    const std::optional<std::filesystem::path>& tmp = std::nullopt,
                                                    std::optional<std::filesystem::perms> mode = std::nullopt);

enum class JoinError { Empty, Absolute, DrivePrefix, ParentComponent, NulByte };

// Joins an untrusted relative path onto base. '/' and '\\' are both separators; "." and empty components are
// dropped. Refuses: empty result, leading '/' or '\\', drive prefix ("C:" ...), any ".." component, NUL.
std::expected<std::filesystem::path, JoinError> safe_join(const std::filesystem::path& base, std::string_view relative);

std::string_view to_string(JoinError);

// Reads the whole file as raw bytes.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path&);

}  // namespace core::fs
