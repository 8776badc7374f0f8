// The per-user key kept in a file: <data_dir>/protect/user.key, 32 raw bytes, mode 0600, folder mode 0700.

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "platform/posix/unique_fd.hpp"
#include "platform/protect/linux/user_key.hpp"

namespace platform::protect_detail {
namespace {

namespace fs = std::filesystem;

// Creates `dir` and its missing ancestors, each new one with mode 0700. True when `dir` is a folder afterwards.
bool make_private_dirs(const fs::path& dir) {
  // A file name without a folder has an empty parent_path(), meaning the current directory, so
  // there is nothing to create.
  if (dir.empty()) return true;
  struct stat st{};
  // stat() follows links, so a link to a folder counts as one. A folder that already exists keeps
  // its mode: 0700 applies only to those made here.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Only a missing path leads to creation. Any other error, such as EACCES, ends the walk.
  if (errno != ENOENT) return false;
  // Parents come first because mkdir() makes one level at a time. The comparison stops the
  // recursion at the root, whose parent_path() is the root itself.
  if (dir.has_parent_path() && dir.parent_path() != dir && !make_private_dirs(dir.parent_path())) return false;
  // The umask can only narrow 0700 further.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // mkdir() also gives EEXIST when another process made the folder meanwhile or when something
  // other than a folder has the name, so the result is checked again.
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// write() may take fewer bytes than asked: if 20 of 32 are written, the next turn writes the
// remaining 12. On failure errno is still that of write(), for the caller to log.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A new or renamed entry survives a power loss only once its folder is synced too. This is best
// effort: the file already has its final name, so a failure here is not reported.
void sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Eight random bytes become 16 hex digits, the high half of a byte first: 0xA3 gives "a3". A name
// that is already taken makes the O_EXCL open in write_temporary_keys() fail rather than
// overwrite.
std::string random_suffix() {
  std::uint8_t bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::to_string(::getpid());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace

fs::path key_file_path(const fs::path& data_dir) { return data_dir / "protect" / "user.key"; }

// The file has no header or count: keys lie back to back and their number follows from the size.
// With 32-byte keys, 96 bytes give three keys, while 0 or 100 bytes are Unusable. A returned ring
// therefore holds at least one key.
std::expected<std::vector<ProtectKey>, KeyFileError> read_key_ring(const fs::path& file) {
  // O_NOFOLLOW refuses a link only in the last part of the path, and that ends as Unusable. Links
  // among the parent folders are still followed.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // errno is read before any other call can change it. Missing means there is no file at this
    // path; Unusable means something is there but cannot be opened.
    return std::unexpected(errno == ENOENT || errno == ENOTDIR ? KeyFileError::Missing : KeyFileError::Unusable);
  }
  struct stat st{};
  constexpr auto kKey = static_cast<off_t>(sizeof(ProtectKey));
  // fstat() looks at the open descriptor, so the checks concern the very file that is read below,
  // even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kKey || st.st_size % kKey != 0 ||
      st.st_size > kKey * static_cast<off_t>(kMaxKeyFileKeys)) {
    return std::unexpected(KeyFileError::Unusable);
  }
  std::vector<ProtectKey> keys(static_cast<std::size_t>(st.st_size / kKey));
  auto* bytes = reinterpret_cast<std::uint8_t*>(keys.data());
  const std::size_t total = keys.size() * sizeof(ProtectKey);
  std::size_t got = 0;
  while (got < total) {
    const ssize_t n = ::read(fd.get(), bytes + got, total - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file became shorter after fstat(). A partial ring is never returned, and the
    // bytes already read are wiped first.
    if (n <= 0) {
      OPENSSL_cleanse(bytes, total);
      return std::unexpected(KeyFileError::Unusable);
    }
    got += static_cast<std::size_t>(n);
  }
  return keys;
}

std::expected<ProtectKey, KeyFileError> read_key_file(const fs::path& file) {
  auto keys = read_key_ring(file);
  if (!keys) return std::unexpected(keys.error());
  // front() needs a non-empty ring, which the size check in read_key_ring() guarantees. The ring
  // is wiped once the first key is copied out.
  const ProtectKey first = keys->front();
  OPENSSL_cleanse(keys->data(), keys->size() * sizeof(ProtectKey));
  return first;
}

namespace {

// Writes `keys` to a new private temporary file beside `file`, made durable. Empty path on failure (logged).
fs::path write_temporary_keys(const fs::path& file, const std::vector<ProtectKey>& keys) {
  const fs::path folder = file.parent_path();
  if (!make_private_dirs(folder)) {
    spdlog::warn("[protect] dossier de cle impossible a creer : {}", folder.string());
    return {};
  }
  // The temporary file sits in the same folder because rename() and link() do not work across file
  // systems.
  const fs::path tmp = folder / (file.filename().string() + "." + random_suffix() + ".tmp");
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    spdlog::warn("[protect] fichier de cle impossible a creer : {}", error_text(errno));
    return {};
  }
  // The umask may have removed bits from the mode given to open(); this sets exactly 0600.
  bool ok = ::fchmod(fd.get(), 0600) == 0;
  // After the first failure the && chain skips all later steps, so errno still describes that
  // failure when it is logged.
  for (const auto& key : keys) ok = ok && write_all(fd.get(), key.data(), key.size());
  // The data must reach the disk before the caller gives the file its final name, or a crash could
  // leave that name on incomplete content. close() comes last since it can still report a write
  // error.
  ok = ok && ::fsync(fd.get()) == 0 && fd.close();
  if (!ok) {
    spdlog::warn("[protect] fichier de cle impossible a ecrire : {}", error_text(errno));
    ::unlink(tmp.c_str());
    return {};
  }
  return tmp;
}

}  // namespace

bool replace_key_ring(const fs::path& file, const std::vector<ProtectKey>& keys) {
  const fs::path tmp = write_temporary_keys(file, keys);
  if (tmp.empty()) return false;
  // rename() swaps the file in one step: a reader opens either the whole old ring or the whole new
  // one.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    spdlog::warn("[protect] fichier de cle impossible a remplacer : {}", error_text(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  sync_folder(file.parent_path());
  return true;
}

std::optional<ProtectKey> create_key_file(const fs::path& file, const ProtectKey& key) {
  // The key is written to a private temporary file, made durable, then linked to its final name: the key
  // file is never seen half written, and link() refuses to replace a key file that appeared meanwhile.
  const fs::path tmp = write_temporary_keys(file, {key});
  if (tmp.empty()) return std::nullopt;
  const fs::path folder = file.parent_path();
  const bool linked = ::link(tmp.c_str(), file.c_str()) == 0;
  // Saved at once, because unlink() may overwrite errno.
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked) {
    sync_folder(folder);
    return key;
  }
  // Another process installed its key first. That key is returned instead of `key`, so both end up
  // using the same one; callers must go on with the returned value, not with the one they passed
  // in.
  if (link_errno == EEXIST) {
    if (auto existing = read_key_file(file)) return *existing;
  }
  spdlog::warn("[protect] fichier de cle impossible a installer : {}", error_text(link_errno));
  return std::nullopt;
}

}  // namespace platform::protect_detail
