/*
 * Turns a pack archive into files below the instance's folder. Both extractors walk the entries in
 * archive order and take the same steps: judge the name, let one UnpackBudget admit the entry,
 * then write through a Beneath handle opened on the destination. They part ways on a refused name:
 * the server pack's installation stops there, while the 7z extraction skips the entry and goes on.
 * The server pack is completed in its staging folder, markers included, before renames put it at
 * its target, so an extraction that fails never touches the pack in use.
 */
#include "src/upkeep/pack_install.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "core/archive/archive.hpp"
#include "core/fs/beneath.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/text/utf8.hpp"
#include "src/upkeep/detail/files.hpp"
#include "src/upkeep/nexo_cache.hpp"

namespace app::upkeep {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kForbiddenText = "Chemin ou lien interdit dans le pack Nexo.";
constexpr std::string_view kOutsideText = "Chemin hors du pack Nexo.";

// The server pack's words for the unpacking limits.
constexpr detail::UnpackTexts kNexoLimits{
    .too_many_entries = "Trop de fichiers dans le pack Nexo.",
    .total_overflow = "Pack Nexo trop volumineux.",
    .total_too_large = "Pack Nexo decompresse trop volumineux.",
    .wrong_size = "Taille extraite du pack Nexo invalide.",
};

std::unexpected<PackError> fail(PackError::Kind kind, std::string_view text) {
  return std::unexpected(pack_error(kind, text));
}
std::unexpected<PackError> fail(const std::error_code& ec) { return std::unexpected(file_system_error(ec)); }

bool is_link(core::archive::EntryKind kind) {
  return kind == core::archive::EntryKind::Symlink || kind == core::archive::EntryKind::Hardlink;
}

// The components of an entry name inside the pack root: "." and empty components dropped, ".." taking one
// back; nullopt when the name holds a NUL, starts at a root or climbs above the root.
std::optional<std::vector<std::string>> pack_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The "<=" lets the empty part after a trailing '/' be visited; start then passes the size and
  // the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      // "a/../b" resolves to just "b", while "a/../../b" finds nothing left to take back and is
      // refused. An empty name or "." gives an empty list, not nullopt.
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

std::expected<void, PackError> check_pack_mcmeta(const fs::path& staging, std::string_view display_name) {
  using enum PackError::Kind;
  const fs::path mcmeta = staging / "pack.mcmeta";
  const auto st = detail::look_through(mcmeta);
  if (!st) return fail(BadMcmeta, "pack.mcmeta absent du pack Nexo.");
  // Tested before the read so that an oversized file gets its own message: 65,536 bytes still
  // pass, 65,537 do not.
  if (static_cast<std::uint64_t>(st->st_size) > kMaxPackMcmetaBytes) {
    return fail(BadMcmeta, "pack.mcmeta trop volumineux.");
  }
  auto text = core::fs::read_file(mcmeta, kMaxPackMcmetaBytes);
  if (!text) return fail(text.error());
  if (!core::text::is_valid_utf8(*text)) return fail(BadMcmeta, detail::kNotUtf8Text);
  // A byte-order mark is not JSON (the reader would skip it silently).
  if (text->starts_with("\xEF\xBB\xBF")) return fail(BadMcmeta, "expected value at line 1 column 1");
  auto document = core::json::parse(*text);
  if (!document) return fail(BadMcmeta, document.error().message);
  if (!document->is_object()) return fail(BadMcmeta, "pack.mcmeta Nexo invalide.");
  const auto pack = document->find("pack");
  if (pack == document->end() || !pack->is_object()) return fail(BadMcmeta, "pack.mcmeta Nexo invalide.");
  (*pack)["description"] = "Pack de ressources " + std::string(display_name);
  // The whole document goes back, so other keys survive and only the description is replaced,
  // whatever type it had. The file changed is the staging copy; the archive stays as downloaded
  // and still matches its SHA-1.
  if (auto written = detail::write_whole(mcmeta, core::json::dump_sorted(*document, 2)); !written) {
    return fail(written.error());
  }
  return {};
}

}  // namespace

std::string stamp_text(unsigned __int128 stamp) {
  // The loop below would produce an empty text for zero.
  if (stamp == 0) return "0";
  std::string out;
  while (stamp != 0) {
    // std::to_string has no overload for a 128-bit integer, so the digits are taken lowest first:
    // 305 yields '5', '0', '3', which the reversal turns into "305".
    out += static_cast<char>('0' + static_cast<int>(stamp % 10));
    stamp /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::expected<void, PackError> validate_pack_archive(const PackInstallRequest& request) {
  using enum PackError::Kind;
  // The names are checked as the zip stores them: the reader keeps a '\\' (and a NUL) where it stands.
  auto reader = detail::open_pack(request.archive, core::archive::Format::Zip, kNexoLimits);
  if (!reader) return std::unexpected(reader.error());
  auto staging = core::fs::Beneath::open(request.staging);
  if (!staging) return fail(staging.error());

  // One budget serves the whole archive, so its counts add up across entries. A fresh one for each
  // entry would never reach the totals.
  detail::UnpackBudget budget(kNexoLimits);
  for (std::size_t i = 0; i < reader->size(); ++i) {
    const core::archive::Entry& entry = reader->entry(i);
    // A ':' or '\\' is refused anywhere in the name, not just at a drive position, and before
    // pack_components, which splits at '/' only and would take "a\\b" for one file name.
    if (entry.name.find_first_of(":\\") != std::string::npos || is_link(entry.kind)) {
      return fail(UnsafeEntry, kForbiddenText);
    }
    const auto parts = pack_components(entry.name);
    if (!parts) return fail(UnsafeEntry, kOutsideText);
    // Admitted before anything is written, so an entry past the limits leaves neither a folder nor
    // a file behind.
    if (auto admitted = budget.admit(entry); !admitted) return admitted;

    if (entry.kind == core::archive::EntryKind::Directory || core::archive::is_folder_name(entry.name)) {
      if (auto made = staging->make_folders(*parts); !made) return fail(made.error());
      continue;
    }
    // Created exclusively: an archive that holds the same file twice fails here.
    if (auto written = budget.write_entry(*staging, *parts, core::fs::Beneath::Create::Exclusive, *reader, i);
        !written) {
      return written;
    }
  }

  if (auto checked = check_pack_mcmeta(request.staging, request.display_name); !checked) return checked;
  // The markers come after the entries and the pack.mcmeta check, so a staging folder that failed
  // earlier did not get them from here.
  if (auto owner = detail::write_whole(request.staging / std::string(kOwnerMarker), request.instance_id); !owner) {
    return fail(owner.error());
  }
  if (auto sha1 = detail::write_whole(request.staging / std::string(kSha1Marker), request.sha1_hex); !sha1) {
    return fail(sha1.error());
  }

  std::optional<fs::path> kept;
  if (detail::look_through(request.target)) {
    auto cache = nexo_cache_folder(request.instance_folder, request.instance_id);
    if (!cache) return std::unexpected(cache.error());
    // The stamp gives each replaced folder its own name in the cache, and the rename refuses a
    // name already taken, so an earlier kept folder is not overwritten.
    const fs::path previous = *cache / ("previous-" + stamp_text(request.stamp));
    if (auto moved = detail::rename_no_replace(request.target, previous); !moved) {
      return fail(moved.error());
    }
    kept = previous;
  }
  // The old folder has to be out of the way first, because this rename does not replace. Between
  // the two renames there is no pack at target.
  if (auto swapped = detail::rename_no_replace(request.staging, request.target); !swapped) {
    // The result of putting the old folder back is dropped on purpose: the caller is told why the
    // swap failed, not how the return went.
    if (kept) (void)detail::rename_no_replace(*kept, request.target);
    return fail(swapped.error());
  }
  return {};
}

bool is_safe_archive_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  // "C:x" is refused, "ab:c" is not: only the second byte is looked at.
  if (name.size() >= 2 && name[1] == ':') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    // Only a whole component counts, so "a..b" and "..." pass. "a/../b" is refused although it
    // would stay inside, where pack_components would resolve it to "b".
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::expected<void, PackError> extract_7z_pack(const fs::path& archive, const fs::path& destination) {
  auto reader = detail::open_pack(archive, core::archive::Format::SevenZip, detail::kSyncedPackLimits);
  if (!reader) return std::unexpected(reader.error());
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail(ec);
  auto dest = core::fs::Beneath::open(destination);
  if (!dest) return fail(dest.error());

  detail::UnpackBudget budget(detail::kSyncedPackLimits);
  for (std::size_t i = 0; i < reader->size(); ++i) {
    const core::archive::Entry& entry = reader->entry(i);
    // The name decides only for entries of kind File. A link whose name reads as a folder's is
    // therefore no folder and falls to the skip below.
    const bool folder =
        entry.kind == core::archive::EntryKind::Directory ||
        (entry.kind == core::archive::EntryKind::File && core::archive::is_folder_name(entry.name));
    const auto parts = is_safe_archive_path(entry.name) ? core::fs::relative_components(entry.name) : std::nullopt;
    // Only folders and regular files are written: a link (or any other kind of entry) is skipped like an
    // unsafe name.
    if (!parts || (!folder && entry.kind != core::archive::EntryKind::File)) {
      // Named by its position: a name the checks refuse is not written to the log.
      spdlog::warn("[VEXL] entree d'archive .7z ignoree (chemin non sur) : entree {}", i);
      continue;
    }
    // Skipped entries never get here, so they do not use up the limits.
    if (auto admitted = budget.admit(entry); !admitted) return admitted;
    if (folder) {
      if (auto made = dest->make_folders(*parts); !made) return fail(made.error());
      continue;
    }
    // Replaced, never written through: the file there may be hard-linked from outside the folder.
    if (auto written = budget.write_entry(*dest, *parts, core::fs::Beneath::Create::Replace, *reader, i); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace app::upkeep
