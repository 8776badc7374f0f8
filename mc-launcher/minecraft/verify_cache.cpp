#include "mc-launcher/minecraft/verify_cache.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>

#include "core/fs/fs.hpp"
#include "core/json/scanner.hpp"
#include "mc-launcher/minecraft/json.hpp"

namespace mcl {
namespace {

// A slot of the table: the index of its entry + 1 in the low half (0: free), and the high half of the key's
// hash, compared before the key itself is.
constexpr std::uint64_t kNoSlot = 0;

#if defined(__SIZEOF_INT128__)
// The two halves of the 128-bit product, folded together.
std::uint64_t fold_product(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t load_word(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, 8);
  return word;
}

// A hash of a key for the snapshot's table, sixteen bytes a step: keys are paths of a hundred bytes or so, and
// tens of thousands are hashed per read. Not the library's hash (twice as many steps); any well-spread hash
// serves, the table compares the keys themselves.
std::uint64_t key_hash(std::string_view key) {
  constexpr std::uint64_t kSeed = 0xa0761d6478bd642fULL;
  constexpr std::uint64_t kFirst = 0xe7037ed1a0b428dbULL;
  constexpr std::uint64_t kSecond = 0x8ebc6af09c88c6e3ULL;
  const char* bytes = key.data();
  std::size_t left = key.size();
  std::uint64_t hash = kSeed ^ left;
  for (; left > 16; bytes += 16, left -= 16) {
    hash = fold_product(load_word(bytes) ^ kFirst, load_word(bytes + 8) ^ hash);
  }
  std::uint64_t a = 0, b = 0;
  if (left >= 8) {
    a = load_word(bytes);
    b = load_word(bytes + left - 8);
  } else if (left >= 4) {
    std::uint32_t low = 0, high = 0;
    std::memcpy(&low, bytes, 4);
    std::memcpy(&high, bytes + left - 4, 4);
    a = low;
    b = high;
  } else if (left > 0) {
    a = (std::uint64_t{static_cast<unsigned char>(bytes[0])} << 16) |
        (std::uint64_t{static_cast<unsigned char>(bytes[left / 2])} << 8) | static_cast<unsigned char>(bytes[left - 1]);
  }
  return fold_product(a ^ kFirst ^ key.size(), fold_product(b ^ kSecond, hash));
}
#else
std::uint64_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
#endif
std::uint64_t slot_of(std::uint64_t hash, std::size_t index) { return (hash & ~0xFFFF'FFFFULL) | (index + 1); }
std::size_t index_of(std::uint64_t slot) { return static_cast<std::size_t>(slot & 0xFFFF'FFFFULL) - 1; }
bool same_tag(std::uint64_t slot, std::uint64_t hash) { return ((slot ^ hash) & ~0xFFFF'FFFFULL) == 0; }

constexpr std::uint64_t every_byte(std::uint8_t value) { return 0x0101010101010101ULL * value; }

// The decimal digits that begin an eight-byte word loaded little-endian: how many (0 to 8), and their value.
// Eight at a time: a byte is tested for '0' to '9' by additions that carry into its high bit only.
unsigned leading_digits(std::uint64_t word, std::uint64_t& value) {
  constexpr std::uint64_t kHigh = every_byte(0x80);
  const std::uint64_t low = word & every_byte(0x7F);
  const std::uint64_t digit = ~word & (low + every_byte(0x80 - '0')) & ~(low + every_byte(0x7F - '9')) & kHigh;
  const std::uint64_t other = ~digit & kHigh;
  const unsigned count = other == 0 ? 8 : static_cast<unsigned>(std::countr_zero(other)) / 8;
  value = 0;
  if (count == 0) return 0;
  // The digits moved to the top of the word (leading zeros below them), then summed pairwise, by fours, by eights.
  std::uint64_t x = (word & every_byte(0x0F)) << (8 * (8 - count));
  x = (x * 2561) >> 8;  // 10 * 256 + 1
  x = ((x & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;  // 100 * 65536 + 1
  value = ((x & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;  // 10000 * 2^32 + 1
  return count;
}

// Digits at `pos` of `text`, as written without sign, fraction or exponent, while they fit 18 digits (any
// longer number is left to the full reader); the position after them, or npos.
std::size_t plain_digits(std::string_view text, std::size_t pos, std::uint64_t& value) {
  static constexpr std::uint64_t kPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  const std::size_t start = pos;
  value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (pos + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      std::uint64_t part = 0;
      const unsigned count = leading_digits(word, part);
      if (pos - start + count > 18) return std::string_view::npos;
      value = value * kPowers[count] + part;
      pos += count;
      if (count < 8) break;
    }
  }
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 18) {
    value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
    ++pos;
  }
  const bool digit_follows = pos < text.size() && text[pos] >= '0' && text[pos] <= '9';
  if (pos == start || digit_follows || (text[start] == '0' && pos - start > 1)) return std::string_view::npos;
  return pos;
}

// `literal` at `pos` of `text`: the position after it, or npos.
std::size_t after_literal(std::string_view text, std::size_t pos, std::string_view literal) {
  if (pos == std::string_view::npos || text.substr(pos, literal.size()) != literal) return std::string_view::npos;
  return pos + literal.size();
}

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
    // Room for the entries the rest of the text holds as the verification writes them (a path below the game
    // directory and a SHA-1 take at least about a hundred bytes). The entries are read in order first and
    // indexed once they are all there, in a table sized for their number.
    out_.entries_.reserve((out_.text_->size() - in_.offset()) / 96 + 1);
    if (!in_.take('}')) {
      do {
        if (plain_entry()) continue;
        Entry entry;
        if (!text(entry.key) || !in_.take(':') || !entry_value(entry)) return false;
        out_.entries_.push_back(entry);
      } while (in_.take(','));
      if (!in_.take('}')) return false;
    }
    index_entries();
    return true;
  }

  // One entry written exactly as serialize_verify_cache writes plain texts,
  // "<key>":{"size":<digits>,"mtimeMs":<digits, maybe after '-'>,"sha1":"<text>"}, read straight from the
  // text. False, with the position unchanged, for an entry written in any other way: the general reading
  // then takes it from the same place and accepts or refuses it as the format says.
  bool plain_entry() {
    const std::string_view text = *out_.text_;
    std::size_t pos = in_.offset();
    if (pos >= text.size() || text[pos] != '"') return false;
    const std::size_t key_end = core::json::plain_run_end(text, pos + 1);
    if (key_end >= text.size() || text[key_end] != '"') return false;
    Entry entry;
    entry.key = text.substr(pos + 1, key_end - pos - 1);
    std::uint64_t size = 0, mtime = 0;
    pos = after_literal(text, key_end + 1, R"(:{"size":)");
    if (pos != std::string_view::npos) pos = plain_digits(text, pos, size);
    pos = after_literal(text, pos, R"(,"mtimeMs":)");
    const bool negative = pos != std::string_view::npos && pos < text.size() && text[pos] == '-';
    if (pos != std::string_view::npos) pos = plain_digits(text, pos + (negative ? 1 : 0), mtime);
    pos = after_literal(text, pos, R"(,"sha1":")");
    if (pos == std::string_view::npos) return false;
    const std::size_t sha1_end = core::json::plain_run_end(text, pos);
    if (sha1_end >= text.size() || text[sha1_end] != '"') return false;
    if (after_literal(text, sha1_end + 1, "}") == std::string_view::npos) return false;
    entry.size = size;
    entry.mtime_ms = negative ? -static_cast<std::int64_t>(mtime) : static_cast<std::int64_t>(mtime);
    entry.sha1 = text.substr(pos, sha1_end - pos);
    in_.seek(sha1_end + 2);
    out_.entries_.push_back(entry);
    return true;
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

  // The table over the entries read, in their order: a key given more than once keeps the place where it came
  // first and takes the values it was given last; the later copies are dropped.
  void index_entries() {
    auto& entries = out_.entries_;
    auto& slots = out_.slots_;
    slots.assign(std::bit_ceil(std::max<std::size_t>(64, entries.size() * 2)), kNoSlot);
    const std::size_t mask = slots.size() - 1;
    std::size_t kept = 0;
    for (std::size_t n = 0; n < entries.size(); ++n) {
      const std::uint64_t hash = key_hash(entries[n].key);
      for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        if (slots[i] == kNoSlot) {
          slots[i] = slot_of(hash, kept);
          if (kept != n) entries[kept] = entries[n];
          ++kept;
          break;
        }
        if (!same_tag(slots[i], hash)) continue;
        Entry& earlier = entries[index_of(slots[i])];
        if (earlier.key == entries[n].key) {
          earlier = entries[n];
          break;
        }
      }
    }
    entries.resize(kept);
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
  const std::uint64_t hash = key_hash(key);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots_[i] == kNoSlot) return nullptr;
    if (!same_tag(slots_[i], hash)) continue;
    const Entry& entry = entries_[index_of(slots_[i])];
    if (entry.key == key) return &entry;
  }
}

const VerifyCacheSnapshot::Entry* VerifyCacheSnapshot::find(std::string_view key, std::size_t hint) const {
  if (hint < entries_.size() && entries_[hint].key == key) return &entries_[hint];
  return find(key);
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

// Appends `text` as a JSON string. ASCII without control characters, quotation mark or backslash (every path
// and digest in practice) is written as it is; anything else goes through the JSON library, which escapes and
// replaces ill-formed UTF-8. Both give the same bytes for the plain texts.
void append_json_string(std::string& out, std::string_view text) {
  if (core::json::plain_run_end(text, 0) == text.size()) {
    out.append(1, '"').append(text).append(1, '"');
  } else {
    out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// Appends a number in decimal.
template <class Integer>
void append_number(std::string& out, Integer value) {
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), written.ptr);
}

// Appends one entry as the cache file writes it.
void append_entry(std::string& out, std::string_view key, std::uint64_t size, std::int64_t mtime_ms,
                  std::string_view sha1) {
  append_json_string(out, key);
  out += R"(:{"size":)";
  append_number(out, size);
  out += R"(,"mtimeMs":)";
  append_number(out, mtime_ms);
  out += R"(,"sha1":)";
  append_json_string(out, sha1);
  out += '}';
}

constexpr std::string_view kDocumentHead = R"({"version":2,"entries":{)";
constexpr std::string_view kDocumentTail = "}}";

}  // namespace

std::string serialize_verify_cache(const VerifyCacheMap& entries) {
  std::string out(kDocumentHead);
  std::size_t total = out.size() + kDocumentTail.size();
  for (const auto& [key, entry] : entries) total += key.size() + entry.sha1.size() + 80;
  out.reserve(total);
  bool first = true;
  for (const auto& [key, entry] : entries) {
    if (!first) out += ',';
    first = false;
    append_entry(out, key, entry.size, entry.mtime_ms, entry.sha1);
  }
  out += kDocumentTail;
  return out;
}

std::string serialize_verify_cache(const VerifyCacheRecords& records) {
  const auto& places = records.places();
  std::string out(kDocumentHead);
  // The exact size when nothing needs escapes (every path and digest in practice): the text of a large cache
  // is held beside what it is written from.
  auto digits = [](auto value) {
    std::array<char, 24> buffer{};
    return static_cast<std::size_t>(std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr -
                                    buffer.data());
  };
  std::size_t total = out.size() + kDocumentTail.size();
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (!records.is_set(i)) continue;
    constexpr std::size_t kPunctuation = std::string_view(R"("":{"size":,"mtimeMs":,"sha1":""},)").size();
    total += places[i].key.size() + places[i].sha1.size() + kPunctuation + digits(places[i].size) +
             digits(places[i].mtime_ms);
  }
  out.reserve(total);
  bool first = true;
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (!records.is_set(i)) continue;
    if (!first) out += ',';
    first = false;
    append_entry(out, places[i].key, places[i].size, places[i].mtime_ms, places[i].sha1);
  }
  out += kDocumentTail;
  return out;
}

VerifyCacheRecords::VerifyCacheRecords(std::size_t expected) {
  records_.reserve(expected);
  set_.reserve(expected);
  slots_.assign(std::bit_ceil(std::max<std::size_t>(16, expected * 2)), kNoSlot);
}

std::size_t VerifyCacheRecords::place(std::string_view key) {
  if ((records_.size() + 1) * 2 > slots_.size()) {
    std::vector<std::uint64_t> larger(slots_.size() * 2, kNoSlot);
    const std::size_t mask = larger.size() - 1;
    for (const std::uint64_t slot : slots_) {
      if (slot == kNoSlot) continue;
      std::size_t i = key_hash(records_[index_of(slot)].key) & mask;
      while (larger[i] != kNoSlot) i = (i + 1) & mask;
      larger[i] = slot;
    }
    slots_ = std::move(larger);
  }
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t hash = key_hash(key);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots_[i] == kNoSlot) {
      slots_[i] = slot_of(hash, records_.size());
      records_.push_back(VerifyCacheRecord{key, 0, 0, {}});
      set_.push_back(false);
      return records_.size() - 1;
    }
    if (same_tag(slots_[i], hash) && records_[index_of(slots_[i])].key == key) return index_of(slots_[i]);
  }
}

void VerifyCacheRecords::set(std::size_t place, std::uint64_t size, std::int64_t mtime_ms, std::string_view sha1) {
  records_[place].size = size;
  records_[place].mtime_ms = mtime_ms;
  records_[place].sha1 = sha1;
  if (!set_[place]) ++count_;
  set_[place] = true;
}

void VerifyCacheRecords::remove(std::size_t place) {
  if (set_[place]) --count_;
  set_[place] = false;
}

namespace {

// Writes the bytes of a cache. A write cut short must not leave a truncated cache behind: the file is replaced
// in one rename. It is not flushed to the disk: after a power cut an empty or torn file reads as an empty cache
// (every file is hashed again), which is cheaper than waiting for the disk on every verification that changes
// the cache.
void write_cache_file(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  (void)core::fs::atomic_replace(path, bytes, std::nullopt, std::nullopt, core::fs::ExistingMode::Keep,
                                 core::fs::StaleTemporary::Discard, core::fs::Durability::Unflushed);
}

}  // namespace

void save_verify_cache(const std::filesystem::path& path, VerifyCacheMap entries) {
  write_cache_file(path, serialize_verify_cache(entries));
}

void save_verify_cache(const std::filesystem::path& path, const VerifyCacheRecords& records) {
  write_cache_file(path, serialize_verify_cache(records));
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
