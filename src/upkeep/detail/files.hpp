#pragma once
// Small file-system steps shared by the upkeep modules: looking at a path without following a link, renames
// that never replace, whole-file reads, the error texts logged, and the unpacking of a pack archive under its
// limits.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/archive/archive.hpp"
#include "core/fs/beneath.hpp"
#include "platform/files/files.hpp"
#include "src/upkeep/pack_error.hpp"

namespace app::upkeep::detail {

// An open directory listing, closed when it goes away.
struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The platform's own description of the error.
std::string error_text(const std::error_code& ec);

// lstat(): the entry itself, never what a link points to.
std::expected<struct stat, std::error_code> look(const std::filesystem::path& path);
// stat(): links followed.
std::expected<struct stat, std::error_code> look_through(const std::filesystem::path& path);

// A real folder: a folder that is not a link.
bool is_real_folder(const std::filesystem::path& path);

// rename() that fails with EEXIST instead of replacing whatever stands at `to`.
using platform::rename_no_replace;
// rename() replacing `to`.
std::expected<void, std::error_code> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates or truncates `path` (a link there is replaced, never written through) and writes `bytes`.
std::expected<void, std::error_code> write_whole(const std::filesystem::path& path, std::string_view bytes);

// Nanoseconds since the Unix epoch (0 before it).
unsigned long long unix_nanos();

// The UTF-8 rendering of a path, with invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// What a text that is not valid UTF-8 is called where the player or the log sees it.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// ---- Unpacking a pack archive ---------------------------------------------------------------------------
// Every pack archive (the server pack, the synced resource packs) is unpacked under the same limits: at most
// kMaxPackEntries entries (the reader's listing stops past them, before any entry is read), at most kMaxPackBytes
// of declared sizes in all (checked before an entry is written), and each entry's copy bounded to its declared
// size plus one byte and refused unless it is exactly that size. Each caller words the refusals (of the kind
// Limit) its own way.

struct UnpackTexts {
  std::string_view too_many_entries;
  std::string_view total_overflow;   // the declared sizes overflow a 64-bit total
  std::string_view total_too_large;  // over kMaxPackBytes
  std::string_view wrong_size;       // an entry's data is not its declared size
};

// The synced resource packs' words for them.
inline constexpr UnpackTexts kSyncedPackLimits{
    .too_many_entries = "Trop de fichiers dans le pack.",
    .total_overflow = "Pack trop volumineux.",
    .total_too_large = "Pack decompresse trop volumineux.",
    .wrong_size = "Taille extraite du pack invalide.",
};

// The archive, read as `format`; fails with the reader's own text (Archive), or `too_many_entries` (Limit).
std::expected<core::archive::Reader, PackError> open_pack(const std::filesystem::path& archive,
                                                          core::archive::Format format, const UnpackTexts& texts);

// The declared sizes taken so far in one unpacking.
class UnpackBudget {
 public:
  explicit UnpackBudget(UnpackTexts texts) : texts_(texts) {}

  // Adds the entry's declared size (none stated counts as 0) before anything of it is written (Limit when past).
  std::expected<void, PackError> admit(const core::archive::Entry& entry);

  // Writes entry `index`, once admitted, to the file `parts` names below `folder` (made as `how` says; nothing is
  // ever written through a link), copying at most its declared size plus one byte. Fails with the system's text
  // (System), the archive reader's (Archive), or `wrong_size` (Limit).
  std::expected<void, PackError> write_entry(const core::fs::Beneath& folder, std::span<const std::string> parts,
                                             core::fs::Beneath::Create how, core::archive::Reader& reader,
                                             std::size_t index) const;

 private:
  UnpackTexts texts_;
  std::uint64_t total_ = 0;
};

}  // namespace app::upkeep::detail
