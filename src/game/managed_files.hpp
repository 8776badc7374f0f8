#pragma once
// The server's declaration of the instance files its pack owns (the member "managed_files" of the instance
// configuration): a schema number and a list of relative paths, each with a policy ("pack" or "mixed").
//
//     auto declared = app::game::parse_managed_files(find(instance_config, "managed_files"));
//     if (!declared) spdlog::warn("[Pack] Declaration des fichiers geres ignoree ({})", declared.error());
//
// The declaration stands or falls whole: the first bad entry refuses all of them with one reason text. A path
// must be relative, '/'-separated, normalised (no empty, "." or ".." component), free of the characters
// * : ? [ \ ] and of control characters, 1 to 512 bytes long, outside the player's own paths and outside the
// launcher's own files. At most 4096 entries are read.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "mc-launcher/types/launch_options.hpp"

namespace app::game {

inline constexpr std::size_t kMaxManagedEntries = 4096;
inline constexpr std::size_t kMaxManagedPathBytes = 512;

// The launcher's own files in an instance folder, which a declaration may not claim.
inline constexpr std::string_view kReservedLauncherNames[] = {".corv-managed-files.json", ".corv-managed-state.json",
                                                               ".corv-managed-backup", ".kitvault-verify-cache.json"};

// The reason word of the first path rule `path` breaks ("longueur", "caractere interdit", "forme non normalisee",
// "composant invalide", "chemin personnel", "nom reserve au launcher"); nullopt when it passes them all.
std::optional<std::string_view> managed_path_refusal(std::string_view path);

// Absent (nullptr) or JSON null: no record. Otherwise the record, or the reason of the refusal.
std::expected<std::optional<mcl::ManagedFiles>, std::string> parse_managed_files(const core::json::Json* value);

}  // namespace app::game
