#include "src/upkeep/pack_install.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/archive/archive.hpp"
#include "core/fs/beneath.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "src/upkeep/detail/files.hpp"
#include "src/upkeep/nexo_cache.hpp"

namespace app::upkeep {
namespace {

namespace fs = std::filesystem;
using detail::error_text;

constexpr std::string_view kForbiddenText = "Chemin ou lien interdit dans le pack Nexo.";
constexpr std::string_view kOutsideText = "Chemin hors du pack Nexo.";
constexpr std::string_view kSizeText = "Taille extraite du pack Nexo invalide.";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_link(core::archive::EntryKind kind) {
  return kind == core::archive::EntryKind::Symlink || kind == core::archive::EntryKind::Hardlink;
}

// The components of an entry name inside the pack root: "." and empty components dropped, ".." taking one
// back; nullopt when the name holds a NUL, starts at a root or climbs above the root.
std::optional<std::vector<std::string>> pack_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

// Copies at most `declared` + 1 bytes of entry `index` into `fd`; the count copied.
std::expected<std::uint64_t, std::string> copy_bounded(core::archive::Reader& reader, std::size_t index, int fd,
                                                       std::uint64_t declared) {
  const std::uint64_t budget = declared == UINT64_MAX ? declared : declared + 1;
  std::uint64_t copied = 0;
  bool over = false;
  auto streamed = reader.stream(index, [&](std::span<const char> piece) -> std::expected<void, std::error_code> {
    const std::uint64_t room = budget - copied;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, piece.size()));
    if (auto w = core::fs::write_all(fd, std::string_view(piece.data(), take)); !w) return w;
    copied += take;
    if (take < piece.size() || copied == budget) {
      // One byte past the declared size is proof enough; the rest is never read.
      over = copied > declared;
      if (over) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    return {};
  });
  if (over) return copied;
  if (!streamed) {
    // The zip reader checks the size itself and may notice a short or long entry before handing its last
    // bytes over: that is the size check failing, not a damaged archive.
    if (streamed.error().message.find("wrong size") != std::string::npos) return std::unexpected(std::string(kSizeText));
    return std::unexpected(streamed.error().message);
  }
  return copied;
}

std::expected<void, std::string> check_pack_mcmeta(const fs::path& staging, std::string_view display_name) {
  const fs::path mcmeta = staging / "pack.mcmeta";
  const auto st = detail::look_through(mcmeta);
  if (!st) return fail("pack.mcmeta absent du pack Nexo.");
  if (static_cast<std::uint64_t>(st->st_size) > kMaxPackMcmetaBytes) return fail("pack.mcmeta trop volumineux.");
  auto text = detail::read_utf8(mcmeta, kMaxPackMcmetaBytes);
  if (!text) return std::unexpected(text.error());
  // A byte-order mark is not JSON (the reader would skip it silently).
  if (text->starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  auto document = core::json::parse(*text);
  if (!document) return std::unexpected(document.error().message);
  if (!document->is_object()) return fail("pack.mcmeta Nexo invalide.");
  const auto pack = document->find("pack");
  if (pack == document->end() || !pack->is_object()) return fail("pack.mcmeta Nexo invalide.");
  (*pack)["description"] = "Pack de ressources " + std::string(display_name);
  if (auto written = detail::write_whole(mcmeta, core::json::dump_sorted(*document, 2)); !written) {
    return std::unexpected(error_text(written.error()));
  }
  return {};
}

}  // namespace

std::string stamp_text(unsigned __int128 stamp) {
  if (stamp == 0) return "0";
  std::string out;
  while (stamp != 0) {
    out += static_cast<char>('0' + static_cast<int>(stamp % 10));
    stamp /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::expected<void, std::string> validate_pack_archive(const PackInstallRequest& request) {
  auto reader = core::archive::Reader::open(request.archive, core::archive::Format::Zip);
  if (!reader) return std::unexpected(reader.error().message);
  if (reader->size() > kMaxPackEntries) return fail("Trop de fichiers dans le pack Nexo.");
  auto staging = core::fs::Beneath::open(request.staging);
  if (!staging) return std::unexpected(error_text(staging.error()));

  std::uint64_t total = 0;
  for (std::size_t i = 0; i < reader->size(); ++i) {
    const core::archive::Entry& entry = reader->entry(i);
    if (entry.name.find_first_of(":\\") != std::string::npos || is_link(entry.kind)) return fail(kForbiddenText);
    const auto parts = pack_components(entry.name);
    if (!parts) return fail(kOutsideText);
    const std::uint64_t declared = entry.size.value_or(0);
    if (total > UINT64_MAX - declared) return fail("Pack Nexo trop volumineux.");
    total += declared;
    if (total > kMaxPackBytes) return fail("Pack Nexo decompresse trop volumineux.");

    if (entry.kind == core::archive::EntryKind::Directory || core::archive::is_folder_name(entry.name)) {
      if (auto made = staging->make_folders(*parts); !made) return std::unexpected(error_text(made.error()));
      continue;
    }
    auto file = staging->create_file(*parts, core::fs::Beneath::Create::Exclusive, 0644);
    if (!file) return std::unexpected(error_text(file.error()));
    auto copied = copy_bounded(*reader, i, file->get(), declared);
    if (!copied) return std::unexpected(copied.error());
    if (!file->close()) return std::unexpected(error_text({errno, std::generic_category()}));
    if (*copied != declared) return fail(kSizeText);
  }

  if (auto checked = check_pack_mcmeta(request.staging, request.display_name); !checked) return checked;
  if (auto owner = detail::write_whole(request.staging / std::string(kOwnerMarker), request.instance_id); !owner) {
    return std::unexpected(error_text(owner.error()));
  }
  if (auto sha1 = detail::write_whole(request.staging / std::string(kSha1Marker), request.sha1_hex); !sha1) {
    return std::unexpected(error_text(sha1.error()));
  }

  std::optional<fs::path> kept;
  if (detail::look_through(request.target)) {
    auto cache = nexo_cache_folder(request.instance_folder, request.instance_id);
    if (!cache) return std::unexpected(cache.error());
    const fs::path previous = *cache / ("previous-" + stamp_text(request.stamp));
    if (auto moved = detail::rename_no_replace(request.target, previous); !moved) {
      return std::unexpected(error_text(moved.error()));
    }
    kept = previous;
  }
  if (auto swapped = detail::rename_no_replace(request.staging, request.target); !swapped) {
    if (kept) (void)detail::rename_no_replace(*kept, request.target);
    return std::unexpected(error_text(swapped.error()));
  }
  return {};
}

bool is_safe_archive_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::expected<void, std::string> extract_7z_pack(const fs::path& archive, const fs::path& destination) {
  auto reader = core::archive::Reader::open(archive, core::archive::Format::SevenZip);
  if (!reader) return std::unexpected(reader.error().message);
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(error_text(ec));
  auto dest = core::fs::Beneath::open(destination);
  if (!dest) return std::unexpected(error_text(dest.error()));

  for (std::size_t i = 0; i < reader->size(); ++i) {
    const core::archive::Entry& entry = reader->entry(i);
    const bool folder =
        entry.kind == core::archive::EntryKind::Directory ||
        (entry.kind == core::archive::EntryKind::File && core::archive::is_folder_name(entry.name));
    const auto parts = is_safe_archive_path(entry.name) ? core::fs::relative_components(entry.name) : std::nullopt;
    // Only folders and regular files are written: a link (or any other kind of entry) is skipped like an
    // unsafe name.
    if (!parts || (!folder && entry.kind != core::archive::EntryKind::File)) {
      spdlog::warn("[VEXL] entree d'archive .7z ignoree (chemin non sur) : {}", entry.name);
      continue;
    }
    if (folder) {
      if (auto made = dest->make_folders(*parts); !made) return std::unexpected(error_text(made.error()));
      continue;
    }
    if (auto written = detail::write_archive_entry(*dest, *parts, *reader, i); !written) return written;
  }
  return {};
}

}  // namespace app::upkeep
