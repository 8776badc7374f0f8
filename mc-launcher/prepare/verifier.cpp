#include "mc-launcher/prepare/verifier.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/fs/fs.hpp"
#include "mc-launcher/minecraft/libraries.hpp"
#include "mc-launcher/minecraft/maven.hpp"
#include "mc-launcher/minecraft/verify_cache.hpp"
#include "mc-launcher/prepare/bounded.hpp"
#include "mc-launcher/util/hash.hpp"

namespace mcl {
namespace {

namespace fs = std::filesystem;

struct FileFacts {
  std::uint64_t length = 0;
  std::int64_t mtime_ms = 0;
  bool owner_executable = false;
};

// Length, modification time and the owner's execute bit, links followed; none when the metadata cannot be
// read.
std::optional<FileFacts> read_facts(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileFacts{static_cast<std::uint64_t>(st.st_size), stat_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                   (st.st_mode & S_IXUSR) != 0};
}

// A file the metadata marks executable that lacks the mark on disk (a delivery that predates the mark, or a
// mode changed since): its content is trusted, only its mode is wrong.
bool lacks_executable_mode(const BundleFile& entry, const FileFacts& facts) {
  return entry.executable.value_or(false) && !facts.owner_executable;
}

// Gives the files their executable mode back; the modification time, and so the cache entry, stay valid.
void restore_executable_modes(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (::chmod(path.c_str(), 0755) != 0) spdlog::warn("[prepare] Droits d'execution non retablis : {}", path);
  }
}

// Writes `content` over `path` through a temporary file renamed into place, so an existing link at `path` is
// replaced rather than written through. Errors are ignored: the file is written again on the next run.
void write_inline_file(const std::string& path, const std::string& parent, const std::string& content) {
  std::error_code ec;
  if (!parent.empty()) fs::create_directories(parent, ec);
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  bool ok = true;
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

bool is_lower_hex_sha1(std::string_view text) {
  if (text.size() != 40) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether a relative path from metadata stays below the root. The common case (no "..", no leading separator,
// no drive prefix, no NUL, something besides separators and dots) is decided here; anything else goes to
// the full check.
bool stays_below_root(std::string_view relative) {
  const bool plain = !relative.empty() && relative.front() != '/' && relative.front() != '\\' &&
                     !(relative.size() >= 2 && relative[1] == ':') && relative.find("..") == std::string_view::npos &&
                     relative.find('\0') == std::string_view::npos &&
                     relative.find_first_not_of("./\\") != std::string_view::npos;
  return plain || is_contained_relative_path(relative);
}

// Reads the verify cache exactly as save_verify_cache writes it ({"version":2,"entries":{"<key>":{"size":n,
// "mtimeMs":n,"sha1":"<text>"},...}}, plain ASCII texts without escapes) in one pass. Anything else (another
// layout, escapes, non-ASCII text, a repeated key) gives none, and the caller falls back to the full reader,
// which decides.
class CompactCacheReader {
 public:
  explicit CompactCacheReader(std::string_view text) : text_(text) {}

  std::optional<VerifyCacheMap> read() {
    VerifyCacheMap map;
    if (!literal(R"({"version":2,"entries":{)")) return std::nullopt;
    if (!peek('}')) {
      for (;;) {
        auto key = string();
        if (!key || !literal(R"(:{"size":)")) return std::nullopt;
        auto size = unsigned_number();
        if (!size || !literal(R"(,"mtimeMs":)")) return std::nullopt;
        auto mtime = signed_number();
        if (!mtime || !literal(R"(,"sha1":)")) return std::nullopt;
        auto sha1 = string();
        if (!sha1 || !literal("}")) return std::nullopt;
        if (!map.emplace(std::move(*key), VerifyCacheEntry{*size, *mtime, std::move(*sha1)}).second)
          return std::nullopt;
        if (peek(',')) {
          ++pos_;
          continue;
        }
        break;
      }
    }
    if (!literal("}}") || pos_ != text_.size()) return std::nullopt;
    return map;
  }

 private:
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool literal(std::string_view expected) {
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }

  std::optional<std::string> string() {
    if (!peek('"')) return std::nullopt;
    const std::size_t start = ++pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') return std::string(text_.substr(start, pos_++ - start));
      if (c == '\\' || c < 0x20 || c >= 0x7F) return std::nullopt;
      ++pos_;
    }
    return std::nullopt;
  }

  std::optional<std::uint64_t> unsigned_number() {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++pos_;
    }
    const std::size_t length = pos_ - start;
    if (length == 0 || (length > 1 && text_[start] == '0')) return std::nullopt;
    return value;
  }

  std::optional<std::int64_t> signed_number() {
    const bool negative = peek('-');
    if (negative) ++pos_;
    auto magnitude = unsigned_number();
    if (!magnitude) return std::nullopt;
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (*magnitude > limit) return std::nullopt;  // the full reader settles the edges
    const auto value = static_cast<std::int64_t>(*magnitude);
    return negative ? -value : value;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

struct LoadedCache {
  VerifyCacheMap entries;
  bool from_file = false;  // the file was there and read as a cache (possibly an empty one)
};

LoadedCache load_cache(const std::string& path) {
  auto text = core::fs::read_file(path);
  if (!text) return {};
  if (auto fast = CompactCacheReader(*text).read()) return {std::move(*fast), true};
  return {load_verify_cache(path), false};
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

struct Walk {
  std::vector<BundleFile> to_download;
  std::vector<HashJob> jobs;
  VerifyCacheMap new_cache;
  std::vector<std::string> make_executable;   // trusted files that lack their executable mode
  std::vector<std::size_t> executable_jobs;   // jobs whose file lacks it: repaired when the hash matches
};

// What the verification learns about one entry before deciding, in the order the decisions need it.
struct Look {
  enum class Kind : std::uint8_t { Skip, Inline, Check };
  Kind kind = Kind::Skip;
  bool protect = false;   // a file of the game directory that the path policy leaves to the player
  bool in_order = false;  // shares its path with an inline file: its metadata is read in list order
  std::optional<FileFacts> facts;
  std::string key;
};

// The entries and what is known of them; the first pass fills disjoint slices of it in parallel.
struct WalkState {
  WalkState(const BundleVerifier& v, std::vector<BundleFile> list)
      : verifier(v),
        game_dir(game_dir_path(v)),
        prefix(verify_cache_key_prefix(v)),
        policy(refresh_path_policy(v)),
        entries(std::move(list)),
        looks(entries.size()) {
    // Files written by the walk itself: an entry of the same path must see the file as the walk leaves it at
    // its place in the list.
    for (const auto& entry : entries) {
      if (entry.label == "CFILE" && stays_below_root(entry.path))
        inline_paths.insert(join_normalized(verifier.root, entry.path));
    }
  }

  const BundleVerifier& verifier;
  const std::string game_dir;
  const std::string prefix;
  const PathPolicy policy;
  std::vector<BundleFile> entries;
  std::vector<Look> looks;
  std::set<std::string> inline_paths;
};

constexpr std::size_t kWalkSlice = 256;
// Files hashed one after the other per trip to the blocking pool: up to this many, or this many bytes.
constexpr std::size_t kHashGroupFiles = 16;
constexpr std::uint64_t kHashGroupBytes = 4 * 1024 * 1024;

// First pass over entries [first, last): paths, keys, the policy, and the metadata of every file to check.
// Reads only; safe to run on several slices at once.
void look_at(WalkState& state, std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) {
    BundleFile& entry = state.entries[i];
    Look& look = state.looks[i];
    if (entry.path.empty()) continue;
    if (!stays_below_root(entry.path)) {
      // Never written, hashed or downloaded: it would lie outside the game data folder.
      spdlog::warn("[prepare] Fichier ignoré, chemin refusé : {}", entry.path);
      continue;
    }
    entry.path = join_normalized(state.verifier.root, entry.path);
    entry.parent = parent_of(entry.path);
    if (entry.label == "CFILE") {
      look.kind = Look::Kind::Inline;
      continue;
    }
    if (path_is_within(entry.path, state.game_dir)) {
      const std::string_view relative = entry.path.size() == state.game_dir.size()
                                            ? std::string_view()
                                            : std::string_view(entry.path).substr(state.game_dir.size() + 1);
      look.protect = is_path_protected(state.policy, relative);
    }
    // Without an expected SHA-1 the entry is neither verified nor downloaded, protected or not.
    if (!entry.sha1) continue;
    look.kind = Look::Kind::Check;
    look.key = entry.path;
    if (const auto pos = look.key.find(state.prefix); pos != std::string::npos)
      look.key.erase(pos, state.prefix.size());
    look.in_order = state.inline_paths.contains(entry.path);
    if (!look.in_order) look.facts = read_facts(entry.path);
  }
}

// Second pass, in list order: inline files are written, and every checked entry is trusted (through the
// cache), queued for hashing, left to the player or sent to download.
Walk decide(WalkState& state, const VerifyCacheMap& old_cache) {
  Walk walk;
  for (std::size_t i = 0; i < state.entries.size(); ++i) {
    BundleFile& entry = state.entries[i];
    Look& look = state.looks[i];
    if (look.kind == Look::Kind::Skip) continue;
    if (look.kind == Look::Kind::Inline) {
      write_inline_file(entry.path, *entry.parent, entry.content.value_or(std::string()));
      continue;
    }
    if (look.in_order) look.facts = read_facts(entry.path);
    // A protected file that exists is the player's; one that is missing is checked like any other.
    if (look.protect && look.facts) continue;
    if (!look.facts || (entry.size && *entry.size != look.facts->length)) {
      walk.to_download.push_back(std::move(entry));
      continue;
    }
    if (!old_cache.empty()) {
      if (const auto cached = old_cache.find(look.key);
          cached != old_cache.end() &&
          is_cache_entry_trusted(cached->second, look.facts->length, look.facts->mtime_ms, *entry.sha1)) {
        walk.new_cache[look.key] = cached->second;
        if (lacks_executable_mode(entry, *look.facts)) walk.make_executable.push_back(entry.path);
        continue;
      }
    }
    if (lacks_executable_mode(entry, *look.facts)) walk.executable_jobs.push_back(walk.jobs.size());
    walk.jobs.push_back(HashJob{std::move(entry), std::move(look.key), look.facts->length, look.facts->mtime_ms});
  }
  return walk;
}

}  // namespace

BundleVerifier new_bundle_verifier(std::string_view root, std::optional<std::string> instance_id,
                                   std::vector<std::string> ignored) {
  BundleVerifier verifier;
  verifier.root = to_forward_slashes(root);
  verifier.instance_id = std::move(instance_id);
  verifier.ignored = std::move(ignored);
  verifier.check_concurrency = kCheckConcurrency;
  return verifier;
}

void install_bundle_verifier(std::optional<BundleVerifier>& slot, BundleVerifier verifier,
                             std::optional<ManagedFiles> managed_files) {
  slot.reset();
  verifier.managed_files = std::move(managed_files);
  slot = std::move(verifier);
}

std::string game_dir_path(const BundleVerifier& verifier) {
  std::string dir = to_forward_slashes(verifier.root);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (verifier.instance_id) dir += "/instances/" + *verifier.instance_id;
  return dir;
}

PathPolicy refresh_path_policy(const BundleVerifier& verifier) {
  PathPolicy policy = new_path_policy(verifier.ignored);
  if (verifier.managed_files) {
    policy.pack_paths = verifier.managed_files->pack;
    policy.mixed_paths = verifier.managed_files->mixed;
  }
  return policy;
}

std::string verify_cache_key_prefix(const BundleVerifier& verifier) {
  std::string prefix = to_forward_slashes(verifier.root);
  prefix += verifier.instance_id ? "/instances/" + *verifier.instance_id + "/" : std::string("/");
  return prefix;
}

std::string verify_cache_key(const BundleVerifier& verifier, std::string_view full_path) {
  const std::string prefix = verify_cache_key_prefix(verifier);
  std::string key(full_path);
  if (const auto pos = key.find(prefix); pos != std::string::npos) key.erase(pos, prefix.size());
  return key;
}

std::int64_t stat_time_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  return seconds * 1000 + nanoseconds / 1'000'000;
}

core::Task<std::vector<BundleFile>> verify_bundle(const BundleVerifier& verifier, std::vector<BundleFile> files) {
  const std::string cache_path = verify_cache_path(to_forward_slashes(verifier.root), verifier.instance_id);

  // The metadata of thousands of files is read by slices in parallel; the decisions are then taken one entry
  // at a time, in list order.
  auto state = std::make_shared<WalkState>(verifier, std::move(files));
  const std::size_t slices = (state->entries.size() + kWalkSlice - 1) / kWalkSlice;
  auto look_slice = [state](std::size_t slice) {
    look_at(*state, slice * kWalkSlice, std::min(state->entries.size(), (slice + 1) * kWalkSlice));
    return true;
  };
  const auto looked = co_await detail::run_bounded<bool>(slices, kCheckConcurrency, std::move(look_slice));
  if (std::any_of(looked.begin(), looked.end(), [](const auto& slice) { return !slice.value; })) {
    throw std::runtime_error("verification: a slice of the file list could not be examined");
  }

  LoadedCache old_cache;
  auto second_pass = [&state, &cache_path, &old_cache] {
    old_cache = load_cache(cache_path);
    return decide(*state, old_cache.entries);
  };
  Walk walk = co_await core::run_blocking(std::move(second_pass));

  std::vector<HashResult> hashes = co_await concurrent_file_hashes(walk.jobs, verifier.check_concurrency);
  std::vector<bool> hash_matched(walk.jobs.size(), false);
  // Settled in walk order rather than completion order, so the outcome never depends on timing (two entries
  // of one path: the later one decides whether the path stays cached).
  std::sort(hashes.begin(), hashes.end(), [](const HashResult& a, const HashResult& b) { return a.index < b.index; });
  for (const auto& result : hashes) {
    HashJob& job = walk.jobs[result.index];
    if (result.sha1 && *result.sha1 == *job.entry.sha1) {
      hash_matched[result.index] = true;
      walk.new_cache[job.key] = VerifyCacheEntry{job.length, job.mtime_ms, *job.entry.sha1};
    } else {
      walk.new_cache.erase(job.key);
      walk.to_download.push_back(std::move(job.entry));
    }
  }

  for (const std::size_t index : walk.executable_jobs) {
    if (hash_matched[index]) walk.make_executable.push_back(walk.jobs[index].entry.path);
  }
  if (!walk.make_executable.empty()) {
    auto repair = [paths = std::move(walk.make_executable)] { restore_executable_modes(paths); };
    co_await core::run_blocking(std::move(repair));
  }

  // The cache now holds exactly the files trusted in this run. When that is what the file already says, it
  // is left alone: rewriting identical content (through a synced replace) is the largest cost of a warm run.
  if (!(old_cache.from_file && old_cache.entries == walk.new_cache)) {
    auto save = [&cache_path, cache = std::move(walk.new_cache)]() mutable {
      save_verify_cache(cache_path, std::move(cache));
    };
    co_await core::run_blocking(std::move(save));
  }
  co_return std::move(walk.to_download);
}

core::Task<void> record_downloaded_files(const BundleVerifier& verifier, std::vector<BundleFile> delivered) {
  if (delivered.empty()) co_return;
  const std::string cache_path = verify_cache_path(to_forward_slashes(verifier.root), verifier.instance_id);
  auto record = [&verifier, &cache_path, files = std::move(delivered)] {
    VerifyCacheMap cache = load_cache(cache_path).entries;
    for (const auto& file : files) {
      if (!file.sha1 || !is_lower_hex_sha1(*file.sha1)) continue;
      const auto facts = read_facts(file.path);
      if (!facts || (file.size && *file.size != facts->length)) continue;
      cache[verify_cache_key(verifier, file.path)] = VerifyCacheEntry{facts->length, facts->mtime_ms, *file.sha1};
    }
    save_verify_cache(cache_path, std::move(cache));
  };
  try {
    co_await core::run_blocking(std::move(record));
  } catch (const std::exception&) {
    // The next verification simply hashes these files.
  }
}

core::Task<std::vector<HashResult>> concurrent_file_hashes(const std::vector<HashJob>& jobs, std::size_t limit) {
  // Small files are hashed a few at a time per trip to the blocking pool, so that thousands of them do not
  // each wait for the caller's thread in between; a group never holds more than one file in flight, so
  // `limit` still bounds the files hashed at once.
  struct Group {
    std::size_t first = 0;
    std::size_t last = 0;
  };
  auto paths = std::make_shared<std::vector<std::string>>();
  auto groups = std::make_shared<std::vector<Group>>();
  paths->reserve(jobs.size());
  std::uint64_t group_bytes = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    paths->push_back(jobs[i].entry.path);
    if (groups->empty() || groups->back().last - groups->back().first >= kHashGroupFiles ||
        group_bytes >= kHashGroupBytes) {
      groups->push_back(Group{i, i});
      group_bytes = 0;
    }
    groups->back().last = i + 1;
    group_bytes += jobs[i].length;
  }
  using Digests = std::vector<HashResult>;
  auto hash_group = [paths, groups](std::size_t g) -> Digests {
    Digests out;
    for (std::size_t i = (*groups)[g].first; i < (*groups)[g].last; ++i) {
      auto digest = sha1_file((*paths)[i]);
      out.push_back(HashResult{i, digest ? std::optional<std::string>(std::move(*digest)) : std::nullopt});
    }
    return out;
  };
  auto done = co_await detail::run_bounded<Digests>(groups->size(), limit, std::move(hash_group));
  std::vector<HashResult> out;
  out.reserve(jobs.size());
  std::vector<bool> seen(jobs.size(), false);
  for (auto& group : done) {
    for (auto& result : group.value) {
      seen[result.index] = true;
      out.push_back(std::move(result));
    }
  }
  // A group whose task failed outright reports nothing: its files count as not hashed.
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!seen[i]) out.push_back(HashResult{i, std::nullopt});
  }
  co_return out;
}

core::Task<std::optional<std::string>> sha1_file_async(std::string path) {
  fs::path file(std::move(path));
  co_return co_await sha1_file_task(std::move(file));
}

core::Task<std::vector<std::optional<std::string>>> verify_files_concurrently(std::vector<BundleFile> entries,
                                                                              std::size_t limit) {
  auto list = std::make_shared<const std::vector<BundleFile>>(std::move(entries));
  // `passed` stays false when the job fails in any way, so a broken task never counts as a good file.
  struct Outcome {
    bool passed = false;
  };
  auto check_one = [list](std::size_t index) -> Outcome {
    const BundleFile& entry = (*list)[index];
    const auto facts = read_facts(entry.path);
    if (!facts) return {};
    if (entry.size && *entry.size != facts->length) return {};
    if (!entry.sha1) return {};
    auto digest = sha1_file(entry.path);
    return Outcome{digest && *digest == *entry.sha1};
  };
  auto done = co_await detail::run_bounded<Outcome>(list->size(), limit, std::move(check_one));
  std::vector<std::optional<std::string>> out;
  out.reserve(done.size());
  for (const auto& item : done) {
    if (item.value.passed) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back((*list)[item.index].path);
    }
  }
  co_return out;
}

std::vector<BundleFile> collect_files_to_recheck(const std::vector<BundleFile>& files, std::string_view game_dir,
                                                 const PathPolicy& policy) {
  std::vector<BundleFile> out;
  for (const auto& file : files) {
    if (needs_recheck(policy, game_dir, file)) out.push_back(file);
  }
  return out;
}

}  // namespace mcl
