// File-system helpers: crash-safe file replacement and joining untrusted relative paths.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files/files.hpp"

namespace core::fs {

// Whole-file replacement and reads are the platform's; callers of this module use them under these names.
using platform::atomic_replace;
using platform::Durability;
using platform::ExistingMode;
using platform::PieceSink;
using platform::read_file;
using platform::read_in_pieces;
using platform::rename_no_replace;
using platform::ReplaceError;
using platform::ReplaceStage;
using platform::StaleTemporary;
using platform::write_all;

enum class JoinError { Empty, Absolute, DrivePrefix, ParentComponent, NulByte };

// Joins an untrusted relative path onto base. '/' and '\\' are both separators; "." and empty components are
// dropped. Refuses: empty result, leading '/' or '\\', drive prefix ("C:" ...), any ".." component, NUL.
std::expected<std::filesystem::path, JoinError> safe_join(const std::filesystem::path& base, std::string_view relative);

std::string_view to_string(JoinError);

// Creates `folder` and its missing ancestors, each new one with mode 0700 (the umask can only narrow it).
// Folders that already exist are left as they are. An error when `folder` is not a folder afterwards.
std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& folder);

// Takes the group and other permission bits off `folder` and everything below it (links are neither followed
// nor changed). Returns how many entries were changed; a missing folder changes nothing. Entries that cannot
// be read or changed are left as they are.
std::size_t restrict_to_owner(const std::filesystem::path& folder);

}  // namespace core::fs
