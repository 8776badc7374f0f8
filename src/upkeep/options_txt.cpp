/*
 * Reads and edits one line of options.txt, the list of enabled packs, and leaves the rest of the
 * text to the game. The two activations read that line with different tolerance: the initial one
 * passes over broken lines and odd elements, as it never writes what it read back, while the
 * server pack's one refuses them, as it writes the parsed list out again. A rewrite splices a new
 * line into the bytes just read and renames a temporary file over the old one. Nothing is
 * remembered between calls, so each activation works from the file as it finds it.
 */
#include "src/upkeep/options_txt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <spdlog/spdlog.h>

#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/text/utf8.hpp"
#include "platform/posix/unique_fd.hpp"
#include "src/upkeep/detail/files.hpp"
#include "src/upkeep/nexo_cache.hpp"

namespace app::upkeep {
namespace {

namespace fs = std::filesystem;
using detail::error_text;

constexpr std::string_view kPackKey = "resourcePacks:";
// 67,108,864 bytes (64 MiB), the size limit both activations hand to read_file.
constexpr std::size_t kOptionsLimit = std::size_t{64} << 20;

// Stands in when there is no file or no usable pack line. It always holds "vanilla", the entry
// behind which the initial activation inserts forced packs.
std::vector<std::string> default_list() { return {"vanilla", "fabric"}; }

// Trims Unicode white space from both ends.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    // next_code_point moves i past what it read, so begin advances only once a whole character has
    // proved to be white space. Bytes that do not decode end the trim and stay in the text.
    const auto c = core::text::next_code_point(text, i);
    if (!c || !core::text::is_white_space(*c)) break;
    begin = i;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over one code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // Bytes of the form 10xxxxxx continue a character, so start now sits on its first byte: for
    // U+3000, stored as E3 80 80, it went back from the last 80 to E3.
    std::size_t i = start;
    const auto c = core::text::next_code_point(text, i);
    // The decoded character must end exactly at end. With a space followed by a stray 80 byte,
    // start lands on the space but i stops one byte short of end, so the stray byte is kept
    // instead of being cut off with the space.
    if (!c || i != end || !core::text::is_white_space(*c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// The string elements of a JSON array text; nullopt when it is not an array. `strict`: every element must be a
// string.
std::optional<std::vector<std::string>> parse_list(std::string_view text, bool strict) {
  // The JSON reader stops at a NUL byte, so "[...]" followed by a NUL and anything would pass as a list: such a
  // line is no list.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *parsed) {
    if (element.is_string()) {
      out.push_back(element.get<std::string>());
    } else if (strict) {
      // ["a", 1] gives "a" in the loose reading and nullopt here. A caller that writes the list
      // back needs this, or the 1 would silently vanish from the player's file.
      return std::nullopt;
    }
  }
  return out;
}

// True for an empty text as well, so the caller has to check the length itself.
bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// options.txt beside its temporary name: "options.nexo-<pid>.tmp".
fs::path temporary_for(const fs::path& options) {
  fs::path tmp = options;
  // replace_extension supplies the dot. The name stays in the folder of options.txt, so the rename
  // does not cross file systems, and the process id keeps two running launchers from using the
  // same temporary file.
  tmp.replace_extension("nexo-" + std::to_string(::getpid()) + ".tmp");
  return tmp;
}

// Creates options.txt exclusively with `content` (a file that appeared meanwhile fails the creation).
std::expected<void, std::error_code> create_exclusive(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  // O_EXCL makes the test for absence and the creation one step, so a file the game writes after
  // the caller's read fails with EEXIST instead of being truncated.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (auto w = core::fs::write_all(fd.get(), content); !w) return w;
  // Closed here and not left to the destructor, because close can still report a write error that
  // would otherwise be lost.
  if (!fd.close()) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace

std::vector<std::string> parse_resource_packs_option(std::string_view options_text) {
  std::size_t start = 0;
  while (start < options_text.size()) {
    std::size_t end = options_text.find('\n', start);
    if (end == std::string_view::npos) end = options_text.size();
    std::string_view line = options_text.substr(start, end - start);
    // On a last line without '\n' this goes one past the size, which ends the loop.
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The key is 14 bytes long, so a bare "resourcePacks:" gets past this line with an empty rest
    // and is dropped by the bracket test.
    if (line.size() <= 13 || !line.starts_with(kPackKey)) continue;
    const std::string_view rest = trim(line.substr(kPackKey.size()));
    if (!rest.starts_with('[') || !rest.ends_with(']')) continue;
    // An empty array counts as a list: "resourcePacks:[]" returns an empty vector, not the
    // default. A line that does not parse lets the search go on to the next one.
    if (auto list = parse_list(rest, false)) return std::move(*list);
  }
  return default_list();
}

std::string resource_packs_line(const std::vector<std::string>& list) {
  const core::json::Json array(list);
  // The replace handler turns invalid UTF-8 in a pack name into U+FFFD; the default handler would
  // throw. The list "vanilla", "file/a.zip" becomes resourcePacks:["vanilla","file/a.zip"].
  return std::string(kPackKey) + array.dump(-1, ' ', false, core::json::Json::error_handler_t::replace);
}

void activate_resource_packs(const fs::path& instance_dir, const std::vector<ActivationEntry>& entries) {
  const fs::path options = instance_dir / "options.txt";
  auto bytes = core::fs::read_file(options, kOptionsLimit);
  // Only a missing file leads to creation. Any other read error falls through to the warning
  // below, so a file that exists but cannot be read is not taken for an absent one.
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) {
    std::vector<std::string> list = default_list();
    for (const auto& entry : entries) {
      if (std::find(list.begin(), list.end(), entry.option) != list.end()) continue;
      if (entry.forced) {
        const auto vanilla = std::find(list.begin(), list.end(), "vanilla");
        // Each forced pack goes directly behind "vanilla", ahead of forced packs inserted earlier.
        // Forced A, plain B, forced C give vanilla, C, A, fabric, B.
        list.insert(vanilla == list.end() ? list.end() : vanilla + 1, entry.option);
      } else {
        list.push_back(entry.option);
      }
    }
    if (auto created = create_exclusive(options, resource_packs_line(list) + "\n"); !created) {
      spdlog::warn("[VEXL] activation initiale des packs echouee: {}", error_text(created.error()));
    }
    return;
  }
  if (!bytes || !core::text::is_valid_utf8(*bytes)) {
    spdlog::warn("[VEXL] options.txt illisible, laisse intact: {}",
                 bytes ? std::string(detail::kNotUtf8Text) : error_text(bytes.error()));
    return;
  }
  // The loose reading is enough here, since the list is only compared and never written.
  const std::vector<std::string> list = parse_resource_packs_option(*bytes);
  for (const auto& entry : entries) {
    if (entry.forced && std::find(list.begin(), list.end(), entry.option) == list.end()) {
      spdlog::warn(
          "[VEXL] resource-pack obligatoire desactive par le joueur, laisse tel quel (a reactiver par le joueur dans "
          "Options > Packs de ressources) : {}",
          entry.option);
    }
  }
}

bool is_nexo_pack_entry(std::string_view pack_id, const fs::path& instance_dir, std::string_view instance_id) {
  if (pack_id == "file/" + nexo_archive_name(instance_id)) return true;
  if (!pack_id.starts_with("file/")) return false;
  const std::string_view rest = pack_id.substr(5);
  // The name is checked before it is joined to a path, so an id such as "file/../x" never leads
  // the folder test out of resourcepacks.
  if (!rest.empty() && rest != "." && rest != ".." && rest.find('/') == std::string_view::npos &&
      rest.find('\\') == std::string_view::npos && rest.find('\0') == std::string_view::npos &&
      is_nexo_pack_folder(instance_dir / "resourcepacks" / std::string(rest), instance_id)) {
    return true;
  }
  // This form is judged by its text alone, so an entry still matches after its folder is gone. The
  // exact length keeps similar ids apart: for id "srv", the entry "file/nexo-srv-2-" plus 40
  // digits leaves 42 characters and does not match here.
  const std::string prefix = "file/nexo-" + std::string(instance_id) + "-";
  if (!pack_id.starts_with(prefix)) return false;
  const std::string_view digits = pack_id.substr(prefix.size());
  return digits.size() == 40 && is_hex(digits);
}

std::expected<void, PackError> activate_server_pack(const fs::path& instance_dir, std::string_view instance_id,
                                                    std::string_view folder_name) {
  const auto unreadable = [](std::string_view reason) {
    return std::unexpected(
        PackError{PackError::Kind::OptionsUnreadable, "Lecture d'options.txt impossible : " + std::string(reason)});
  };
  const fs::path options = instance_dir / "options.txt";
  std::string text;
  // A missing file is no failure: text stays empty, the default list is used and the file is
  // created with the pack line alone.
  if (auto bytes = core::fs::read_file(options, kOptionsLimit); bytes) {
    if (!core::text::is_valid_utf8(*bytes)) return unreadable(detail::kNotUtf8Text);
    text = std::move(*bytes);
  } else if (bytes.error() != std::errc::no_such_file_or_directory) {
    return unreadable(error_text(bytes.error()));
  }

  std::vector<std::string> list = default_list();
  // Where the pack line's text starts and where it ends (before the CR and LF that end it).
  std::optional<std::pair<std::size_t, std::size_t>> pack_line;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t next = text.find('\n', start);
    next = next == std::string::npos ? text.size() : next + 1;
    const std::string_view line = std::string_view(text).substr(start, next - start);
    // Unlike parse_resource_packs_option, the first line with the key decides: if it does not
    // parse, the call fails and no later line is tried.
    if (line.size() >= kPackKey.size() && line.starts_with(kPackKey)) {
      std::size_t end = next;
      while (end > start + kPackKey.size() && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
      const std::string_view value = std::string_view(text).substr(start + kPackKey.size(), end - start - kPackKey.size());
      auto parsed = parse_list(value, true);
      if (!parsed) {
        return std::unexpected(pack_error(PackError::Kind::OptionsUnreadable,
                                          "Liste des packs dans options.txt illisible ; fichier conserve."));
      }
      list = std::move(*parsed);
      // The range leaves the line end out, so the file keeps its own style. For
      // "resourcePacks:[]\r\n" at offset 0, next is 18 and end is 16, and the "\r\n" survives the
      // splice.
      pack_line = std::pair{start, end};
      break;
    }
    start = next;
  }

  const std::vector<std::string> before = list;
  std::erase_if(list, [&](const std::string& id) { return is_nexo_pack_entry(id, instance_dir, instance_id); });
  list.push_back("file/" + std::string(folder_name));
  // Old entries are erased and the current one appended before this comparison. They are equal
  // only when the current entry was already last and no other form was present, and then the file
  // is not touched.
  if (list == before) return {};

  const std::string line = resource_packs_line(list);
  std::string updated;
  if (pack_line) {
    updated = text.substr(0, pack_line->first) + line + text.substr(pack_line->second);
  } else {
    updated = text;
    // Without this, a last line "a:1" lacking its '\n' would run into the key as
    // "a:1resourcePacks:...".
    if (!updated.empty() && !updated.ends_with('\n')) updated += '\n';
    updated += line;
    updated += '\n';
  }
  const fs::path temporary = temporary_for(options);
  if (auto replaced = replace_file_via_temp(temporary, updated, options); !replaced) {
    ::unlink(temporary.c_str());
    return std::unexpected(PackError{PackError::Kind::OptionsWrite,
                                     "Activation du pack Nexo impossible : " + error_text(replaced.error())});
  }
  return {};
}

std::expected<void, std::error_code> replace_file_via_temp(const fs::path& temporary, std::string_view content,
                                                           const fs::path& target) {
  auto replaced = core::fs::atomic_replace(target, content, temporary, fs::perms(0644), core::fs::ExistingMode::Keep,
                                           core::fs::StaleTemporary::Fail);
  // A folder that cannot be flushed after the rename still holds the new file.
  if (!replaced && replaced.error().stage != core::fs::ReplaceStage::SyncFolder) {
    return std::unexpected(replaced.error().code);
  }
  return {};
}

}  // namespace app::upkeep
