// Checks of the launch options that reach a folder name or the Java command line as plain text.
#pragma once

#include <expected>
#include <string_view>

#include "mc-launcher/types/types.hpp"

namespace mcl {

// One or more decimal digits (of any script) and one unit letter M, m, G or g; nothing else.
inline constexpr std::string_view kMemoryValuePattern = R"(^\d+[MmGg]$)";
// ASCII letters, ASCII digits, '_', '.', '-' and space.
inline constexpr std::string_view kInstanceNamePattern = R"(^[A-Za-z0-9_.\- ]+$)";

// Whole-text matches in Unicode mode; each pattern is compiled once per process. Text that is not valid
// UTF-8 never matches.
bool matches_memory_value(std::string_view text);
bool matches_instance_name(std::string_view text);

// LauncherError::InvalidOption "invalid memory value: <text>" when the text does not match.
std::expected<void, LauncherError> validate_memory_value(std::string_view text);
// LauncherError::InvalidOption "invalid instance name: <text>"; "." and ".." are refused as well.
std::expected<void, LauncherError> validate_instance_name(std::string_view text);

}  // namespace mcl
