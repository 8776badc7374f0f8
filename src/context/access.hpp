#pragma once
// The access rules of page calls and the authority that applies them.
//
// A capability (acl/capabilities.json, embedded at build time) grants permissions of the catalogue to windows,
// for the local pages and/or for pages of remote origins. Resolving the capabilities gives the access table:
// for each command key, the list of entries (context, window patterns) under which it may be called. Keys are
// the application's command names as the page invokes them ("game_launch") and, for the shell's modules,
// "plugin:" + the module (a core module without its "core:" prefix) + "|" + the command
// ("plugin:window|start_dragging").
//
// Every page call passes check_command_access before anything runs it: the key must be in the table with an
// entry whose context fits the caller (a local entry only a local page, a remote entry only a page whose
// address its URL pattern accepts) and whose window patterns match the calling window's label. The authority is
// built once, before any window exists, and only read afterwards.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/context/catalogue.hpp"
#include "src/context/patterns.hpp"

namespace app::context {

struct AccessEntry {
  // Local pages when absent; else pages whose address this pattern accepts.
  std::optional<UrlPattern> remote;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<std::uint64_t> scope;
};

using AccessTable = std::map<std::string, std::vector<AccessEntry>, std::less<>>;

struct AccessRules {
  AccessTable allowed;
  AccessTable denied;
  // Scope values are not used by any command of this program; the maps stay empty.
  std::map<std::uint64_t, core::json::Json> command_scopes;
  std::map<std::string, core::json::Json> global_scopes;
  // When set, the application's own commands are checked for local pages too.
  bool application_commands_checked = true;
};

// Who is calling: one of the application's own local pages, or a remote page with its address (its current
// URL, or its origin as the web engine reports it).
struct Caller {
  bool local = false;
  std::string_view url;
};

// The values that fill the capabilities' placeholders: "{frontend_origin}" and "{frontend_origin_2}", the two
// front-end origins (scheme "://" host [":" port]).
struct CapabilitySettings {
  std::string frontend_origin;
  std::string frontend_origin_2;
};

// The access table's key of a command of the catalogue entry `entry`.
std::string command_key(std::string_view entry, std::string_view command);

// Resolves the capabilities against the catalogue. Fails on text that is not the data's form, an unknown
// placeholder, a reference that does not resolve, and a window or URL pattern that does not compile.
std::expected<AccessRules, std::string> resolve_capabilities(std::string_view data, const PermissionCatalogue& catalogue,
                                                             const CapabilitySettings& settings);

class AccessAuthority {
 public:
  AccessAuthority(PermissionCatalogue catalogue, AccessRules rules);

  // The entries that admit this call, in their order; nullopt refuses it. A key in the denied table with an
  // entry that fits the caller is refused whatever the access table says.
  std::optional<std::vector<const AccessEntry*>> check_command_access(std::string_view key, std::string_view window,
                                                                      std::string_view webview,
                                                                      const Caller& caller) const;

  const PermissionCatalogue& catalogue() const { return catalogue_; }
  const AccessRules& rules() const { return rules_; }

 private:
  PermissionCatalogue catalogue_;
  AccessRules rules_;
};

}  // namespace app::context
