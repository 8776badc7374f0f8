#pragma once
// The operating system's part of the launcher updating itself: which file is the running program, and putting
// a new program in its place.
//
// On Linux the package is the program itself: an ELF 64-bit x86-64 executable that replaces the program file
// atomically, so a process starting it at any moment sees the old file or the new one, never part of one. The
// running process keeps its old image until it starts again.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The file this process runs. When that file has been replaced while running, the system names the old one
// with " (deleted)" after its path; the path without it, where the new file is, is returned. Nullopt when it
// cannot be read.
std::optional<std::filesystem::path> running_program();

// Whether `package` is a program this machine runs: an ELF 64-bit little-endian x86-64 executable.
bool is_native_program(std::string_view package);

// Replaces the program file at `program` (a regular file) with `package`: the package is checked first, then
// written to a new file beside it (created exclusively, never through a link, with the current file's mode),
// flushed, renamed over the program and the folder flushed. On failure the new file is removed, the old
// program stays as it was, and the error says why.
std::expected<void, std::string> replace_program(const std::filesystem::path& program, std::string_view package);

}  // namespace platform
