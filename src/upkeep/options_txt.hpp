#pragma once
// The enabled resource packs in the game's options.txt: the line "resourcePacks:" followed by a JSON array of
// pack ids ("vanilla", "fabric", "file/<name in resourcepacks>"). Two writers, both before the game starts:
//  - the initial activation creates options.txt with the server's packs switched on, only when the file does
//    not exist yet; an existing file is never written (a forced pack the player switched off is only logged);
//  - the server pack's activation always brings the pack's current entry to the end of the list, replacing
//    every older form of it, and replaces the file through a temporary file.
// Warnings go to the log; the server pack's activation returns its failure.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "src/upkeep/pack_error.hpp"

namespace app::upkeep {

// One server pack for the initial activation, in the sync's order.
struct ActivationEntry {
  bool forced = false;
  std::string option;  // "file/<folder or file name>"
  friend bool operator==(const ActivationEntry&, const ActivationEntry&) = default;
};

// The list of the first line that starts with "resourcePacks:" (longer than 13 bytes) and whose rest, trimmed,
// is a bracketed JSON array: its string elements in order. Lines that fail are passed over; no list at all
// gives the default list "vanilla", "fabric".
std::vector<std::string> parse_resource_packs_option(std::string_view options_text);

// "resourcePacks:" + the list as compact JSON (no line end).
std::string resource_packs_line(const std::vector<std::string>& list);

// The initial activation for the instance folder (see the file comment). Never fails; logs every failure.
void activate_resource_packs(const std::filesystem::path& instance_dir, const std::vector<ActivationEntry>& entries);

// True when `pack_id` names this instance's server pack: "file/nexo-<id>.zip"; "file/<name>" of a single
// component that is a server pack folder of the instance in its resourcepacks folder; or "file/nexo-<id>-"
// followed by exactly 40 hexadecimal digits of either case.
bool is_nexo_pack_entry(std::string_view pack_id, const std::filesystem::path& instance_dir,
                        std::string_view instance_id);

// Moves the server pack folder's entry to the end of the options.txt list (see the file comment). Fails with
// OptionsUnreadable, "Lecture d'options.txt impossible : <error>" or "Liste des packs dans options.txt illisible ;
// fichier conserve.", or with OptionsWrite, "Activation du pack Nexo impossible : <error>".
std::expected<void, PackError> activate_server_pack(const std::filesystem::path& instance_dir,
                                                    std::string_view instance_id, std::string_view folder_name);

// Creates `temporary` exclusively (a file already there fails, and is removed), writes `content`, flushes it to
// disk and renames it over `target`. On failure the temporary file is gone and `target` unchanged.
std::expected<void, std::error_code> replace_file_via_temp(const std::filesystem::path& temporary,
                                                           std::string_view content,
                                                           const std::filesystem::path& target);

}  // namespace app::upkeep
