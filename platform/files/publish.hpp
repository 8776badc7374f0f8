#pragma once
// A small file made once and never rewritten, published whole: its bytes go to a temporary file beside the
// target, flushed to disk, which is then linked at the target's name (never replacing what stands there) and
// removed. A reader, or a crash at any moment, sees either no file or the whole file; never a part of it.
//
//     if (auto made = platform::publish_new_file(folder / ".marker", text); !made) {
//       if (made.error() == std::errc::file_exists) ...   // someone else published first
//     }

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace platform {

// EEXIST when an entry of any kind (a link included) already stands at `target`. New files get `mode`. Where
// the file system cannot make a second name for a file, the temporary is renamed instead, still never over an
// existing entry.
std::expected<void, std::error_code> publish_new_file(const std::filesystem::path& target, std::string_view bytes,
                                                      std::filesystem::perms mode = std::filesystem::perms(0644));

}  // namespace platform
