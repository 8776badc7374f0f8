#include "mc-launcher/prepare/verifier.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/fs/beneath.hpp"
#include "core/fs/fs.hpp"
#include "core/lock/lock.hpp"
#include "mc-launcher/minecraft/libraries.hpp"
#include "mc-launcher/minecraft/maven.hpp"
#include "mc-launcher/minecraft/verify_cache.hpp"
#include "mc-launcher/util/hash.hpp"

namespace mcl {
namespace {

namespace fs = std::filesystem;

struct FileFacts {
  std::uint64_t length = 0;
  std::int64_t mtime_ms = 0;
  bool owner_executable = false;
};

FileFacts facts_of_stat(const struct stat& st) {
  return FileFacts{static_cast<std::uint64_t>(st.st_size), stat_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                   (st.st_mode & S_IXUSR) != 0};
}

// Length, modification time and the owner's execute bit, links followed; none when the metadata cannot be
// read.
std::optional<FileFacts> read_facts(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return facts_of_stat(st);
}

// A file the metadata marks executable that lacks the mark on disk (a delivery that predates the mark, or a
// mode changed since): its content is trusted, only its mode is wrong.
bool lacks_executable_mode(const BundleFile& entry, const FileFacts& facts) {
  return entry.executable.value_or(false) && !facts.owner_executable;
}

// Gives the files their executable mode back, on the blocking pool; the modification time, and so the cache
// entry, stay valid.
core::Task<void> restore_executable_modes(std::vector<std::string> paths) {
  if (paths.empty()) co_return;
  auto repair = [paths = std::move(paths)] {
    for (const auto& path : paths) {
      if (::chmod(path.c_str(), 0755) != 0) spdlog::warn("[prepare] Droits d'execution non retablis : {}", path);
    }
  };
  co_await core::run_blocking(std::move(repair));
}

// Whether `path` is a regular file (not a link) holding exactly `content`.
bool holds_exactly(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == content.size();
  std::string buffer(same ? std::min<std::size_t>(content.size(), 1 << 20) : 0, '\0');
  for (std::size_t done = 0; same && done < content.size();) {
    const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), content.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || content.compare(done, static_cast<std::size_t>(n), buffer.data(), static_cast<std::size_t>(n)) != 0) {
      same = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return same;
}

// Writes `content` over `path`, which lies below `root`, through a temporary file renamed into place. Both are
// reached from `root` without following a link: a link standing for a folder on the way is replaced by a real
// folder, and one at `path` or at the temporary name is replaced rather than written through. A file that
// already holds exactly this content is left as it is (the version JSON and the asset index are the same on
// most runs). Errors are ignored: the file is written again on the next run.
void write_inline_file(const std::string& root, const std::string& path, const std::string& content) {
  if (holds_exactly(path, content)) return;
  auto where = core::fs::file_below(root, path, true);
  if (!where) return;
  const int folder = where->folder.get();
  const std::string tmp = where->name + ".tmp";
  auto file = core::fs::Beneath::create_in(folder, tmp, core::fs::Beneath::Create::Replace, 0644);
  if (!file) return;
  const bool ok = core::fs::write_all(file->get(), content).has_value() && file->close();
  if (!ok || ::renameat(folder, tmp.c_str(), folder, where->name.c_str()) != 0) ::unlinkat(folder, tmp.c_str(), 0);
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

std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Folders opened for metadata look-ups, by path relative to the root. Asking a folder for one name makes the
// system look up one component instead of every component of the full path, for each of thousands of files.
// Safe to use from several threads; a folder that cannot be opened is remembered as such.
class FolderCache {
 public:
  FolderCache() = default;
  FolderCache(const FolderCache&) = delete;
  FolderCache& operator=(const FolderCache&) = delete;
  ~FolderCache() {
    for (auto& shard : shards_) {
      auto folders = core::lock_or_recover(shard);
      for (const auto& [path, fd] : *folders) {
        if (fd >= 0) ::close(fd);
      }
    }
  }

  // The folder `relative` below `root_fd`, or -1 when it cannot be opened or too many are open already.
  int open(int root_fd, std::string_view relative) {
    const std::size_t hash = std::hash<std::string_view>{}(relative);
    auto folders = core::lock_or_recover(shards_[hash % kShards]);
    if (const auto it = folders->find(relative); it != folders->end()) return it->second;
    int fd = -1;
    if (opened_.fetch_add(1) < kMostOpen) {
      fd = ::openat(root_fd, std::string(relative).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    folders->emplace(std::string(relative), fd);
    return fd;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Folders = std::unordered_map<std::string, int, Hash, std::equal_to<>>;
  static constexpr std::size_t kShards = 64;
  // With the 256 folders of the asset objects (WalkState::object_folders), far below the usual limit of a
  // process's descriptors; beyond it, paths are looked up from the root.
  static constexpr int kMostOpen = 256;

  std::array<core::Guarded<Folders>, kShards> shards_;
  std::atomic<int> opened_{0};
};

// The folder a slice of the first pass looked a file up in last, and its descriptor (owned by the FolderCache),
// or kSeenOnce while only one file of it was looked up.
struct LastFolder {
  static constexpr int kNone = -2;
  static constexpr int kSeenOnce = -3;
  std::string path;
  int fd = kNone;
};

// What the verification learns about one entry before deciding, in the order the decisions need it.
// One per entry, tens of thousands at once: the file's facts are held flat, in 32 bytes.
struct Look {
  enum class Kind : std::uint8_t { Skip, Inline, Check };

  std::optional<FileFacts> facts() const {
    if (!has_facts) return std::nullopt;
    return FileFacts{length, mtime_ms, owner_executable};
  }
  void set_facts(const std::optional<FileFacts>& facts) {
    has_facts = facts.has_value();
    length = facts ? facts->length : 0;
    mtime_ms = facts ? facts->mtime_ms : 0;
    owner_executable = facts && facts->owner_executable;
  }

  const VerifyCacheSnapshot::Entry* trusted = nullptr;  // the cache entry that vouches for the file, if any
  std::uint64_t length = 0;  // the file's facts, when has_facts
  std::int64_t mtime_ms = 0;
  Kind kind = Kind::Skip;
  bool protect = false;     // a file of the game directory that the path policy leaves to the player
  bool in_order = false;    // shares its path with an inline file: its metadata is read in list order
  bool wrong_size = false;  // present, but not of the expected size
  bool lacks_executable = false;  // marked executable by the metadata, but not on disk
  bool has_facts = false;         // the file's metadata could be read
  bool owner_executable = false;
  bool hashed = false;            // queued for hashing by the second pass
};
static_assert(sizeof(Look) <= 32);

// What the first pass reads of one entry, whether it is a file of the list or an asset object.
struct EntryView {
  std::string_view path;
  bool inline_file = false;  // a "CFILE" entry
  std::optional<std::string_view> sha1;
  std::optional<std::uint64_t> size;
  bool executable = false;
};

// The entries and what is known of them. The first pass fills disjoint slices of it in parallel; it leaves
// the entries' paths as they are (the second pass makes absolute only those it hands on), so that thousands
// of trusted files cost no allocation.
struct WalkState {
  WalkState(const BundleVerifier& v, BundleList bundle)
      : verifier(v),
        game_dir(game_dir_path(v)),
        prefix(verify_cache_key_prefix(v)),
        policy(refresh_path_policy(v)),
        list(std::move(bundle)),
        looks(list.size()) {
    list.objects_at = std::min(list.objects_at, list.files.size());
    // Files written by the walk itself: an entry of the same path must see the file as the walk leaves it at
    // its place in the list.
    for (const auto& entry : list.files) {
      if (entry.label == "CFILE" && stays_below_root(entry.path))
        inline_paths.insert(join_normalized(verifier.root, entry.path));
    }
    root_prefix = join_normalized(verifier.root, "");
    if (!root_prefix.empty() && root_prefix.back() != '/') root_prefix += '/';
    if (!root_prefix.empty()) root_fd = ::open(root_prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (auto& folder : object_folders) folder.store(kNotOpened, std::memory_order_relaxed);
    plain_objects = root_fd >= 0 && objects_read_plainly();
  }

  ~WalkState() {
    if (root_fd >= 0) ::close(root_fd);
    for (auto& folder : object_folders) {
      if (const int fd = folder.load(); fd >= 0) ::close(fd);
    }
  }
  WalkState(const WalkState&) = delete;
  WalkState& operator=(const WalkState&) = delete;

  // The metadata of a full path, links followed, as stat gives it. A path below the root is looked up from its
  // folder, opened once for all its files (or from the root folder): the system then looks up one component
  // instead of every component of the path, for each of thousands of files.
  // `last` remembers the folder of the previous call (files of one folder mostly follow each other). With it, a
  // folder is opened for its second file in a row only: a folder that holds one file of the list (a library,
  // most often) costs more to open than the one look-up from the root it spares.
  std::optional<FileFacts> facts_of(const std::string& path, LastFolder* last = nullptr) {
    if (root_fd < 0 || path.size() <= root_prefix.size() || !path.starts_with(root_prefix) ||
        path[root_prefix.size()] == '/') {
      return read_facts(path);
    }
    const char* relative = path.c_str() + root_prefix.size();
    int at = root_fd;
    const std::string_view rest(relative, path.size() - root_prefix.size());
    if (const auto slash = rest.rfind('/'); slash != std::string_view::npos && slash + 1 < rest.size()) {
      const std::string_view folder_path = rest.substr(0, slash);
      int folder = -1;
      if (!last) {
        folder = folders.open(root_fd, folder_path);
      } else if (last->fd != LastFolder::kNone && last->path == folder_path) {
        if (last->fd == LastFolder::kSeenOnce) last->fd = folders.open(root_fd, folder_path);
        folder = last->fd;
      } else {
        last->path.assign(folder_path);
        last->fd = LastFolder::kSeenOnce;
      }
      if (folder >= 0) {
        at = folder;
        relative += slash + 1;
      }
    }
    struct stat st {};
    if (::fstatat(at, relative, &st, 0) != 0) return std::nullopt;
    return facts_of_stat(st);
  }

  // The folder of the asset objects whose hash begins with the byte `first` ("assets/objects/<hh>" below the
  // root), opened once for all of them; -1 when it cannot be opened, or for the first object of the folder
  // (that one is looked up from the root: with a few hundred objects, most folders hold one, which costs more
  // to open than the look-up it would spare).
  int object_folder(std::uint8_t first) {
    std::atomic<int>& slot = object_folders[first];
    int fd = slot.load(std::memory_order_acquire);
    if (fd >= 0 || fd == kNotThere) return fd;
    if (fd == kNotOpened && slot.compare_exchange_strong(fd, kSeenOnce, std::memory_order_acq_rel)) return kNotThere;
    if (fd >= 0 || fd == kNotThere) return fd;  // changed meanwhile
    std::array<char, 40> hex{};
    std::array<std::uint8_t, 20> digest{};
    digest[0] = first;
    encode_sha1_hex(digest, hex.data());
    const std::string relative = std::string(kObjectsFolder) + std::string(hex.data(), 2);
    fd = ::openat(root_fd, relative.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fd = kNotThere;
    int expected = kSeenOnce;
    if (!slot.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
      if (fd >= 0) ::close(fd);  // another thread opened it first
      fd = expected;
    }
    return fd;
  }

  // The verify-cache key of a full path: the path without the first occurrence of the key prefix. A view of
  // `path`, or of `scratch` when the prefix sits inside the path.
  std::string_view key_of(std::string_view path, std::string& scratch) const {
    const auto pos = path.find(prefix);
    if (pos == std::string_view::npos) return path;
    if (pos == 0) return path.substr(prefix.size());
    scratch.assign(path).erase(pos, prefix.size());
    return scratch;
  }

  // The cache entry that vouches for a file of this key with these facts (same size, same modification time,
  // and the expected SHA-1 as exact text), or nullptr. The entry is looked for at `hint` first, which then
  // names the entry after the one found.
  const VerifyCacheSnapshot::Entry* vouching_entry(std::string_view key, const FileFacts& facts,
                                                   std::string_view expected_sha1, std::size_t& hint) const {
    const auto* cached = old_cache.find(key, hint);
    if (!cached) return nullptr;
    hint = static_cast<std::size_t>(cached - old_cache.entries().data()) + 1;
    if (cached->size == facts.length && cached->mtime_ms == facts.mtime_ms && cached->sha1 == expected_sha1) {
      return cached;
    }
    return nullptr;
  }

  std::size_t count() const { return list.size(); }

  // The object index of entry `i`, or none when it is one of the files.
  std::optional<std::size_t> object_of(std::size_t i) const {
    if (i < list.objects_at || i >= list.objects_at + list.objects.size()) return std::nullopt;
    return i - list.objects_at;
  }

  // The file of entry `i`, which is not an object.
  BundleFile& file(std::size_t i) { return list.files[i < list.objects_at ? i : i - list.objects.size()]; }

  // What the first pass reads of entry `i`; an object's texts are written into the buffers.
  EntryView view(std::size_t i, std::string& path_buffer, std::array<char, 40>& hash_buffer) {
    if (const auto object = object_of(i)) {
      list.objects.path_into(*object, path_buffer);
      return EntryView{path_buffer, false, list.objects.hash(*object, hash_buffer),
                       list.objects.expected_size(*object), false};
    }
    const BundleFile& entry = file(i);
    return EntryView{entry.path, entry.label == "CFILE",
                     entry.sha1 ? std::optional<std::string_view>(*entry.sha1) : std::nullopt, entry.size,
                     entry.executable.value_or(false)};
  }

  static constexpr std::string_view kObjectsFolder = "assets/objects/";
  static constexpr int kNotOpened = -2;
  static constexpr int kSeenOnce = -3;
  static constexpr int kNotThere = -1;

  const BundleVerifier& verifier;
  const std::string game_dir;
  const std::string prefix;
  const PathPolicy policy;
  BundleList list;
  std::vector<Look> looks;
  std::set<std::string, std::less<>> inline_paths;
  VerifyCacheSnapshot old_cache;
  std::string root_prefix;  // the root followed by one '/'
  int root_fd = -1;         // the root folder, opened for lookups only
  FolderCache folders;      // folders below it, opened for lookups only
  // The asset objects whose hash is 20 bytes (every real one): the full path of one is
  // root_prefix + "assets/objects/<hh>/<hash>" and its key `object_key_head` + "<hh>/<hash>". When
  // `plain_objects` holds, nothing else about them needs a look (no inline file among them, no path policy
  // over them), and the first pass reads them without building their paths.
  bool plain_objects = false;
  std::string object_key_head;
  std::array<std::atomic<int>, 256> object_folders;  // by the first byte of the hash; kNotOpened at first
  // Per slice of the first pass, the hash jobs of the objects it read plainly and found untrusted, in list
  // order: made there, in parallel, and taken in turn by the second pass.
  std::vector<std::vector<HashJob>> object_jobs;

 private:
  // Whether the objects can be read plainly, and their key head.
  bool objects_read_plainly() {
    const std::string head = root_prefix + std::string(kObjectsFolder);
    // The key prefix ends with '/'; the hash has none, "<hh>/" one. An occurrence of the prefix in the head
    // is the same for every object and comes first. Otherwise the first one could only end at the '/' of
    // "<hh>/", which depends on the hash: inside "<hh>/" (a prefix of three characters or fewer) or across
    // the end of the head (which then ends with all of the prefix but its last three characters). Objects for
    // which that could be are read the long way.
    if (prefix.size() <= 3) return false;
    if (const auto at = head.find(prefix); at != std::string::npos) {
      object_key_head = head.substr(0, at) + head.substr(at + prefix.size());
    } else if (std::string_view(head).ends_with(std::string_view(prefix).substr(0, prefix.size() - 3))) {
      return false;
    } else {
      object_key_head = head;
    }
    // An inline file among the objects must be seen in list order.
    for (const auto& path : inline_paths) {
      if (path.starts_with(head)) return false;
    }
    // Inside the game directory the path policy could protect objects; all of them are unprotected when none
    // of its names reaches into the objects folder. Whether they lie inside is the same for all of them,
    // unless the game directory were below the head itself.
    if (game_dir.size() >= head.size() && game_dir.starts_with(head)) return false;
    if (game_dir.size() < head.size() && path_is_within(head, game_dir)) {
      const std::string relative_head = head.substr(game_dir.size() + 1);
      auto reaches = [&relative_head](std::string_view name) {
        if (name.starts_with(relative_head)) return true;
        return name.size() < relative_head.size() && relative_head.starts_with(name) &&
               relative_head[name.size()] == '/';
      };
      if (std::any_of(policy.protected_names.begin(), policy.protected_names.end(), reaches)) return false;
      for (const auto* set : {&policy.pack_paths, &policy.mixed_paths}) {
        if (*set && std::any_of((*set)->begin(), (*set)->end(), reaches)) return false;
      }
    }
    return true;
  }
};

// The second pass's outcome. `trusted` lists the cache entries of the files trusted without hashing, in list
// order; `trusted_all` tells whether that covers every entry of the previous cache.
struct Walk {
  std::vector<BundleFile> to_download;
  std::vector<HashJob> jobs;
  // Per job: 1 + the index of the asset object it checks, or 0 for a file of the list. An object's job holds
  // only its path and SHA-1; it is made a whole entry if it goes to download.
  std::vector<std::uint32_t> job_objects;
  std::size_t trusted = 0;  // entries trusted through the cache
  bool trusted_all = false;
  std::vector<std::string> make_executable;  // trusted files that lack their executable mode
  std::vector<std::size_t> executable_jobs;  // jobs whose file lacks it: repaired when the hash matches
};

// Entries per piece of the parallel pass, and the pool threads that help the calling one: one per core
// besides it (a helper more would only be woken to find the work taken).
constexpr std::size_t kWalkSlice = 128;
std::size_t walk_helpers() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, kCheckConcurrency) - 1;
}
// Files hashed one after the other per trip to the blocking pool: up to this many, or this many bytes.
constexpr std::size_t kHashGroupFiles = 16;
constexpr std::uint64_t kHashGroupBytes = 4 * 1024 * 1024;

// What one slice of the first pass reuses from entry to entry.
struct SliceBuffers {
  std::string path;  // the entry's full path
  std::string scratch;
  std::string object_path;
  std::array<char, 40> object_hash{};
  std::string object_key;  // an object's key: the key head, then "<hh>/<hash>"
  std::size_t hint = std::numeric_limits<std::size_t>::max();  // where the next cache look-up looks first
  LastFolder folder;
  std::vector<HashJob>* object_jobs = nullptr;  // the slice's (WalkState::object_jobs)
};

// The first pass for an asset object read plainly (WalkState::plain_objects): its metadata through its folder,
// and its cache entry through its key, without building its path.
void look_at_object(WalkState& state, std::size_t i, std::size_t object, const std::array<std::uint8_t, 20>& digest,
                    SliceBuffers& buffers) {
  Look& look = state.looks[i];
  look.kind = Look::Kind::Check;
  std::array<char, 41> name{};  // the hash, the file's name in its folder
  encode_sha1_hex(digest, name.data());
  const std::string_view hash(name.data(), 40);
  // Every object's key is the key head and "<hh>/<hash>": only the tail changes from one to the next.
  std::string& key = buffers.object_key;
  const std::size_t head = state.object_key_head.size();
  if (key.size() != head + 43) key.assign(state.object_key_head).append("00/").append(40, '0');
  std::memcpy(key.data() + head, name.data(), 2);
  std::memcpy(key.data() + head + 3, name.data(), 40);
  struct stat st {};
  int at = state.object_folder(digest[0]);
  const char* relative = name.data();
  if (at < 0) {  // no folder to look it up in: the file is looked up from the root
    buffers.path.assign(WalkState::kObjectsFolder).append(hash.substr(0, 2)).append(1, '/').append(hash);
    at = state.root_fd;
    relative = buffers.path.c_str();
  }
  if (::fstatat(at, relative, &st, 0) != 0) return;  // no facts: to download
  const FileFacts facts = facts_of_stat(st);
  look.set_facts(facts);
  const auto size = state.list.objects.expected_size(object);
  look.wrong_size = size && *size != facts.length;
  if (look.wrong_size) return;  // to download
  if (!state.old_cache.empty()) look.trusted = state.vouching_entry(key, facts, hash, buffers.hint);
  if (look.trusted) return;
  // To hash: its job, with its path and SHA-1 (the whole entry is made if it goes to download).
  BundleFile light;
  light.path.reserve(state.root_prefix.size() + WalkState::kObjectsFolder.size() + 43);
  light.path.append(state.root_prefix).append(WalkState::kObjectsFolder);
  light.path.append(hash.substr(0, 2)).append(1, '/').append(hash);
  light.sha1 = std::string(hash);
  buffers.object_jobs->push_back(HashJob{std::move(light), key, facts.length, facts.mtime_ms});
}

// First pass over entries [first, last): the policy, the metadata of every file to check and its cache
// look-up. Reads only (the entries are left as they are); safe to run on several slices at once.
void look_at(WalkState& state, std::size_t first, std::size_t last) {
  SliceBuffers buffers;
  buffers.object_jobs = &state.object_jobs[first / kWalkSlice];
  for (std::size_t i = first; i < last; ++i) {
    const auto object = state.plain_objects ? state.object_of(i) : std::nullopt;
    if (object) {
      if (const auto* digest = state.list.objects.digest(*object)) {
        look_at_object(state, i, *object, *digest, buffers);
        continue;
      }
    }
    const EntryView entry = state.view(i, buffers.object_path, buffers.object_hash);
    Look& look = state.looks[i];
    if (entry.path.empty()) continue;
    if (!stays_below_root(entry.path)) {
      // Never written, hashed or downloaded: it would lie outside the game data folder.
      spdlog::warn("[prepare] Fichier ignoré, chemin refusé");
      continue;
    }
    if (entry.inline_file) {
      look.kind = Look::Kind::Inline;
      continue;
    }
    std::string& path = buffers.path;
    join_normalized_into(path, state.verifier.root, entry.path);
    if (path_is_within(path, state.game_dir)) {
      const std::string_view relative = path.size() == state.game_dir.size()
                                            ? std::string_view()
                                            : std::string_view(path).substr(state.game_dir.size() + 1);
      look.protect = is_path_protected(state.policy, relative);
    }
    // Without an expected SHA-1 the entry is neither verified nor downloaded, protected or not.
    if (!entry.sha1) continue;
    look.kind = Look::Kind::Check;
    look.in_order = state.inline_paths.contains(path);
    if (look.in_order) continue;
    const std::optional<FileFacts> facts = state.facts_of(path, &buffers.folder);
    look.set_facts(facts);
    look.wrong_size = facts && entry.size && *entry.size != facts->length;
    if (!facts || look.protect || look.wrong_size) continue;
    if (!state.old_cache.empty()) {
      look.trusted = state.vouching_entry(state.key_of(path, buffers.scratch), *facts, *entry.sha1, buffers.hint);
    }
    look.lacks_executable = entry.executable && !facts->owner_executable;
  }
}

// Second pass, in list order: inline files are written, and every checked entry is trusted (through the
// cache), queued for hashing, left to the player or sent to download. Entries handed on get their full path,
// and their folder when they go to download.
Walk decide(WalkState& state) {
  Walk walk;
  const VerifyCacheSnapshot& old_cache = state.old_cache;
  std::vector<bool> kept(old_cache.size(), false);
  std::size_t kept_count = 0;
  std::string scratch;
  auto make_absolute = [&state](BundleFile& entry) { entry.path = join_normalized(state.verifier.root, entry.path); };
  auto trust = [&walk, &kept, &kept_count, &old_cache](const VerifyCacheSnapshot::Entry* cached) {
    ++walk.trusted;
    const auto index = static_cast<std::size_t>(cached - old_cache.entries().data());
    if (!kept[index]) {
      kept[index] = true;
      ++kept_count;
    }
  };
  // Room for the entries handed on, as the first pass counts them (one read in list order may go either way):
  // thousands of them would otherwise be moved again and again, into buffers up to twice too large.
  std::size_t downloads = 0;
  std::size_t hashes = 0;
  for (const Look& look : state.looks) {
    if (look.kind != Look::Kind::Check || look.trusted || (look.protect && look.has_facts)) continue;
    const bool either = look.in_order;
    downloads += either || !look.has_facts || look.wrong_size ? 1 : 0;
    hashes += either || (look.has_facts && !look.wrong_size) ? 1 : 0;
  }
  walk.to_download.reserve(downloads);
  walk.jobs.reserve(hashes);
  walk.job_objects.reserve(hashes);
  BundleFile object;  // an asset object made an entry, when one is handed on
  std::string object_path;
  std::array<char, 40> object_hash{};
  std::vector<std::size_t> taken(state.object_jobs.size(), 0);  // per slice, the object jobs taken so far
  for (std::size_t i = 0; i < state.count(); ++i) {
    Look& look = state.looks[i];
    if (look.kind == Look::Kind::Skip) continue;
    // Settled by the first pass (present, not the player's, of the expected size, vouched for by the cache):
    // the entry itself is not even read again.
    if (look.trusted) {
      trust(look.trusted);
      if (look.lacks_executable) {  // never an object
        BundleFile& entry = state.file(i);
        make_absolute(entry);
        walk.make_executable.push_back(entry.path);
      }
      continue;
    }
    const auto object_index = state.object_of(i);
    if (object_index && look.kind == Look::Kind::Check && !look.in_order) {
      // An asset object, present and of its size: hashed, from its path and SHA-1 alone.
      const std::optional<FileFacts> facts = look.facts();
      if (look.protect && facts) continue;
      if (facts && !look.wrong_size) {
        look.hashed = true;
        walk.job_objects.push_back(static_cast<std::uint32_t>(*object_index + 1));
        if (state.plain_objects && state.list.objects.digest(*object_index)) {
          // Its job was made by the first pass.
          const std::size_t slice = i / kWalkSlice;
          walk.jobs.push_back(std::move(state.object_jobs[slice][taken[slice]++]));
          continue;
        }
        BundleFile light;
        state.list.objects.path_into(*object_index, object_path);
        join_normalized_into(light.path, state.verifier.root, object_path);
        light.sha1 = std::string(state.list.objects.hash(*object_index, object_hash));
        std::string key(state.key_of(light.path, scratch));
        walk.jobs.push_back(HashJob{std::move(light), std::move(key), facts->length, facts->mtime_ms});
        continue;
      }
    }
    if (object_index) object = state.list.objects.entry(*object_index);
    BundleFile& entry = object_index ? object : state.file(i);
    if (look.kind == Look::Kind::Inline) {
      make_absolute(entry);
      entry.parent = parent_of(entry.path);
      static const std::string kNothing;
      write_inline_file(state.verifier.root, entry.path, entry.content ? *entry.content : kNothing);
      continue;
    }
    if (look.in_order) {
      make_absolute(entry);
      look.set_facts(state.facts_of(entry.path));
    }
    const std::optional<FileFacts> facts = look.facts();
    // A protected file that exists is the player's; one that is missing is checked like any other.
    if (look.protect && facts) continue;
    if (!facts || (entry.size && *entry.size != facts->length)) {
      if (!look.in_order) make_absolute(entry);
      entry.parent = parent_of(entry.path);
      walk.to_download.push_back(std::move(entry));
      continue;
    }
    if (look.in_order) {
      std::size_t hint = std::numeric_limits<std::size_t>::max();
      if (const auto* cached = state.vouching_entry(state.key_of(entry.path, scratch), *facts, *entry.sha1, hint)) {
        look.trusted = cached;
        trust(cached);
        if (lacks_executable_mode(entry, *facts)) walk.make_executable.push_back(entry.path);
        continue;
      }
    }
    if (!look.in_order) make_absolute(entry);
    if (lacks_executable_mode(entry, *facts)) walk.executable_jobs.push_back(walk.jobs.size());
    std::string key(state.key_of(entry.path, scratch));
    look.hashed = true;
    walk.job_objects.push_back(object_index ? static_cast<std::uint32_t>(*object_index + 1) : 0);
    walk.jobs.push_back(HashJob{std::move(entry), std::move(key), facts->length, facts->mtime_ms});
  }
  walk.trusted_all = kept_count == old_cache.size();
  return walk;
}

// Whether `records` hold exactly what the snapshot read from the file holds.
bool same_entries(const VerifyCacheRecords& records, const VerifyCacheSnapshot& snapshot) {
  if (records.count() != snapshot.size()) return false;
  const auto& places = records.places();
  std::size_t hint = 0;
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (!records.is_set(i)) continue;
    const auto* old = snapshot.find(places[i].key, hint);
    if (!old || old->size != places[i].size || old->mtime_ms != places[i].mtime_ms || old->sha1 != places[i].sha1) {
      return false;
    }
    hint = static_cast<std::size_t>(old - snapshot.entries().data()) + 1;
  }
  return true;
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

namespace {

// The cache key of a full path, made in the path's own text: without the first occurrence of `prefix`
// (verify_cache_key_prefix).
std::string key_in_place(std::string full_path, std::string_view prefix) {
  if (const auto pos = full_path.find(prefix); pos != std::string::npos) full_path.erase(pos, prefix.size());
  return full_path;
}

}  // namespace

std::string verify_cache_key(const BundleVerifier& verifier, std::string_view full_path) {
  return key_in_place(std::string(full_path), verify_cache_key_prefix(verifier));
}

std::int64_t stat_time_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  return seconds * 1000 + nanoseconds / 1'000'000;
}

VerifyCacheAhead read_verify_cache_ahead(const BundleVerifier& verifier) {
  VerifyCacheAhead ahead{std::make_shared<VerifyCacheAhead::State>()};
  std::string path = verify_cache_path(to_forward_slashes(verifier.root), verifier.instance_id);
  asio::post(core::blocking_pool(), [state = ahead.state, path = std::move(path)] {
    // The end is signalled whatever happens; a failed read leaves the cache empty, so every file is hashed.
    struct Signal {
      const core::CancellationToken& read;
      ~Signal() { read.cancel(); }
    } signal{state->read};
    try {
      state->snapshot = VerifyCacheSnapshot::load(path);
    } catch (const std::exception&) {
      state->snapshot = VerifyCacheSnapshot();
    }
  });
  return ahead;
}

core::Task<std::vector<BundleFile>> verify_bundle(const BundleVerifier& verifier, std::vector<BundleFile> files,
                                                  std::optional<VerifyCacheAhead> ahead) {
  BundleList bundle;
  bundle.files = std::move(files);
  co_return co_await verify_bundle(verifier, std::move(bundle), std::move(ahead));
}

core::Task<std::vector<BundleFile>> verify_bundle(const BundleVerifier& verifier, BundleList files,
                                                  std::optional<VerifyCacheAhead> ahead) {
  const std::string cache_path = verify_cache_path(to_forward_slashes(verifier.root), verifier.instance_id);

  // The previous cache, read ahead by the caller or now.
  auto state = std::make_shared<WalkState>(verifier, std::move(files));
  std::optional<VerifyCacheAhead> pending = std::move(ahead);
  if (!pending) pending = read_verify_cache_ahead(verifier);
  co_await pending->state->read.wait();
  state->old_cache = std::move(pending->state->snapshot);

  // The metadata of thousands of files is read and looked up in the cache by slices in parallel; the decisions
  // are then taken one entry at a time, in list order. All of it in one trip to the blocking pool.
  auto passes = [state] {
    const std::size_t count = state->count();
    const std::size_t slices = (count + kWalkSlice - 1) / kWalkSlice;
    state->object_jobs.resize(slices);
    core::parallel_for(slices, walk_helpers(), [&state, count](std::size_t slice) {
      look_at(*state, slice * kWalkSlice, std::min(count, (slice + 1) * kWalkSlice));
    });
    return decide(*state);
  };
  Walk walk = co_await core::run_blocking(std::move(passes));
  const VerifyCacheSnapshot& old_cache = state->old_cache;

  // Thousands of entries are freed on the pool while the preparation goes on.
  auto release = [state]() mutable { state.reset(); };
  // Every file trusted, none to hash, and the file already names exactly those: it stays as it is. Rewriting
  // identical content (through a synced replace) would be the largest cost of a warm run.
  if (walk.jobs.empty() && walk.trusted_all && old_cache.read_from_file()) {
    co_await restore_executable_modes(std::move(walk.make_executable));
    state.reset();
    asio::post(core::blocking_pool(), std::move(release));
    co_return std::move(walk.to_download);
  }

  // The results come in walk order, not in the order the hashes completed, so the outcome never depends on
  // timing (two entries of one path: the later one decides whether the path stays cached).
  std::vector<HashResult> hashes = co_await concurrent_file_hashes(walk.jobs, verifier.check_concurrency);
  std::vector<bool> hash_matched(walk.jobs.size(), false);
  for (const auto& result : hashes) {
    HashJob& job = walk.jobs[result.index];
    if (result.sha1 && *result.sha1 == *job.entry.sha1) {
      hash_matched[result.index] = true;
      continue;
    }
    BundleFile entry;
    if (const std::uint32_t object = walk.job_objects[result.index]; object != 0) {
      entry = state->list.objects.entry(object - 1);
      entry.path = std::move(job.entry.path);
    } else {
      entry = std::move(job.entry);
    }
    entry.parent = parent_of(entry.path);
    walk.to_download.push_back(std::move(entry));
  }

  for (const std::size_t index : walk.executable_jobs) {
    if (hash_matched[index]) walk.make_executable.push_back(walk.jobs[index].entry.path);
  }
  co_await restore_executable_modes(std::move(walk.make_executable));

  // The cache as this run leaves it: the trusted files, then each hash's verdict in walk order (of two entries
  // of one path the later decides), each key in the place where the list first names it, the order in which
  // the next verification looks the files up. The file is left alone when that is what it already says.
  VerifyCacheRecords records(walk.trusted + walk.jobs.size());
  std::vector<std::size_t> job_places;
  job_places.reserve(walk.jobs.size());
  for (const Look& look : state->looks) {
    if (look.trusted) {
      const VerifyCacheSnapshot::Entry& cached = *look.trusted;
      records.set(records.place(cached.key), cached.size, cached.mtime_ms, cached.sha1);
    } else if (look.hashed) {
      job_places.push_back(records.place(walk.jobs[job_places.size()].key));
    }
  }
  for (std::size_t j = 0; j < walk.jobs.size(); ++j) {
    if (hash_matched[j]) {
      const HashJob& job = walk.jobs[j];
      records.set(job_places[j], job.length, job.mtime_ms, *job.entry.sha1);
    } else {
      records.remove(job_places[j]);
    }
  }
  if (!(old_cache.read_from_file() && same_entries(records, old_cache))) {
    auto save = [&cache_path, &records] { save_verify_cache(cache_path, records); };
    co_await core::run_blocking(std::move(save));
  }
  co_return std::move(walk.to_download);
}

core::Task<void> record_downloaded_files(const BundleVerifier& verifier, std::vector<BundleFile> delivered) {
  if (delivered.empty()) co_return;
  const std::string cache_path = verify_cache_path(to_forward_slashes(verifier.root), verifier.instance_id);
  // Each entry's texts are released once it is recorded, and the list before the cache is written: the cache
  // grows while the list shrinks, so the two are not held whole at once. The cache keeps the order of its file
  // and the delivered files follow in theirs (the list's), the order the next verification looks them up in.
  auto record = [&verifier, &cache_path, files = std::move(delivered)]() mutable {
    // Each delivered file keeps its own path, made its key in place, and its SHA-1; the rest of its entry is
    // released: the process's memory does not grow by the list's size again (the large tables and the text of
    // the cache are the only new room).
    struct Delivered {
      std::string key;
      std::string sha1;
      std::uint64_t length = 0;
      std::int64_t mtime_ms = 0;
    };
    const std::string prefix = verify_cache_key_prefix(verifier);
    std::deque<Delivered> added;
    for (auto& file : files) {
      BundleFile done = std::exchange(file, BundleFile{});
      if (!done.sha1 || !is_lower_hex_sha1(*done.sha1)) continue;
      const auto facts = read_facts(done.path);
      if (!facts || (done.size && *done.size != facts->length)) continue;
      added.push_back(Delivered{key_in_place(std::move(done.path), prefix), std::move(*done.sha1), facts->length,
                                facts->mtime_ms});
    }
    std::vector<BundleFile>().swap(files);
    const VerifyCacheSnapshot previous = VerifyCacheSnapshot::load(cache_path);
    VerifyCacheRecords records(previous.size() + added.size());
    for (const auto& entry : previous.entries()) {
      records.set(records.place(entry.key), entry.size, entry.mtime_ms, entry.sha1);
    }
    for (const auto& file : added) records.set(records.place(file.key), file.length, file.mtime_ms, file.sha1);
    save_verify_cache(cache_path, records);
  };
  try {
    co_await core::run_blocking(std::move(record));
  } catch (const std::exception&) {
    // The next verification simply hashes these files.
  }
}

core::Task<std::vector<HashResult>> concurrent_file_hashes(const std::vector<HashJob>& jobs, std::size_t limit) {
  // Small files are hashed a few at a time per piece, so that thousands of them are not each a piece of their
  // own; a piece holds one file in flight at a time.
  struct Group {
    std::size_t first = 0;
    std::size_t last = 0;
  };
  std::vector<Group> groups;
  std::uint64_t group_bytes = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (groups.empty() || groups.back().last - groups.back().first >= kHashGroupFiles ||
        group_bytes >= kHashGroupBytes) {
      groups.push_back(Group{i, i});
      group_bytes = 0;
    }
    groups.back().last = i + 1;
    group_bytes += jobs[i].length;
  }
  std::vector<HashResult> out(jobs.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i].index = i;
  // One trip to the blocking pool: the calling pool thread and at most `limit` - 1 helpers share the pieces,
  // so `limit` still bounds the files hashed at once and no piece waits for the caller's thread in between.
  // A file that cannot be hashed (or whose hashing fails in any way) counts as not hashed.
  auto hash_all = [&jobs, &groups, &out, limit] {
    core::parallel_for(groups.size(), std::max<std::size_t>(limit, 1) - 1, [&](std::size_t g) {
      for (std::size_t i = groups[g].first; i < groups[g].last; ++i) {
        try {
          if (auto digest = sha1_file(jobs[i].entry.path)) out[i].sha1 = std::move(*digest);
        } catch (const std::exception&) {
          out[i].sha1.reset();
        }
      }
    });
  };
  try {
    co_await core::run_blocking(std::move(hash_all));
  } catch (const std::exception&) {
    for (auto& result : out) result.sha1.reset();
  }
  co_return out;
}

core::Task<std::optional<std::string>> sha1_file_async(std::string path) {
  fs::path file(std::move(path));
  co_return co_await sha1_file_task(std::move(file));
}

core::Task<std::vector<std::optional<std::string>>> verify_files_concurrently(std::vector<BundleFile> entries,
                                                                              std::size_t limit) {
  // Every check in one trip to the blocking pool: the calling pool thread and helpers, at most `limit` checks at
  // once, each file's metadata read and its SHA-1 computed by the same thread. Each check notes when it ended,
  // which gives the completion order. `passed` stays false when a check fails in any way, so a broken task never
  // counts as a good file.
  struct Outcome {
    bool passed = false;
    std::size_t finished = 0;  // how many checks had ended before this one
  };
  std::vector<Outcome> outcomes(entries.size());
  std::atomic<std::size_t> finished{0};
  auto check_one = [&entries, &outcomes, &finished](std::size_t index) {
    const BundleFile& entry = entries[index];
    bool passed = false;
    try {
      const auto facts = read_facts(entry.path);
      if (facts && (!entry.size || *entry.size == facts->length) && entry.sha1) {
        const auto digest = sha1_file(entry.path);
        passed = digest && *digest == *entry.sha1;
      }
    } catch (const std::exception&) {
      passed = false;
    }
    outcomes[index] = Outcome{passed, finished.fetch_add(1)};
  };
  const std::size_t helpers = std::min(std::max<std::size_t>(limit, 1), walk_helpers() + 1) - 1;
  auto check_all = [&entries, &check_one, helpers] { core::parallel_for(entries.size(), helpers, check_one); };
  bool checked = true;
  try {
    co_await core::run_blocking(std::move(check_all));
  } catch (const std::exception&) {
    checked = false;  // every file counts as failed
  }
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (checked) {
    std::sort(order.begin(), order.end(),
              [&outcomes](std::size_t a, std::size_t b) { return outcomes[a].finished < outcomes[b].finished; });
  }
  std::vector<std::optional<std::string>> out;
  out.reserve(order.size());
  for (const std::size_t index : order) {
    if (checked && outcomes[index].passed) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::move(entries[index].path));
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
