// The verify cache: size, modification time and SHA-1 of every file that passed the last verification,
// so unchanged files are trusted without being read again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mcl {

inline constexpr std::string_view kVerifyCacheFileName = ".kitvault-verify-cache.json";
inline constexpr std::uint32_t kVerifyCacheVersion = 2;

struct VerifyCacheEntry {
  std::uint64_t size = 0;    // file length when verified
  std::int64_t mtime_ms = 0; // "mtimeMs": last modification, whole ms since the Unix epoch
  std::string sha1;          // the expected SHA-1 the file matched
  bool operator==(const VerifyCacheEntry&) const = default;
};

// Cache key -> entry. Iteration order is unspecified, and so is the order of the written file.
using VerifyCacheMap = std::unordered_map<std::string, VerifyCacheEntry>;

// "<root>/.kitvault-verify-cache.json", or "<root>/instances/<id>/.kitvault-verify-cache.json". The root
// is used as given ('\' already turned into '/' by the caller).
std::string verify_cache_path(std::string_view root, const std::optional<std::string>& instance_id);

// The cached entries; an empty map when the file is missing, unreadable, not valid UTF-8/JSON, not
// exactly one document, malformed anywhere, or of another version than 2. Never fails, never logs.
VerifyCacheMap load_verify_cache(const std::filesystem::path& path);

// Writes {"version":2,"entries":{...}} compactly (members in the order version, entries; size, mtimeMs,
// sha1), creating the folder first. Errors are ignored. The file is replaced atomically.
void save_verify_cache(const std::filesystem::path& path, VerifyCacheMap entries);

// The compact text `save_verify_cache` writes.
std::string serialize_verify_cache(const VerifyCacheMap& entries);

// The trust rule: a cached entry stands for a verified file when its size and modification time equal
// the file's and its SHA-1 is exactly the expected text.
bool is_cache_entry_trusted(const VerifyCacheEntry& entry, std::uint64_t file_size, std::int64_t file_mtime_ms,
                            std::string_view expected_sha1);

// Modification time in whole milliseconds since the epoch, truncated; 0 for a time before the epoch.
std::int64_t modification_time_ms(std::filesystem::file_time_type time);

}  // namespace mcl
