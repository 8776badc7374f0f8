#pragma once
// The permission catalogue: for the application's own commands and for each module of the shell, the
// permissions and permission sets that a capability can grant.
//
// Every command `c` of an entry has two permissions, "allow-c" and "deny-c" (underscores written as hyphens),
// which allow or deny that one command. The catalogue is read from its data file (acl/catalogue.json, embedded
// at build time), which gives per entry its commands and the members of its sets in their stored order; the
// permissions are derived. A permission or set is named from outside its entry by the entry's key, a colon and
// the identifier ("core:menu:default"); keys may hold colons themselves, so a reference splits at its last
// colon. A bare identifier is looked up in the entry that names it.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"

namespace app::context {

inline constexpr std::string_view kApplicationEntry = "__app-acl__";
inline constexpr std::string_view kDefaultSet = "default";

struct PermissionEntry {
  std::optional<std::uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<core::json::Json>> allowed_scopes;
  std::optional<std::vector<core::json::Json>> denied_scopes;
  std::optional<std::vector<std::string>> platforms;  // none: every platform
};

struct PermissionSetEntry {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // member references, in stored order
};

struct PluginPermissions {
  std::optional<PermissionSetEntry> default_set;
  std::map<std::string, PermissionEntry> permissions;
  std::map<std::string, PermissionSetEntry> sets;  // other than the default set
  std::optional<core::json::Json> global_scope_schema;
  // The entry's commands, in the data's stored order.
  std::vector<std::string> commands;
};

// Plugin key to entry, in byte order of the keys.
using PermissionCatalogue = std::map<std::string, PluginPermissions>;

// "allow-" / "deny-" followed by the command with every underscore written as a hyphen.
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// Builds the catalogue from its data. Fails on text that is not the data's form, a command name that is not
// lower-case words joined by single underscores, a command listed twice in an entry, and a set member that does
// not resolve (every set is expanded once here, so an unknown reference or a set that contains itself fails the
// build rather than a page call).
std::expected<PermissionCatalogue, std::string> build_catalogue(std::string_view data);

// A permission reached by expanding a reference, with the key of the entry that holds it.
struct ResolvedPermission {
  std::string entry;
  const PermissionEntry* permission = nullptr;
};

// Why a reference does not expand; `message` names the reference or the set.
struct ReferenceError {
  enum class Kind {
    NoEntry,       // a reference without an entry, from outside any entry
    UnknownEntry,  // the entry is not in the catalogue
    UnknownName,   // the entry has no set or permission of that name ("default" where it has no default set)
    Cycle,         // a set that contains itself
  };
  Kind kind = Kind::UnknownName;
  std::string message;

  bool operator==(const ReferenceError&) const = default;
};

// Expands `reference`, named from within the entry `context` (empty: from outside any entry, where only full
// references resolve), into the permissions it stands for, in the stored order of the sets it goes through.
// `default` is the entry's default set; for an entry without one it is unknown like any other name, so a table
// that names it fails to build instead of granting nothing. Fails on an unknown entry, set or permission, and on
// a set that contains itself.
std::expected<std::vector<ResolvedPermission>, ReferenceError> expand(const PermissionCatalogue& catalogue,
                                                                      std::string_view reference,
                                                                      std::string_view context = {});

}  // namespace app::context
