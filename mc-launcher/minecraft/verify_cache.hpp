// The verify cache: size, modification time and SHA-1 of every file that passed the last verification,
// so unchanged files are trusted without being read again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mcl {

inline constexpr std::string_view kVerifyCacheFileName = ".kitvault-verify-cache.json";
inline constexpr std::uint32_t kVerifyCacheVersion = 2;

struct VerifyCacheEntry {
  std::uint64_t size = 0;    // file length when verified
  std::int64_t mtime_ms = 0; // "mtimeMs": last modification, whole ms since the Unix epoch
  std::string sha1;          // the expected SHA-1 the file matched
  bool operator==(const VerifyCacheEntry&) const = default;
};

// Cache key -> entry. Iteration order is unspecified.
using VerifyCacheMap = std::unordered_map<std::string, VerifyCacheEntry>;

// One entry to write, its texts viewed where the caller keeps them.
struct VerifyCacheRecord {
  std::string_view key;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::string_view sha1;
};

// The entries of a cache being rebuilt, each key in one place: the place where the key first came. A key set
// again keeps its place and takes the new values; a key removed keeps its place, empty, until it is set again.
// The verification gives the places in the order of its list, which is the order the next verification looks
// the files up in. Keys and texts are views that must outlive the records.
class VerifyCacheRecords {
 public:
  explicit VerifyCacheRecords(std::size_t expected);

  // The place of `key`, made (empty) when the key is new.
  std::size_t place(std::string_view key);
  void set(std::size_t place, std::uint64_t size, std::int64_t mtime_ms, std::string_view sha1);
  void remove(std::size_t place);

  // Every place in order, and whether it is set; how many are.
  const std::vector<VerifyCacheRecord>& places() const { return records_; }
  bool is_set(std::size_t place) const { return set_[place]; }
  std::size_t count() const { return count_; }

 private:
  std::vector<VerifyCacheRecord> records_;
  std::vector<bool> set_;
  std::size_t count_ = 0;
  std::vector<std::uint64_t> slots_;  // open addressing over records_, as in VerifyCacheSnapshot
};

// "<root>/.kitvault-verify-cache.json", or "<root>/instances/<id>/.kitvault-verify-cache.json". The root
// is used as given ('\' already turned into '/' by the caller).
std::string verify_cache_path(std::string_view root, const std::optional<std::string>& instance_id);

// The cached entries; an empty map when the file is missing, unreadable, not valid UTF-8/JSON, not
// exactly one document, malformed anywhere, or of another version than 2. Never fails, never logs.
VerifyCacheMap load_verify_cache(const std::filesystem::path& path);

// The verify cache as its file holds it, read without a copy of each entry: keys and SHA-1 texts are views
// into the file's bytes, which the snapshot owns (a text written with escapes is decoded once). It reads
// exactly what load_verify_cache reads: the whole document must be well-formed, one member given twice
// (version, entries, or one of an entry's three) fails the whole read, unknown members are ignored, only white
// space may follow the object, the version must be 2, and a key given twice in "entries" holds its last value.
// Anything else reads as an empty snapshot. Move-only; the views stay valid as long as the snapshot lives.
class VerifyCacheSnapshot {
 public:
  struct Entry {
    std::string_view key;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    std::string_view sha1;
  };

  VerifyCacheSnapshot() = default;
  VerifyCacheSnapshot(VerifyCacheSnapshot&&) noexcept = default;
  VerifyCacheSnapshot& operator=(VerifyCacheSnapshot&&) noexcept = default;

  // Reads the file at `path`; never fails.
  static VerifyCacheSnapshot load(const std::filesystem::path& path);
  // Reads a document held in memory.
  static VerifyCacheSnapshot parse(std::string text);

  // The entry of `key`, or nullptr.
  const Entry* find(std::string_view key) const;
  // The same, looking first at position `hint` of entries(): where the entry stands when the file lists its
  // entries in the order they are looked up (the verification writes them in the order of its list), so that
  // most look-ups compare one key, next to the one compared before.
  const Entry* find(std::string_view key, std::size_t hint) const;
  // One element per distinct key, in the order of their first appearance in the file.
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Whether a file was there and read as a cache (possibly an empty one).
  bool read_from_file() const { return read_; }

  VerifyCacheMap to_map() const;

 private:
  class Reader;

  std::unique_ptr<const std::string> text_;
  std::deque<std::string> decoded_;  // texts that were written with escapes
  std::vector<Entry> entries_;
  std::vector<std::uint64_t> slots_;  // open addressing over entries_: index + 1 and a part of the hash; 0: free
  bool read_ = false;
};

// Writes {"version":2,"entries":{...}} compactly (members in the order version, entries; size, mtimeMs,
// sha1), creating the folder first. Errors are ignored. The file is replaced atomically (one rename), without
// waiting for the disk.
void save_verify_cache(const std::filesystem::path& path, VerifyCacheMap entries);
// The same for the entries that are set in `records`, in the order of their places.
void save_verify_cache(const std::filesystem::path& path, const VerifyCacheRecords& records);

// The compact texts `save_verify_cache` writes.
std::string serialize_verify_cache(const VerifyCacheMap& entries);
std::string serialize_verify_cache(const VerifyCacheRecords& records);

// The trust rule: a cached entry stands for a verified file when its size and modification time equal
// the file's and its SHA-1 is exactly the expected text.
bool is_cache_entry_trusted(const VerifyCacheEntry& entry, std::uint64_t file_size, std::int64_t file_mtime_ms,
                            std::string_view expected_sha1);

// Modification time in whole milliseconds since the epoch, truncated; 0 for a time before the epoch.
std::int64_t modification_time_ms(std::filesystem::file_time_type time);

}  // namespace mcl
