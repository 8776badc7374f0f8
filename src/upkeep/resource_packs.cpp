/*
 * Makes the server's packs loadable from resourcepacks and hands their ids to the initial
 * activation. Each pack passes a name check, then a fingerprint of its archive, and is either used
 * as the archive it is or unpacked into a folder named after its stem. A marker in the data
 * folder's cache records which archive a folder came from, so an unchanged pack is not unpacked
 * again. Packs fail one at a time: the loop goes on to the next. The archives must already be in
 * place when the sync is called.
 */
#include "src/upkeep/resource_packs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include <spdlog/spdlog.h>

#include "core/archive/archive.hpp"
#include "core/crypto/crypto.hpp"
#include "core/fs/beneath.hpp"
#include "core/fs/fs.hpp"
#include "platform/posix/unique_fd.hpp"
#include "src/upkeep/detail/files.hpp"
#include "src/upkeep/options_txt.hpp"
#include "src/upkeep/pack_install.hpp"

namespace app::upkeep {
namespace {

namespace fs = std::filesystem;

// The name's last component ('/' and '\\' separate; empty and "." components do not count); nullopt when there
// is none or it is "..".
std::optional<std::string_view> last_component(std::string_view name) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    // Only the last real component is kept: "a/b/" gives "b" and "../x" gives "x". Whether the
    // path as a whole is acceptable is for safe_join in the sync to decide.
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

// The position of the extension's dot in a component, when it has an extension.
std::optional<std::size_t> extension_dot(std::string_view component) {
  const std::size_t dot = component.rfind('.');
  // A leading dot starts a name, not an extension, so ".zip" has none. In "pack.v1.zip" the last
  // dot, at 7, counts, which makes the stem "pack.v1".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return dot;
}

std::optional<std::string> md5_of(const fs::path& file) {
  core::crypto::Md5 md5;
  // Fed piece by piece, so a large archive is never held in memory whole. A read error gives
  // nullopt, and the sync then leaves the pack out.
  if (!core::fs::read_in_pieces(file, [&md5](std::string_view piece) -> std::expected<void, std::error_code> {
        md5.update(piece);
        return {};
      })) {
    return std::nullopt;
  }
  return core::crypto::to_hex(md5.finish());
}

// The folder-form names: every `ignored` text under "resourcepacks/" ('\\' read as '/', trailing '/' removed).
std::set<std::string, std::less<>> folder_form_names(const std::vector<std::string>& ignored) {
  constexpr std::string_view kPrefix = "resourcepacks/";
  std::set<std::string, std::less<>> names;
  for (std::string text : ignored) {
    std::replace(text.begin(), text.end(), '\\', '/');
    while (text.ends_with('/')) text.pop_back();
    // "resourcepacks\\Foo\\" yields "Foo". "resourcepacks/" has lost its slash by now, no longer
    // matches the prefix and yields nothing.
    if (text.starts_with(kPrefix) && text.size() > kPrefix.size()) names.insert(text.substr(kPrefix.size()));
  }
  return names;
}

// A real folder (not a link) holding at least one entry.
bool has_content(const fs::path& folder) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  // Once fdopendir succeeds the stream owns the descriptor, so fd gives it up just after the
  // check. Giving it up earlier would leak it when fdopendir fails; keeping it would close it
  // twice.
  detail::DirPtr listing(::fdopendir(fd.get()));
  if (!listing) return false;
  (void)fd.release();
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return true;
  }
  return false;
}

// Unpacks a zip pack into `dest` under the pack limits, reporting progress as entries are written.
std::expected<void, PackError> extract_zip_pack(const fs::path& archive, const fs::path& dest,
                                                const std::string& message, const PackProgress& progress) {
  auto reader = detail::open_pack(archive, core::archive::Format::Zip, detail::kSyncedPackLimits);
  if (!reader) return std::unexpected(reader.error());
  auto folder = core::fs::Beneath::open(dest);
  if (!folder) return std::unexpected(file_system_error(folder.error()));
  detail::UnpackBudget budget(detail::kSyncedPackLimits);
  const std::size_t count = reader->size();
  // Empty at first so that 0 percent is reported too.
  std::optional<std::int64_t> last_reported;
  for (std::size_t k = 0; k < count; ++k) {
    const core::archive::Entry& entry = reader->entry(k);
    const auto parts = core::fs::relative_components(entry.name);
    // Unsafe names are skipped; so are links, which extraction never creates.
    if (!parts || parts->empty() || entry.kind == core::archive::EntryKind::Symlink ||
        entry.kind == core::archive::EntryKind::Hardlink) {
      // A skipped entry neither counts against the limits nor reports progress.
      continue;
    }
    if (auto admitted = budget.admit(entry); !admitted) return admitted;
    if (entry.kind == core::archive::EntryKind::Directory || core::archive::is_folder_name(entry.name)) {
      if (auto made = folder->make_folders(*parts); !made) return std::unexpected(file_system_error(made.error()));
    } else {
      // Replaced, never written through: the file there may be hard-linked from outside the folder.
      auto written = budget.write_entry(*folder, *parts, core::fs::Beneath::Create::Replace, *reader, k);
      if (!written) return written;
    }
    // k counts from 0, so the loop never reaches 100: three entries give 0, 33 and 66. Having
    // entered the loop, count is not zero.
    const auto percent = static_cast<std::int64_t>(k * 100 / count);
    // With 1,000 entries ten in a row share a percentage, and only the first of them calls
    // progress.
    if (last_reported != percent) {
      progress(percent, message);
      last_reported = percent;
    }
  }
  // Reached only when no entry failed; an empty archive reports just this one value.
  progress(100, message);
  return {};
}

}  // namespace

std::string pack_extension(std::string_view name) {
  const auto component = last_component(name);
  if (!component) return {};
  const auto dot = extension_dot(*component);
  if (!dot) return {};
  std::string ext(component->substr(*dot + 1));
  for (char& c : ext) {
    // Only ASCII letters are lowered, 32 being the distance from 'A' to 'a'. "Pack.ZIP" gives
    // "zip", which lets the sync compare with "7z" directly.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return ext;
}

std::string pack_stem(std::string_view name) {
  const auto component = last_component(name);
  // With no usable component the name comes back whole, so that "", "." and ".." reach the sync's
  // check of the stem and are refused there.
  if (!component) return std::string(name);
  const auto dot = extension_dot(*component);
  return std::string(dot ? component->substr(0, *dot) : *component);
}

void sync_server_resource_packs(const fs::path& instance_dir, const std::vector<ResourcePackEntry>& packs,
                                const std::vector<std::string>& ignored, const fs::path& data_dir,
                                const PackProgress& progress) {
  if (packs.empty()) return;
  const fs::path rp = instance_dir / "resourcepacks";
  if (!detail::look_through(rp)) return;
  const auto folder_names = folder_form_names(ignored);
  // The cache folder does not depend on the instance, so the key keeps two instances with a pack
  // of the same stem from sharing a marker. It comes from the path: an instance that moves unpacks
  // its packs again.
  const std::string instance_key =
      core::crypto::to_hex(core::crypto::sha1(detail::path_text(rp))).substr(0, 16);
  const fs::path cache = data_dir / "cache" / "resource-packs";
  std::error_code ignored_error;
  fs::create_directories(cache, ignored_error);

  std::vector<ActivationEntry> activation;
  for (std::size_t index = 0; index < packs.size(); ++index) {
    const auto& pack = packs[index];
    const std::string stem = pack_stem(pack.name);
    const auto archive = core::fs::safe_join(rp, pack.name);
    // The stem becomes a folder that is deleted before unpacking. With an empty stem or "." that
    // would be resourcepacks itself, and with ".." the instance folder.
    if (!archive || stem.empty() || stem == "." || stem == "..") {
      // Named by its position in the server's list: a name the checks refuse is not written to the log.
      spdlog::warn("[VEXL] pack ignore (nom non sur) : pack {}", index);
      continue;
    }
    const auto fingerprint = md5_of(*archive);
    if (!fingerprint) continue;
    const std::string ext = pack_extension(pack.name);
    // A 7z pack is always unpacked. Any other archive is unpacked, as a zip, only when the ignored
    // list names its folder form.
    const bool as_folder = ext == "7z" || folder_names.contains(stem);

    if (as_folder) {
      const fs::path dest = rp / stem;
      const fs::path marker = cache / (instance_key + "-" + stem + ".hash");
      const std::string expected = ext + ":" + *fingerprint;
      const auto recorded = core::fs::read_file(marker, 4096);
      // The marker alone is not enough: if the folder was deleted or emptied since, the hash still
      // matches but there is nothing to load.
      if (!(recorded && *recorded == expected && has_content(dest))) {
        (void)core::fs::remove_tree(dest);
        // The old folder was removed, not merged into, so files the new archive dropped do not
        // linger. It must exist again because extract_zip_pack opens it without creating it.
        fs::create_directories(dest, ignored_error);
        const std::string message = "Extraction de " + pack.name + "...";
        std::expected<void, PackError> unpacked;
        if (ext == "7z") {
          progress(0, message);
          unpacked = extract_7z_pack(*archive, dest);
          progress(100, message);
        } else {
          unpacked = extract_zip_pack(*archive, dest, message, progress);
        }
        // Recorded only after a complete extraction, so a new archive's fingerprint never gets
        // ahead of its files.
        if (unpacked) {
          (void)detail::write_whole(marker, expected);
        } else {
          spdlog::warn("[VEXL] extraction {} echouee ({}): {}", ext, stem, unpacked.error().message);
        }
      }
    }
    // For "Foo.zip" the id is "file/Foo" in folder form and "file/Foo.zip" otherwise.
    activation.push_back({pack.forced, "file/" + (as_folder ? stem : pack.name)});
  }
  // Called once with the full list, because it writes only when options.txt is absent: a call for
  // each pack would switch on the first and find the file already there for the others.
  activate_resource_packs(instance_dir, activation);
}

}  // namespace app::upkeep
