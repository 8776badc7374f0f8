/*
 * Turns capability data into two tables, allowed and denied, and answers page calls from them.
 * Resolving expands each capability's permission references through the catalogue, turns the
 * commands into keys, and appends the capability's entries under each key. A check then looks up
 * the call's key and tests the entries against the caller's page and labels. Denials are tested
 * before anything can admit a call. Resolving stops at the first error and returns no partial
 * table.
 */
#include "src/context/access.hpp"

#include <algorithm>
#include <set>

namespace app::context {

namespace {

using core::json::OrderedJson;

constexpr std::string_view kCorePrefix = "core:";
constexpr std::string_view kPluginPrefix = "plugin:";

// Fills "{name}" placeholders; fails on an unknown name or an unclosed brace.
std::expected<std::string, std::string> fill(std::string_view text, const CapabilitySettings& settings) {
  // Copies ordinary characters and jumps over each placeholder in one step. For
  // "{frontend_origin}/x" the brace closes at index 16, the name is the 15 characters from index
  // 1, and copying resumes at 17 with "/x". Inserted origins are not scanned again, so a brace
  // inside one stays as it is, and so does a "}" outside a placeholder.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '{') {
      out.push_back(text[i++]);
      continue;
    }
    const auto close = text.find('}', i);
    if (close == std::string_view::npos) return std::unexpected("unclosed placeholder in \"" + std::string(text) + "\"");
    const auto name = text.substr(i + 1, close - i - 1);
    if (name == "frontend_origin") {
      out += settings.frontend_origin;
    } else if (name == "frontend_origin_2") {
      out += settings.frontend_origin_2;
    } else {
      return std::unexpected("unknown placeholder {" + std::string(name) + "}");
    }
    i = close + 1;
  }
  return out;
}

// A missing member is an error only when `required` is set; otherwise it reads as an empty list. A
// member of the wrong type fails either way, and an empty list that is present passes even when
// required.
std::expected<std::vector<std::string>, std::string> text_list(const OrderedJson& object, const char* member,
                                                               const std::string& where, bool required) {
  const auto it = object.find(member);
  if (it == object.end()) {
    if (required) return std::unexpected(where + " has no \"" + member + "\"");
    return std::vector<std::string>{};
  }
  if (!it->is_array()) return std::unexpected(where + " \"" + member + "\" is not a list");
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::unexpected(where + " \"" + member + "\" holds something other than a text");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::vector<GlobPattern>, std::string> globs(const std::vector<std::string>& texts, const std::string& where) {
  std::vector<GlobPattern> out;
  for (const auto& text : texts) {
    auto pattern = GlobPattern::compile(text);
    if (!pattern) return std::unexpected(where + ": " + pattern.error().message);
    out.push_back(std::move(*pattern));
  }
  return out;
}

// The entries one capability gives each of its keys: the local pages first, then each remote origin.
std::expected<std::vector<AccessEntry>, std::string> capability_entries(const OrderedJson& capability,
                                                                        const std::string& where,
                                                                        const CapabilitySettings& settings) {
  // Checked before anything is read, so that a misspelled member fails the build instead of being
  // skipped and silently changing what the capability grants.
  for (const auto& [member, value] : capability.items()) {
    static const std::set<std::string, std::less<>> known = {"identifier", "windows", "webviews",
                                                            "local",      "remote",  "permissions"};
    if (!known.contains(member)) return std::unexpected(where + " has an unknown member \"" + member + "\"");
  }
  auto window_texts = text_list(capability, "windows", where, false);
  auto webview_texts = text_list(capability, "webviews", where, false);
  auto remote_texts = text_list(capability, "remote", where, false);
  if (!window_texts) return std::unexpected(window_texts.error());
  if (!webview_texts) return std::unexpected(webview_texts.error());
  if (!remote_texts) return std::unexpected(remote_texts.error());
  // One of the two lists is enough, because fits() accepts a match in either. With both empty, no
  // caller could ever match the entries.
  if (window_texts->empty() && webview_texts->empty()) return std::unexpected(where + " names no window");
  auto windows = globs(*window_texts, where);
  if (!windows) return std::unexpected(windows.error());
  auto webviews = globs(*webview_texts, where);
  if (!webviews) return std::unexpected(webviews.error());

  // Stays false when the member is absent, so a capability has to ask for local pages explicitly.
  bool local = false;
  if (const auto it = capability.find("local"); it != capability.end()) {
    if (!it->is_boolean()) return std::unexpected(where + " \"local\" is not true or false");
    local = it->get<bool>();
  }
  std::vector<AccessEntry> entries;
  if (local) entries.push_back(AccessEntry{std::nullopt, *windows, *webviews, std::nullopt});
  for (const auto& text : *remote_texts) {
    auto filled = fill(text, settings);
    if (!filled) return std::unexpected(where + ": " + filled.error());
    auto pattern = UrlPattern::compile(*filled);
    if (!pattern) return std::unexpected(where + ": " + pattern.error().message);
    // The window patterns are copied into each entry, since all entries of the capability share
    // the same labels. A capability with "local" true and two remote origins gives three entries.
    entries.push_back(AccessEntry{std::move(*pattern), *windows, *webviews, std::nullopt});
  }
  if (entries.empty()) return std::unexpected(where + " admits neither local nor remote pages");
  return entries;
}

// The page's origin is tested first: a local caller never fits a remote entry, even if the pattern
// would accept its address, and a remote caller never fits a local one. After that, one matching
// pattern is enough, either a webview pattern on the webview label or a window pattern on the
// window label.
bool fits(const AccessEntry& entry, std::string_view window, std::string_view webview, const Caller& caller) {
  if (entry.remote ? (caller.local || !entry.remote->matches(caller.url)) : !caller.local) return false;
  const auto matches = [](std::string_view label) {
    return [label](const GlobPattern& p) { return p.matches(label); };
  };
  return std::any_of(entry.webviews.begin(), entry.webviews.end(), matches(webview)) ||
         std::any_of(entry.windows.begin(), entry.windows.end(), matches(window));
}

}  // namespace

// Only application commands keep their bare name. Because "core:" is dropped, the entries "core:x"
// and "x" give the same key for a command "run": "plugin:x|run".
std::string command_key(std::string_view entry, std::string_view command) {
  if (entry == kApplicationEntry) return std::string(command);
  if (entry.starts_with(kCorePrefix)) entry.remove_prefix(kCorePrefix.size());
  return std::string(kPluginPrefix) + std::string(entry) + "|" + std::string(command);
}

// Tables are filled in the order of the capabilities, so a key granted by two of them lists the
// first one's entries before the second's. The result holds its own key strings and no pointers to
// the catalogue's permissions, which lets the caller move the catalogue afterwards.
std::expected<AccessRules, std::string> resolve_capabilities(std::string_view data, const PermissionCatalogue& catalogue,
                                                             const CapabilitySettings& settings) {
  auto parsed = core::json::parse_ordered(data, {.reject_duplicate_keys = true});
  if (!parsed) return std::unexpected("capabilities: " + parsed.error().message);
  if (!parsed->is_array()) return std::unexpected(std::string("capabilities: not a list"));
  AccessRules rules;
  std::size_t index = 0;
  for (const auto& capability : *parsed) {
    // Names the capability in error texts by its position, counted from zero, until an identifier
    // replaces it.
    std::string where = "capability " + std::to_string(index++);
    if (!capability.is_object()) return std::unexpected("capabilities: " + where + " is not an object");
    if (const auto id = capability.find("identifier"); id != capability.end() && id->is_string()) {
      where = "capability \"" + id->get<std::string>() + "\"";
    }
    auto entries = capability_entries(capability, where, settings);
    if (!entries) return std::unexpected("capabilities: " + entries.error());
    auto references = text_list(capability, "permissions", where, true);
    if (!references) return std::unexpected("capabilities: " + references.error());

    // The keys this capability allows and denies, each once, in the order the permissions give them.
    std::vector<std::string> allowed, denied;
    for (const auto& reference : *references) {
      auto permissions = expand(catalogue, reference);
      if (!permissions) return std::unexpected("capabilities: " + where + ": " + permissions.error().message);
      for (const auto& [entry, permission] : *permissions) {
        for (const auto& c : permission->allowed_commands) allowed.push_back(command_key(entry, c));
        for (const auto& c : permission->denied_commands) denied.push_back(command_key(entry, c));
      }
    }
    for (auto* keys : {&allowed, &denied}) {
      // Each key gets this capability's entries once, however many permissions name it: allowed
      // keys a, b, a append the entries to a and to b one time each. The set starts afresh for
      // each table, so a key may be both allowed and denied. Its views point into the key vectors,
      // which must not change during the loop.
      std::set<std::string_view> seen;
      for (const auto& key : *keys) {
        if (!seen.insert(key).second) continue;
        // operator[] creates the list the first time a key appears; later capabilities extend it.
        auto& list = (keys == &allowed ? rules.allowed : rules.denied)[std::string(key)];
        list.insert(list.end(), entries->begin(), entries->end());
      }
    }
  }
  return rules;
}

AccessAuthority::AccessAuthority(PermissionCatalogue catalogue, AccessRules rules)
    : catalogue_(std::move(catalogue)), rules_(std::move(rules)) {}

// The order of the three steps matters: a fitting denial wins, then the exemption for local
// application commands, then the allowed table. The returned pointers refer to entries inside
// rules_, so they must not outlive this authority.
std::optional<std::vector<const AccessEntry*>> AccessAuthority::check_command_access(std::string_view key,
                                                                                     std::string_view window,
                                                                                     std::string_view webview,
                                                                                     const Caller& caller) const {
  if (const auto denied = rules_.denied.find(key); denied != rules_.denied.end()) {
    for (const auto& entry : denied->second) {
      if (fits(entry, window, webview, caller)) return std::nullopt;
    }
  }
  if (!rules_.application_commands_checked && caller.local && !key.starts_with(kPluginPrefix)) {
    // Admits the call with no entries to show for it, so callers must distinguish an empty list
    // from nullopt. Keys that begin with "plugin:" do not get here and still need an entry.
    return std::vector<const AccessEntry*>{};
  }
  const auto allowed = rules_.allowed.find(key);
  if (allowed == rules_.allowed.end()) return std::nullopt;
  std::vector<const AccessEntry*> matching;
  for (const auto& entry : allowed->second) {
    if (fits(entry, window, webview, caller)) matching.push_back(&entry);
  }
  // An empty list would read as admitted, as in the exemption above, so no match has to become
  // nullopt.
  if (matching.empty()) return std::nullopt;
  return matching;
}

}  // namespace app::context
