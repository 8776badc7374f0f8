#pragma once
// Instance folders and their markers. Every server instance lives in "<game data>/instances/<folder name>"; the
// folder is named after the instance's display name, and bound to the instance's identifier by the marker
// ".corvan-instance-id.json" ({"instanceId":"<id>"} and a line feed), so that a folder keeps belonging to its
// instance when the display name changes and two instances never share a folder.
//
//     auto name = app::game::resolve_instance_folder(data_dir, instance_config);       // or why not
//     auto id = app::game::instance_id_from_config(instance_config);
//     if (name && id && *id) app::game::bind_instance_folder(data_dir / "instances" / *name, **id);
//
// Plain blocking file-system functions without state. Every failure is an InstanceFolderError: its kind, and one
// French text (a path in it is the path as displayed, an operating-system or JSON error its own message). A marker is
// written whole or not at all: its bytes go to a temporary file beside it, flushed to disk, which is then linked in
// place of the marker (when a marker appeared meanwhile, the one already there decides). Links are never followed: a
// marker or an instance folder that is a symbolic link is refused.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace app::game {

inline constexpr std::string_view kInstanceMarkerName = ".corvan-instance-id.json";
inline constexpr std::size_t kMaxMarkerBytes = 4096;
inline constexpr std::string_view kInvalidFolderName = "Nom de dossier d'instance invalide";

// Why an instance folder could not be chosen or bound. `message` is the text the launch's refusal and the
// installed-check's reply show, as it stands.
struct InstanceFolderError {
  enum class Kind {
    InvalidName,  // the configured name breaks the launcher's instance-name rule or the folder-name rule
    InvalidId,    // the configuration's "id" is no valid identifier
    System,       // the file system refused: a folder or a marker that cannot be read, made or written
    BadMarker,    // a marker that is no regular file, too large, no JSON, or without a valid "instanceId"
    NotAFolder,   // the instance folder is a link or no folder
    Taken,        // the folder belongs to another identifier (or another binder's marker came first)
    DuplicateId,  // several folders are bound to the identifier
  };
  Kind kind = Kind::System;
  std::string message;

  bool operator==(const InstanceFolderError&) const = default;
};

// 1 to 128 bytes, each an ASCII letter, digit, '-' or '_'.
bool is_valid_instance_id(std::string_view text);

// The folder-name rule: not empty, not "." or "..", no trailing '.' or ' ', no control character (U+0000-U+001F,
// U+007F-U+009F) and none of / \ : * ? " < > |.
bool is_valid_folder_name(std::string_view name);

// An instance configuration's identifier: none, a valid identifier, or why it is not one.
using InstanceId = std::expected<std::optional<std::string>, InstanceFolderError>;

// The member "id": none when absent or null, the identifier when it is a valid one, else InvalidId
// "Identifiant d'instance invalide".
InstanceId instance_id_from_config(const core::json::Json& config);

// The identifier in the folder's marker; none when there is no marker.
std::expected<std::optional<std::string>, InstanceFolderError> read_instance_marker(
    const std::filesystem::path& folder);

// Creates the folder when missing and binds it to `id` (taken as valid) unless its marker already names it.
std::expected<void, InstanceFolderError> bind_instance_folder(const std::filesystem::path& folder, std::string_view id);

// The name of the instance's folder below "<data_dir>/instances": the folder whose marker names the
// configuration's identifier `id`, else the configured `name` when no other instance owns that folder. The name
// must pass the launcher's instance-name rule ("invalid instance name: <name>") and the folder-name rule
// ("Nom de dossier d'instance invalide"), both InvalidName, checked before the identifier and before anything is
// read. Nothing is created.
std::expected<std::string, InstanceFolderError> resolve_instance_folder(const std::filesystem::path& data_dir,
                                                                        const std::optional<std::string>& name,
                                                                        const InstanceId& id);

// The exact bytes of a marker for `id`.
std::string instance_marker_bytes(std::string_view id);

}  // namespace app::game
