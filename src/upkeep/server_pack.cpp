/*
 * Takes the managed pack from a downloaded archive to a switched-on folder in a fixed order: check
 * the declared digest, hash the archive, choose a folder name, install if the folder is stale,
 * activate, park. Each step returns its error at once, so a later step can rely on the earlier
 * ones. The digest computed from the archive links the steps: it is compared with the declared
 * one, then with the folder's marker, and goes into the install request. The naming helpers reduce
 * the display name to one path component before it is joined to the resourcepacks path.
 */
#include "src/upkeep/server_pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/crypto/crypto.hpp"
#include "core/fs/beneath.hpp"
#include "core/text/utf8.hpp"
#include "platform/posix/unique_fd.hpp"
#include "core/fs/fs.hpp"
#include "src/upkeep/detail/files.hpp"
#include "src/upkeep/nexo_cache.hpp"
#include "src/upkeep/options_txt.hpp"
#include "src/upkeep/pack_install.hpp"

namespace app::upkeep {
namespace {

namespace fs = std::filesystem;
std::unexpected<PackError> fail(PackError::Kind kind, std::string_view text) {
  return std::unexpected(pack_error(kind, text));
}

// Upper-case digits are refused rather than converted, because verify_server_pack compares digests
// as plain text.
bool is_lower_hex40(std::string_view text) {
  if (text.size() != 40) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_refused(char32_t c) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return core::text::is_control(c);
  }
}

// Hashes piece by piece, so the archive is not held in memory whole.
std::expected<std::string, PackError> sha1_of(const fs::path& file) {
  core::crypto::Sha1 sha1;
  if (auto read = core::fs::read_in_pieces(file, [&sha1](std::string_view piece) -> std::expected<void, std::error_code> {
        sha1.update(piece);
        return {};
      });
      !read) {
    return std::unexpected(file_system_error(read.error()));
  }
  return core::crypto::to_hex(sha1.finish());
}

// The part before the first dot must match in full: "com1.txt" gives "COM1" and is reserved, while
// "COM10" has five characters and is not.
bool is_reserved_device(std::string_view name) {
  std::string head(name.substr(0, name.find('.')));
  for (char& c : head) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '0' && head[3] <= '9';
}

// The staging folder of one installation, removed with its content unless the installation took it.
class Staging {
 public:
  explicit Staging(fs::path path) : path_(std::move(path)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  // There is no flag for a folder that was taken: once it is renamed away, nothing is left at this
  // path to remove. A failure is dropped because a destructor cannot return it.
  ~Staging() { (void)core::fs::remove_tree(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// The limit counts code points, not bytes, and refused characters do not use it up: "a/b:c" with
// limit 2 gives "ab".
std::string sanitize_file_name(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < limit;) {
    const std::size_t start = i;
    const auto c = core::text::next_code_point(text, i);
    if (!c) {
      // Not UTF-8: the byte stands for U+FFFD, a character that is allowed.
      out += core::text::kReplacementCharacter;
      ++i;
      ++kept;
      continue;
    }
    if (is_refused(*c)) continue;
    out.append(text.substr(start, i - start));
    ++kept;
  }
  return out;
}

// A name made only of dots and spaces ends up empty and takes the default, so "." and ".." cannot
// come out as folder names.
std::string pack_folder_name(std::string_view display_name) {
  std::string name(core::text::trim_white_space(sanitize_file_name(display_name, 80)));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return std::string(kDefaultPackName);
  if (is_reserved_device(name)) return name + " - Textures";
  return name;
}

std::optional<std::string> free_pack_folder_name(const fs::path& resourcepacks, std::string_view base,
                                                 std::string_view instance_id) {
  for (int i = 0; i < 100; ++i) {
    std::string candidate(base);
    if (i == 1) candidate += " - Pack officiel";
    if (i >= 2) candidate += " - Pack officiel " + std::to_string(i);
    const fs::path path = resourcepacks / candidate;
    const auto st = detail::look(path);
    // Only a "no such file" answer makes a name free; a path that cannot be examined for another
    // reason counts as taken.
    if (!st && st.error() == std::errc::no_such_file_or_directory) return candidate;
    if (is_nexo_pack_folder(path, instance_id)) return candidate;
  }
  return std::nullopt;
}

std::expected<void, PackError> verify_server_pack(const fs::path& instance_folder, std::string_view instance_id,
                                                  const std::optional<ManagedNexoPack>& pack,
                                                  std::string_view display_name) {
  using enum PackError::Kind;
  if (!is_managed_pack_id(instance_id) || !pack) return {};
  if (!pack->sha1) return fail(Fingerprint, "Empreinte du pack Nexo absente.");
  const std::string& expected = *pack->sha1;
  if (!is_lower_hex40(expected)) return fail(Fingerprint, "Empreinte du pack Nexo invalide.");

  const fs::path resourcepacks = instance_folder / "resourcepacks";
  const fs::path archive = resourcepacks / nexo_archive_name(instance_id);
  if (const auto st = detail::look(archive); !st || !S_ISREG(st->st_mode)) {
    return fail(NotDownloaded, "Pack Nexo absent ; relancez la verification des fichiers.");
  }
  auto digest = sha1_of(archive);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != expected) {
    return fail(NotDownloaded, "Le pack Nexo a change ou son telechargement est incomplet ; relancez la verification.");
  }

  const auto folder_name = free_pack_folder_name(resourcepacks, pack_folder_name(display_name), instance_id);
  if (!folder_name) return fail(NoFolder, "Aucun nom de dossier disponible pour le pack Nexo.");
  const fs::path folder = resourcepacks / *folder_name;

  const auto marker = core::fs::read_file(folder / std::string(kSha1Marker), 4096);
  const auto mcmeta = detail::look_through(folder / "pack.mcmeta");
  const bool owned = is_nexo_pack_folder(folder, instance_id);
  // The marker must equal the digest byte for byte; a missing pack.mcmeta also forces a new
  // installation, even when the marker matches.
  const bool up_to_date = owned && mcmeta && S_ISREG(mcmeta->st_mode) && marker && *marker == *digest;
  if (!up_to_date) {
    // The chosen name was free or owned a moment ago, so this catches a foreign folder that has
    // appeared there since.
    if (detail::look(folder) && !owned) {
      return fail(NoFolder, "Dossier du pack Nexo incomplet ; une reparation est necessaire.");
    }
    const unsigned __int128 stamp = detail::unix_nanos();
    const fs::path staging_path =
        resourcepacks / (".nexo-" + std::string(instance_id) + "-" + stamp_text(stamp) + ".partial");
    if (::mkdir(staging_path.c_str(), 0755) != 0) {
      return std::unexpected(file_system_error({errno, std::generic_category()}));
    }
    // Created only after mkdir succeeded, so a folder that already had this name is not deleted on
    // the error path above.
    const Staging staging(staging_path);
    PackInstallRequest request;
    request.archive = archive;
    request.staging = staging.path();
    request.display_name = std::string(display_name);
    request.instance_id = std::string(instance_id);
    request.sha1_hex = *digest;
    request.target = folder;
    request.instance_folder = instance_folder;
    request.stamp = stamp;
    if (auto installed = validate_pack_archive(request); !installed) return installed;
  }

  // Parking comes last: if activation fails, the archive is still in resourcepacks.
  if (auto activated = activate_server_pack(instance_folder, instance_id, *folder_name); !activated) return activated;
  return park_nexo_archive(instance_folder, instance_id, *folder_name);
}

}  // namespace app::upkeep
