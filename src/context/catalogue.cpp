/*
 * Parses the permission catalogue and expands references to it into single permissions. Each
 * command of an entry yields an allow and a deny permission, while sets are named lists of
 * references that may point to other sets and other entries. Building reads all entries first and
 * then expands each set once, so unknown names and cycles surface at build time. Expansion is a
 * depth-first walk that keeps the order in which the sets list their members.
 */
#include "src/context/catalogue.hpp"

#include <algorithm>
#include <set>

namespace app::context {

namespace {

using core::json::OrderedJson;

// Underscores become hyphens, so "start_dragging" with the prefix "allow-" gives
// "allow-start-dragging".
std::string identifier(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (const char c : command) id.push_back(c == '_' ? '-' : c);
  return id;
}

// Lower-case ASCII words joined by single underscores.
bool command_name(std::string_view name) {
  // Refusing an underscore at the front also keeps name[i - 1] below in range, since index 0 is
  // then never an underscore. "a__b" fails at index 2, where the previous character is an
  // underscore too; digits and capitals fail as well.
  if (name.empty() || name.front() == '_' || name.back() == '_') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_' ? name[i - 1] == '_' : !(c >= 'a' && c <= 'z')) return false;
  }
  return true;
}

std::expected<std::vector<std::string>, std::string> text_list(const OrderedJson& value, const std::string& where) {
  if (!value.is_array()) return std::unexpected(where + " is not a list");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(where + " holds something other than a text");
    out.push_back(item.get<std::string>());
  }
  return out;
}

PermissionSetEntry make_set(std::string identifier, std::vector<std::string> members) {
  return PermissionSetEntry{std::move(identifier), std::string(), std::move(members)};
}

// The members may come in any order, because the permissions are derived from the command list
// only after the loop has read them all.
std::expected<PluginPermissions, std::string> read_entry(const std::string& key, const OrderedJson& value) {
  const std::string where = "entry \"" + key + "\"";
  if (!value.is_object()) return std::unexpected(where + " is not an object");
  PluginPermissions entry;
  for (const auto& [field, member] : value.items()) {
    if (field == "commands") {
      auto commands = text_list(member, where + " commands");
      if (!commands) return std::unexpected(commands.error());
      entry.commands = std::move(*commands);
    } else if (field == "default") {
      auto members = text_list(member, where + " default set");
      if (!members) return std::unexpected(members.error());
      entry.default_set = make_set(std::string(kDefaultSet), std::move(*members));
    } else if (field == "sets") {
      if (!member.is_object()) return std::unexpected(where + " sets are not an object");
      for (const auto& [id, list] : member.items()) {
        // expand_into tries the default set before the other sets, so a second one under this name
        // could never be reached.
        if (id == kDefaultSet) return std::unexpected(where + " names its default set among its other sets");
        auto members = text_list(list, where + " set \"" + id + "\"");
        if (!members) return std::unexpected(members.error());
        entry.sets.emplace(id, make_set(id, std::move(*members)));
      }
    } else {
      return std::unexpected(where + " has an unknown member \"" + field + "\"");
    }
  }
  // Holds views into entry.commands, which must not be changed while the loop runs.
  std::set<std::string_view> seen;
  for (const auto& command : entry.commands) {
    if (!command_name(command)) return std::unexpected(where + " has a malformed command name \"" + command + "\"");
    if (!seen.insert(command).second) return std::unexpected(where + " lists \"" + command + "\" twice");
    PermissionEntry allow;
    allow.identifier = allow_identifier(command);
    allow.allowed_commands = {command};
    PermissionEntry deny;
    deny.identifier = deny_identifier(command);
    deny.denied_commands = {command};
    // The map's pair initialises its key before its value, so the identifier is copied before the
    // entry that owns it is moved.
    entry.permissions.emplace(allow.identifier, std::move(allow));
    entry.permissions.emplace(deny.identifier, std::move(deny));
  }
  // Two names that differ only by "_" against "-" cannot both be written as identifiers.
  if (entry.permissions.size() != 2 * entry.commands.size()) {
    return std::unexpected(where + " has two commands with the same permission identifier");
  }
  // Sets are looked up before permissions, so a set with a permission's name would hide that
  // permission from every reference.
  for (const auto& [id, set] : entry.sets) {
    if (entry.permissions.contains(id)) {
      return std::unexpected(where + " has a set and a permission both named \"" + id + "\"");
    }
  }
  return entry;
}

// The entry key and identifier of a reference made within `context`.
std::pair<std::string_view, std::string_view> split_reference(std::string_view reference, std::string_view context) {
  // Splits at the last colon because an entry key may contain one itself: "core:window:allow-x"
  // gives "core:window" and "allow-x". Without a colon the whole text is the identifier and the
  // key comes from the context.
  const auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {context, reference};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

// Appends one permission, or walks a set and recurses into its members. `path` holds the sets
// currently open, from the outermost inwards, and `out` grows as permissions are reached. After an
// error both are left as they stand, so the caller must drop them.
std::expected<void, ReferenceError> expand_into(const PermissionCatalogue& catalogue, std::string_view reference,
                                                std::string_view context, std::vector<std::string>& path,
                                                std::vector<ResolvedPermission>& out) {
  using Kind = ReferenceError::Kind;
  const auto [key, id] = split_reference(reference, context);
  const std::string full = std::string(key) + ":" + std::string(id);
  const std::string quoted = "reference \"" + std::string(reference) + "\"";
  // Reached by a bare name without a context, or by a reference that starts with its only colon.
  if (key.empty()) return std::unexpected(ReferenceError{Kind::NoEntry, quoted + " names no entry"});
  const auto entry = catalogue.find(std::string(key));
  if (entry == catalogue.end()) {
    return std::unexpected(ReferenceError{Kind::UnknownEntry, quoted + " names an unknown entry"});
  }
  const PermissionSetEntry* set = nullptr;
  // In an entry without a default set this name falls through to the last branch: the other sets
  // may not use it, and permission names start with "allow-" or "deny-".
  if (id == kDefaultSet && entry->second.default_set) {
    set = &*entry->second.default_set;
  } else if (const auto s = entry->second.sets.find(std::string(id)); s != entry->second.sets.end()) {
    set = &s->second;
  } else if (const auto p = entry->second.permissions.find(std::string(id)); p != entry->second.permissions.end()) {
    // Stores a pointer into the catalogue, so results are valid only while the catalogue lives and
    // keeps this permission.
    out.push_back(ResolvedPermission{entry->first, &p->second});
    return {};
  } else {
    return std::unexpected(ReferenceError{Kind::UnknownName, quoted + " is unknown in entry \"" + entry->first + "\""});
  }
  // Compares with the open sets only, not with all sets seen so far. A set "a:x" that lists "x"
  // fails, because "a:x" is still open. If x lists y and z, and both list w, then w is expanded
  // twice without error and its permissions appear twice in the result.
  if (std::find(path.begin(), path.end(), full) != path.end()) {
    return std::unexpected(ReferenceError{Kind::Cycle, "set \"" + full + "\" contains itself"});
  }
  path.push_back(full);
  for (const auto& member : set->permissions) {
    // The context becomes the entry that owns the set, so a bare member name refers to that entry
    // and not to the one the walk came from.
    if (auto done = expand_into(catalogue, member, entry->first, path, out); !done) return done;
  }
  // Closes the set again, so that a sibling may refer to it without being taken for a cycle.
  path.pop_back();
  return {};
}

}  // namespace

std::string allow_identifier(std::string_view command) { return identifier("allow-", command); }
std::string deny_identifier(std::string_view command) { return identifier("deny-", command); }

std::expected<PermissionCatalogue, std::string> build_catalogue(std::string_view data) {
  auto parsed = core::json::parse_ordered(data, {.reject_duplicate_keys = true});
  if (!parsed) return std::unexpected("permission catalogue: " + parsed.error().message);
  if (!parsed->is_object()) return std::unexpected(std::string("permission catalogue: not an object"));
  PermissionCatalogue catalogue;
  for (const auto& [key, value] : parsed->items()) {
    if (key.empty()) return std::unexpected(std::string("permission catalogue: an entry without a key"));
    auto entry = read_entry(key, value);
    if (!entry) return std::unexpected("permission catalogue: " + entry.error());
    // Always inserts, because the parser has already rejected duplicate keys.
    catalogue.emplace(key, std::move(*entry));
  }
  // Every set resolves, now rather than on a page call.
  for (const auto& [key, entry] : catalogue) {
    // This second pass has to wait until all entries are stored, since a set may refer to an entry
    // that comes later in the data.
    std::vector<std::string> ids;
    if (entry.default_set) ids.emplace_back(kDefaultSet);
    for (const auto& [id, set] : entry.sets) ids.push_back(id);
    for (const auto& id : ids) {
      // Only success matters here; the expanded list is thrown away. The key is written into the
      // reference, so no context is needed.
      if (auto expanded = expand(catalogue, key + ":" + id); !expanded) {
        return std::unexpected("permission catalogue: set \"" + key + ":" + id + "\": " + expanded.error().message);
      }
    }
  }
  return catalogue;
}

// Returns all permissions or an error, never a partial list. Duplicates are kept, and
// resolve_capabilities removes them by key.
std::expected<std::vector<ResolvedPermission>, ReferenceError> expand(const PermissionCatalogue& catalogue,
                                                                      std::string_view reference,
                                                                      std::string_view context) {
  std::vector<ResolvedPermission> out;
  std::vector<std::string> path;
  if (auto done = expand_into(catalogue, reference, context, path, out); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace app::context
