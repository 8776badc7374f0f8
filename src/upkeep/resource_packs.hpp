#pragma once
// The server resource pack sync, run once per launch after preparation and before the game starts: every
// listed pack that the game cannot load as an archive (7z), or whose folder form the server asks for through
// `ignored`, is unpacked into a folder beside its archive (skipped when an extraction marker shows the same
// archive was unpacked before), and the packs are switched on in options.txt by the initial activation. The
// sync downloads nothing and never fails: problems are logged as warnings or passed over.
//
// Unpacking keeps the server pack's limits (at most 100000 entries, 4 GiB of declared sizes, each entry exactly its
// declared size): a pack past them is not unpacked ("Trop de fichiers dans le pack.", "Pack decompresse trop
// volumineux.", "Pack trop volumineux.", "Taille extraite du pack invalide." in the extraction warning), and its
// marker is not written.
//
// Extraction markers live in <game data folder>/cache/resource-packs, named "<instance key>-<stem>.hash" and
// holding "<extension>:<MD5 of the archive>"; the instance key (16 hex digits of the SHA-1 of the
// resourcepacks path) keeps instances apart.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/upkeep/instance_config.hpp"

namespace app::upkeep {

// Receives a percentage (0 to 100) and a message ("Extraction de <name>...").
using PackProgress = std::function<void(std::int64_t percent, const std::string& message)>;

// The lower-cased extension of the name's last component ("" when none; never for a leading dot or "..").
std::string pack_extension(std::string_view name);
// The last component without its extension; the whole name when there is no last component.
std::string pack_stem(std::string_view name);

// See the file comment. `instance_dir` holds resourcepacks and options.txt; `data_dir` is the game data folder.
// A name that is not a safe relative path inside resourcepacks, or whose stem is empty, "." or "..", is skipped
// with the warning "[VEXL] pack ignore (nom non sur) : <name>" before anything is read, removed or activated.
void sync_server_resource_packs(const std::filesystem::path& instance_dir, const std::vector<ResourcePackEntry>& packs,
                                const std::vector<std::string>& ignored, const std::filesystem::path& data_dir,
                                const PackProgress& progress);

}  // namespace app::upkeep
