/*
 * Wraps POSIX file calls so that failures come back as values, and unpacks pack archives under the
 * limits the callers word. One unpacking opens the archive with open_pack, then passes each entry
 * first to UnpackBudget::admit, which keeps the running total of declared sizes, and then to
 * write_entry, which copies the data and holds it to its own declared size. The archive reader and
 * the target folder stay with the caller. After a failure, no function here deletes a partly
 * written file.
 */
#include "src/upkeep/detail/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/archive/archive.hpp"
#include "core/fs/beneath.hpp"
#include "core/fs/fs.hpp"
#include "core/text/utf8.hpp"
#include "platform/posix/errors.hpp"
#include "platform/posix/unique_fd.hpp"
#include "src/upkeep/pack_install.hpp"

namespace app::upkeep::detail {
namespace {
using platform::last_error;

PackError limit(std::string_view text) { return pack_error(PackError::Kind::Limit, text); }
}  // namespace

std::string error_text(const std::error_code& ec) { return ec.message(); }

std::expected<struct stat, std::error_code> look(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return st;
}

std::expected<struct stat, std::error_code> look_through(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return st;
}

bool is_real_folder(const std::filesystem::path& path) {
  // Any lstat failure reads as false, and so does a link to a folder, because the mode tested is
  // the link's own.
  const auto st = look(path);
  return st && S_ISDIR(st->st_mode);
}

std::expected<void, std::error_code> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> write_whole(const std::filesystem::path& path, std::string_view bytes) {
  // Each pass that meets a link removes it and opens again. The bound stops the loop when links
  // keep coming back, and the caller then gets the error after the loop.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_NOFOLLOW concerns the last component only; links among the parent folders are followed as
    // usual. The mode counts only when the file is created.
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      // A link where the file goes is removed, never written through.
      if (errno == ELOOP && ::unlink(path.c_str()) == 0) continue;
      // If the unlink was tried and failed, errno is now the unlink's and no longer the open's.
      return std::unexpected(last_error());
    }
    if (auto w = core::fs::write_all(fd.get(), bytes); !w) return w;
    // Some file systems report a failed write only at close, so success is not claimed before it.
    if (!fd.close()) return std::unexpected(last_error());
    return {};
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

unsigned long long unix_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count turned into an unsigned value would become a huge number.
  if (since.count() < 0) return 0;
  return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

std::string path_text(const std::filesystem::path& path) { return core::text::to_utf8_lossy(path.native()); }

std::expected<core::archive::Reader, PackError> open_pack(const std::filesystem::path& archive,
                                                          core::archive::Format format, const UnpackTexts& texts) {
  auto reader = core::archive::Reader::open(archive, format, static_cast<std::size_t>(kMaxPackEntries));
  if (reader) return std::move(*reader);
  if (reader.error().kind == core::archive::Error::Kind::TooManyEntries) {
    return std::unexpected(limit(texts.too_many_entries));
  }
  return std::unexpected(PackError{PackError::Kind::Archive, reader.error().message});
}

std::expected<void, PackError> UnpackBudget::admit(const core::archive::Entry& entry) {
  const std::uint64_t declared = entry.size.value_or(0);
  // Tested by subtraction because adding first could wrap around: with total_ at 10 and a declared
  // size of UINT64_MAX - 5, the right side is 5, and 10 > 5 refuses.
  if (total_ > UINT64_MAX - declared) return std::unexpected(limit(texts_.total_overflow));
  total_ += declared;
  // The refused size stays in total_, so once the limit is passed every later entry is refused
  // too.
  if (total_ > kMaxPackBytes) return std::unexpected(limit(texts_.total_too_large));
  return {};
}

std::expected<void, PackError> UnpackBudget::write_entry(const core::fs::Beneath& folder,
                                                         std::span<const std::string> parts,
                                                         core::fs::Beneath::Create how, core::archive::Reader& reader,
                                                         std::size_t index) const {
  auto file = folder.create_file(parts, how, 0644);
  if (!file) return std::unexpected(file_system_error(file.error()));
  const int fd = file->get();
  // An entry that states no size is held to 0 bytes and passes only when it is empty.
  const std::uint64_t declared = reader.entry(index).size.value_or(0);
  // The spare byte is what exposes an overlong entry: declared 10 gives a budget of 11, and an
  // eleventh byte stops the copy. UINT64_MAX is kept as it is, since adding 1 would wrap to 0.
  const std::uint64_t budget = declared == UINT64_MAX ? declared : declared + 1;
  std::uint64_t copied = 0;
  auto streamed = reader.stream(index, [&](std::span<const char> piece) -> std::expected<void, std::error_code> {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(budget - copied, piece.size()));
    if (auto w = core::fs::write_all(fd, std::string_view(piece.data(), take)); !w) return w;
    copied += take;
    // One byte past the declared size is proof enough; the rest is never read.
    if (copied > declared) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    return {};
  });
  // Must come before the test of `streamed`: the callback's own refusal also ends the stream with
  // an error, which would otherwise be reported as a damaged archive.
  if (copied > declared) return std::unexpected(limit(texts_.wrong_size));
  if (!streamed) {
    // The zip reader checks the size itself and may notice a short or long entry before handing its last bytes
    // over: that is the size check failing, not a damaged archive.
    if (streamed.error().kind == core::archive::Error::Kind::WrongSize) {
      return std::unexpected(limit(texts_.wrong_size));
    }
    return std::unexpected(PackError{PackError::Kind::Archive, streamed.error().message});
  }
  if (!file->close()) return std::unexpected(file_system_error(last_error()));
  // Only a short entry can still differ here; an overlong one was refused above.
  if (copied != declared) return std::unexpected(limit(texts_.wrong_size));
  return {};
}

}  // namespace app::upkeep::detail
