/*
 * Chooses the folder an instance is played from and ties it to the instance's identifier through a
 * small JSON marker. Resolving comes first and only reads: it scans the existing folders for the
 * identifier and falls back to the configured name. Binding then creates the folder and publishes
 * the marker, and it checks ownership again because another binder may have acted in between. Both
 * rely on the same marker reader, which tells a missing marker (no identifier) from an unreadable
 * or malformed one (an error).
 */
#include "src/game/instance_folder.hpp"

#include <system_error>

#include <spdlog/spdlog.h>

#include "core/text/utf8.hpp"
#include "mc-launcher/minecraft/validation.hpp"
#include "platform/files/files.hpp"
#include "platform/files/publish.hpp"

namespace app::game {
namespace {

namespace fs = std::filesystem;
using core::json::Json;

using Kind = InstanceFolderError::Kind;

std::string display(const fs::path& path) { return path.string(); }

std::unexpected<InstanceFolderError> fail(Kind kind, std::string message) {
  return std::unexpected(InstanceFolderError{kind, std::move(message)});
}

// Needs a status from symlink_status: a status that follows links would report a link to a folder
// as a plain folder.
bool is_link_or_not_folder(const fs::file_status& status) {
  return fs::is_symlink(status) || !fs::is_directory(status);
}

}  // namespace

bool is_valid_instance_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Works on the bytes for the ASCII rules, then on code points for control characters. "Pack 1"
// passes; "Pack 1." and "a:b" are refused.
bool is_valid_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  if (name.find_first_of("/\\:*?\"<>|") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t at = i;
    const auto c = core::text::next_code_point(name, i);
    if (!c) {
      // A byte that does not decode is stepped over alone, so the loop always advances and the
      // characters after it are still checked. Invalid UTF-8 by itself does not refuse a name.
      i = at + 1;
      continue;
    }
    if (core::text::is_control(*c)) return false;
  }
  return true;
}

// The identifier is inserted without JSON escaping. That holds only for one that passed
// is_valid_instance_id, whose characters never need escaping.
std::string instance_marker_bytes(std::string_view id) {
  std::string out = R"({"instanceId":")";
  out += id;
  out += "\"}\n";
  return out;
}

InstanceId instance_id_from_config(const Json& config) {
  const Json* id = core::json::member(config, "id");
  if (id == nullptr || id->is_null()) return std::optional<std::string>{};
  if (id->is_string() && is_valid_instance_id(id->get_ref<const std::string&>())) {
    return std::optional<std::string>(id->get<std::string>());
  }
  return fail(Kind::InvalidId, "Identifiant d'instance invalide");
}

std::expected<std::optional<std::string>, InstanceFolderError> read_instance_marker(const fs::path& folder) {
  const fs::path marker = folder / std::string(kInstanceMarkerName);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(marker, ec);
  // Tested before ec because a missing file also sets ec; in the other order, an unbound folder
  // would be reported as a system error.
  if (status.type() == fs::file_type::not_found) return std::optional<std::string>{};
  if (ec) return fail(Kind::System, "Marqueur d'instance illisible (" + display(marker) + "): " + ec.message());
  if (!fs::is_regular_file(status)) {
    return fail(Kind::BadMarker, "Marqueur d'instance invalide (" + display(marker) + ")");
  }
  const auto size = fs::file_size(marker, ec);
  if (ec) return fail(Kind::System, "Marqueur d'instance illisible (" + display(marker) + "): " + ec.message());
  if (size > kMaxMarkerBytes) return fail(Kind::BadMarker, "Marqueur d'instance invalide (" + display(marker) + ")");
  // The read has the same limit as the size test above, since the file may grow between the two;
  // either way an oversized marker is BadMarker, not System.
  auto bytes = platform::read_file(marker, kMaxMarkerBytes);
  if (!bytes) {
    if (bytes.error() == std::errc::file_too_large) {
      return fail(Kind::BadMarker, "Marqueur d'instance invalide (" + display(marker) + ")");
    }
    return fail(Kind::System, "Marqueur d'instance illisible (" + display(marker) + "): " + bytes.error().message());
  }
  auto value = core::json::parse(*bytes);
  if (!value) {
    return fail(Kind::BadMarker, "Marqueur d'instance invalide (" + display(marker) + "): " + value.error().message);
  }
  const std::string* text = core::json::string_member(*value, "instanceId");
  if (text == nullptr) return fail(Kind::BadMarker, "Identifiant absent du marqueur (" + display(marker) + ")");
  if (!is_valid_instance_id(*text)) {
    return fail(Kind::BadMarker, "Identifiant invalide dans le marqueur (" + display(marker) + ")");
  }
  return std::optional<std::string>(*text);
}

std::expected<void, InstanceFolderError> bind_instance_folder(const fs::path& folder, std::string_view id) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Kind::System, "Dossier d'instance indisponible (" + display(folder) + "): " + ec.message());
  // create_directories accepts an existing link to a folder, so the path itself is looked at again
  // without following links.
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (ec) return fail(Kind::System, "Dossier d'instance illisible (" + display(folder) + "): " + ec.message());
  if (is_link_or_not_folder(status)) {
    return fail(Kind::NotAFolder, "Dossier d'instance invalide (" + display(folder) + ")");
  }

  auto existing = read_instance_marker(folder);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    // Binding again with the same identifier succeeds without writing, so repeated launches leave
    // the marker as it is.
    if (**existing == id) return {};
    return fail(Kind::Taken, "Dossier d'instance déjà lié à un autre ID (" + display(folder) + ")");
  }

  const fs::path marker = folder / std::string(kInstanceMarkerName);
  auto published = platform::publish_new_file(marker, instance_marker_bytes(id));
  if (published) return {};
  if (published.error() != std::errc::file_exists) {
    return fail(Kind::System, "Impossible d'enregistrer l'ID d'instance: " + published.error().message());
  }
  // Someone else bound the folder meanwhile: their marker decides.
  auto again = read_instance_marker(folder);
  if (!again) return std::unexpected(again.error());
  // Two binders with the same identifier both succeed, whichever published first. A different
  // identifier, or a marker that has gone again, is a conflict.
  if (*again && **again == id) return {};
  return fail(Kind::Taken, "Conflit de marqueur d'instance (" + display(marker) + ")");
}

std::expected<std::string, InstanceFolderError> resolve_instance_folder(const fs::path& data_dir,
                                                                        const std::optional<std::string>& configured,
                                                                        const InstanceId& id) {
  if (!configured) return fail(Kind::InvalidName, std::string(kInvalidFolderName));
  const std::string& name = *configured;
  // The launch refuses such a name later; refused here, no folder is made or bound for it.
  if (auto refused = mcl::validate_instance_name(name); !refused) {
    return fail(Kind::InvalidName, refused.error().text());
  }
  if (!is_valid_folder_name(name)) return fail(Kind::InvalidName, std::string(kInvalidFolderName));

  if (!id) return std::unexpected(id.error());
  // Without an identifier there is nothing to look up, so the configured name is used and the disk
  // is not read.
  if (!*id) return name;

  const fs::path instances = data_dir / "instances";
  std::error_code ec;
  fs::directory_iterator it(instances, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return name;
    return fail(Kind::System, "Dossiers d'instances illisibles: " + ec.message());
  }
  std::optional<std::string> bound;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(Kind::System, "Dossiers d'instances illisibles: " + ec.message());
    const fs::directory_entry& entry = *it;
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) return fail(Kind::System, "Dossiers d'instances illisibles: " + ec.message());
    if (is_link_or_not_folder(status)) continue;
    const std::string raw_name = entry.path().filename().string();
    const std::string entry_name = core::text::to_utf8_lossy(raw_name);
    auto marker = read_instance_marker(entry.path());
    if (!marker) {
      // A broken marker matters only in the folder that carries the configured name; elsewhere it
      // is logged, so one damaged folder does not block the other instances.
      if (raw_name == name) return std::unexpected(marker.error());
      spdlog::warn("[game] marqueur d'un autre dossier ignoré: {}", marker.error().message);
      continue;
    }
    if (!*marker || **marker != **id) continue;
    // The scan goes on after the first match precisely to find a second one; stopping early would
    // pick whichever folder the system lists first.
    if (bound) return fail(Kind::DuplicateId, "Plusieurs dossiers portent le même ID d'instance");
    bound = entry_name;
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // is caught here; otherwise a partial scan would pass for a complete one.
  if (ec) return fail(Kind::System, "Dossiers d'instances illisibles: " + ec.message());
  // The marker wins over the configured name. If the configuration says "Beta" with id "s1" and
  // folder "Alpha" is marked "s1", the result is "Alpha", so a renamed instance keeps its files.
  if (bound) {
    // A folder bound earlier under a name the launch would refuse cannot be played from.
    if (auto refused = mcl::validate_instance_name(*bound); !refused) {
      return fail(Kind::InvalidName, refused.error().text());
    }
    return *bound;
  }

  const fs::path target = instances / name;
  (void)fs::status(target, ec);
  // A missing folder ends here too: the name is free, and bind_instance_folder creates the folder
  // later.
  if (ec) return name;
  const fs::file_status own = fs::symlink_status(target, ec);
  if (ec) return fail(Kind::System, "Dossier d'instance illisible: " + ec.message());
  if (is_link_or_not_folder(own)) {
    return fail(Kind::NotAFolder, "Dossier d'instance invalide (" + display(target) + ")");
  }
  auto marker = read_instance_marker(target);
  if (!marker) return std::unexpected(marker.error());
  // An existing folder without a marker is accepted under its name, and binding then marks it; one
  // marked for another identifier is refused.
  if (!*marker || **marker == **id) return name;
  return fail(Kind::Taken, "Nom déjà utilisé par une autre instance (" + display(target) + ")");
}

}  // namespace app::game
