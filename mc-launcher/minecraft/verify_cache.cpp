#include "mc-launcher/minecraft/verify_cache.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <limits>
#include <system_error>

#include "core/fs/fs.hpp"
#include "core/json/scanner.hpp"
#include "mc-launcher/minecraft/json.hpp"

namespace mcl {
namespace {

constexpr std::uint32_t kNoSlot = 0;

std::size_t slot_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

// Reads one document into a snapshot, entry by entry; any departure from the format fails the whole read.
class VerifyCacheSnapshot::Reader {
 public:
  explicit Reader(VerifyCacheSnapshot& out) : out_(out), in_(*out.text_) {}

  bool read() {
    bool seen_version = false;
    bool seen_entries = false;
    std::optional<std::uint64_t> version;
    if (!in_.take('{')) return false;
    if (!in_.take('}')) {
      do {
        std::string_view name;
        if (!in_.string(name, scratch_) || !in_.take(':')) return false;
        if (name == "version") {
          std::string_view number;
          if (seen_version || !in_.number(number)) return false;
          seen_version = true;
          version = core::json::unsigned_integer(number);
          if (!version || *version > std::numeric_limits<std::uint32_t>::max()) return false;
        } else if (name == "entries") {
          if (seen_entries || !entries()) return false;
          seen_entries = true;
        } else if (!in_.skip_value(1)) {
          return false;
        }
      } while (in_.take(','));
      if (!in_.take('}')) return false;
    }
    return in_.at_end() && seen_version && *version == kVerifyCacheVersion;
  }

 private:
  bool entries() {
    if (!in_.take('{')) return false;
    // Room for as many entries as the rest of the text could hold (every entry opens one object), so the
    // table is never rebuilt while reading, and no more: thousands of unused entries would be memory held for
    // nothing.
    const std::string_view rest = std::string_view(*out_.text_).substr(in_.offset());
    const std::size_t most = static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '{'));
    out_.entries_.reserve(most);
    rehash(std::bit_ceil(std::max<std::size_t>(64, most * 2)));
    if (in_.take('}')) return true;
    do {
      Entry entry;
      if (!text(entry.key) || !in_.take(':') || !entry_value(entry)) return false;
      put(entry);
    } while (in_.take(','));
    return in_.take('}');
  }

  bool entry_value(Entry& entry) {
    bool size = false, mtime = false, sha1 = false;
    if (!in_.take('{')) return false;
    if (!in_.take('}')) {
      do {
        std::string_view name;
        if (!in_.string(name, scratch_) || !in_.take(':')) return false;
        std::string_view number;
        if (name == "size") {
          const auto value = in_.number(number) ? core::json::unsigned_integer(number) : std::nullopt;
          if (size || !value) return false;
          entry.size = *value;
          size = true;
        } else if (name == "mtimeMs") {
          const auto value = in_.number(number) ? core::json::signed_integer(number) : std::nullopt;
          if (mtime || !value) return false;
          entry.mtime_ms = *value;
          mtime = true;
        } else if (name == "sha1") {
          if (sha1 || in_.peek() != '"' || !text(entry.sha1)) return false;
          sha1 = true;
        } else if (!in_.skip_value(3)) {
          return false;
        }
      } while (in_.take(','));
      if (!in_.take('}')) return false;
    }
    return size && mtime && sha1;
  }

  // A string kept for the snapshot: a view of the file's bytes, or of a decoded copy when it has escapes.
  bool text(std::string_view& out) {
    bool escaped = false;
    if (!in_.string(out, scratch_, &escaped)) return false;
    if (escaped) out = out_.decoded_.emplace_back(out);
    return true;
  }

  // Adds the entry, or replaces the values of an earlier one of the same key (the last one counts).
  void put(const Entry& entry) {
    auto& slots = out_.slots_;
    if ((out_.entries_.size() + 1) * 2 > slots.size()) rehash(std::max<std::size_t>(64, slots.size() * 2));
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = slot_hash(entry.key) & mask;; i = (i + 1) & mask) {
      if (slots[i] == kNoSlot) {
        out_.entries_.push_back(entry);
        slots[i] = static_cast<std::uint32_t>(out_.entries_.size());
        return;
      }
      Entry& existing = out_.entries_[slots[i] - 1];
      if (existing.key == entry.key) {
        existing = entry;
        return;
      }
    }
  }

  void rehash(std::size_t capacity) {
    auto& slots = out_.slots_;
    slots.assign(capacity, kNoSlot);
    const std::size_t mask = capacity - 1;
    for (std::size_t n = 0; n < out_.entries_.size(); ++n) {
      std::size_t i = slot_hash(out_.entries_[n].key) & mask;
      while (slots[i] != kNoSlot) i = (i + 1) & mask;
      slots[i] = static_cast<std::uint32_t>(n + 1);
    }
  }

  VerifyCacheSnapshot& out_;
  core::json::Scanner in_;
  std::string scratch_;
};

VerifyCacheSnapshot VerifyCacheSnapshot::parse(std::string text) {
  VerifyCacheSnapshot snapshot;
  snapshot.text_ = std::make_unique<const std::string>(std::move(text));
  if (!Reader(snapshot).read()) return VerifyCacheSnapshot();
  snapshot.read_ = true;
  return snapshot;
}

VerifyCacheSnapshot VerifyCacheSnapshot::load(const std::filesystem::path& path) {
  auto text = core::fs::read_file(path);
  if (!text) return VerifyCacheSnapshot();
  return parse(std::move(*text));
}

const VerifyCacheSnapshot::Entry* VerifyCacheSnapshot::find(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_hash(key) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == kNoSlot) return nullptr;
    const Entry& entry = entries_[slots_[i] - 1];
    if (entry.key == key) return &entry;
  }
}

VerifyCacheMap VerifyCacheSnapshot::to_map() const {
  VerifyCacheMap map;
  map.reserve(entries_.size());
  for (const auto& e : entries_) {
    map.emplace(std::string(e.key), VerifyCacheEntry{e.size, e.mtime_ms, std::string(e.sha1)});
  }
  return map;
}

std::string verify_cache_path(std::string_view root, const std::optional<std::string>& instance_id) {
  std::string out(root);
  if (instance_id) {
    out += "/instances/";
    out += *instance_id;
  }
  out += "/";
  out += kVerifyCacheFileName;
  return out;
}

VerifyCacheMap load_verify_cache(const std::filesystem::path& path) { return VerifyCacheSnapshot::load(path).to_map(); }

namespace {

// Appends `text` as a JSON string. Printable ASCII without quotation mark or backslash (every path and digest
// in practice) is written as it is; anything else goes through the JSON library, which escapes and replaces
// ill-formed UTF-8. Both give the same bytes for the plain texts.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr std::array<std::uint8_t, 256> kPlain = [] {
    std::array<std::uint8_t, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
  }();
  std::uint8_t all = 1;  // without a branch per byte
  for (const char c : text) all &= kPlain[static_cast<unsigned char>(c)];
  if (all != 0) {
    out.append(1, '"').append(text).append(1, '"');
  } else {
    out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string serialize_verify_cache(const VerifyCacheMap& entries) {
  std::string out = R"({"version":2,"entries":{)";
  std::size_t total = out.size() + 2;
  for (const auto& [key, entry] : entries) total += key.size() + entry.sha1.size() + 80;
  out.reserve(total);
  bool first = true;
  for (const auto& [key, entry] : entries) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += R"(:{"size":)";
    out += std::to_string(entry.size);
    out += R"(,"mtimeMs":)";
    out += std::to_string(entry.mtime_ms);
    out += R"(,"sha1":)";
    append_json_string(out, entry.sha1);
    out += '}';
  }
  out += "}}";
  return out;
}

void save_verify_cache(const std::filesystem::path& path, VerifyCacheMap entries) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  const std::string bytes = serialize_verify_cache(entries);
  // A write cut short must not leave a truncated cache behind: the file is replaced in one rename. It is not
  // flushed to the disk: after a power cut an empty or torn file reads as an empty cache (every file is hashed
  // again), which is cheaper than waiting for the disk on every verification that changes the cache.
  (void)core::fs::atomic_replace(path, bytes, std::nullopt, std::nullopt, core::fs::ExistingMode::Keep,
                                 core::fs::StaleTemporary::Discard, core::fs::Durability::Unflushed);
}

bool is_cache_entry_trusted(const VerifyCacheEntry& entry, std::uint64_t file_size, std::int64_t file_mtime_ms,
                            std::string_view expected_sha1) {
  return entry.size == file_size && entry.mtime_ms == file_mtime_ms && entry.sha1 == expected_sha1;
}

std::int64_t modification_time_ms(std::filesystem::file_time_type time) {
  using namespace std::chrono;
  const auto since_epoch = file_clock::to_sys(time).time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return duration_cast<milliseconds>(since_epoch).count();
}

}  // namespace mcl
