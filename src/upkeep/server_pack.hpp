#pragma once
// The server pack check run once per launch, just before the game starts: when the instance configuration
// declares the server's managed pack, the archive that preparation left in resourcepacks must match the
// declared SHA-1; the pack is then present as an unpacked folder (installed or reinstalled when missing or
// stale), switched on at the end of options.txt's list, and the archive and older pack folders are parked in
// the pack cache. Having nothing to do is a success; any failure is a PackError whose text is for the player.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "src/upkeep/nexo_cache.hpp"

namespace app::upkeep {

using core::json::Json;

inline constexpr std::string_view kDefaultPackName = "Pack du serveur";

// See the file comment. `pack` is the instance configuration's managed Nexo entry (find_managed_nexo_pack; none
// when it has none); `display_name` its "name" (kDefaultPackName when missing). Failures: Fingerprint "Empreinte du
// pack Nexo absente." or "Empreinte du pack Nexo invalide."; NotDownloaded "Pack Nexo absent ; relancez la
// verification des fichiers." or "Le pack Nexo a change ou son telechargement est incomplet ; relancez la
// verification."; NoFolder "Aucun nom de dossier disponible pour le pack Nexo." or "Dossier du pack Nexo
// incomplet ; une reparation est necessaire."; those of the installation, the activation and the parking; or
// System, the system's own text.
std::expected<void, PackError> verify_server_pack(const std::filesystem::path& instance_folder,
                                                  std::string_view instance_id,
                                                  const std::optional<ManagedNexoPack>& pack,
                                                  std::string_view display_name);

// `text` without the characters refused in a folder name ('<' '>' ':' '"' '/' '\\' '|' '?' '*' and the control
// characters U+0000-U+001F and U+007F-U+009F), cut to `limit` kept characters.
std::string sanitize_file_name(std::string_view text, std::size_t limit);

// The base name of the pack folder for a display name: sanitised to 80 characters, trimmed, trailing dots and
// spaces removed; kDefaultPackName when nothing is left; "<name> - Textures" for a reserved device name
// (CON, PRN, AUX, NUL, COM0-9, LPT0-9, compared on the part before the first dot, ASCII case ignored).
std::string pack_folder_name(std::string_view display_name);

// The first of "<base>", "<base> - Pack officiel", "<base> - Pack officiel 2" ... "<base> - Pack officiel 99"
// that is free in `resourcepacks` or already this instance's pack folder; nullopt when none is.
std::optional<std::string> free_pack_folder_name(const std::filesystem::path& resourcepacks, std::string_view base,
                                                 std::string_view instance_id);

}  // namespace app::upkeep
