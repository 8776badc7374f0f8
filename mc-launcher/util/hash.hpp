#pragma once
// File digests: SHA-1 (checked against version metadata and the server pack) and MD5 (installer checks).
//
// `hash_file` blocks on file input: never call it on an async task directly. The tasks below run it on the
// blocking pool and resume the caller on its own executor.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/runtime/runtime.hpp"

namespace mcl {

enum class HashAlgorithm { Sha1, Md5 };

// Reads the whole file in 64 KiB blocks and returns its digest as lower-case hexadecimal text (40 characters
// for SHA-1, 32 for MD5), or the system error of the open or of the first failing read.
std::expected<std::string, std::error_code> hash_file(const std::filesystem::path& path, HashAlgorithm algorithm);

// The same digest of what `fd` reads from its current offset to its end (the caller keeps the descriptor).
std::expected<std::string, std::error_code> hash_fd(int fd, HashAlgorithm algorithm);

inline std::expected<std::string, std::error_code> sha1_file(const std::filesystem::path& path) {
  return hash_file(path, HashAlgorithm::Sha1);
}
inline std::expected<std::string, std::error_code> md5_file(const std::filesystem::path& path) {
  return hash_file(path, HashAlgorithm::Md5);
}

// `sha1_file` on the blocking pool. Any failure (I/O error, or the task itself failing) is the absence of a
// digest; the caller decides what that means.
core::Task<std::optional<std::string>> sha1_file_task(std::filesystem::path path);

// `md5_file` on the blocking pool; the I/O error is passed on unchanged (a failed task gives EIO).
core::Task<std::expected<std::string, std::error_code>> md5_file_task(std::filesystem::path path);

}  // namespace mcl
