// The registry file format and the scope shared by the pack-file operations.
#include <utility>

#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "mc-launcher/minecraft/maven.hpp"
#include "mc-launcher/packfiles/packfiles.hpp"

namespace mcl {
namespace {

// Returns a reference to a function-local static, so the accessors below can hand out a reference
// that stays valid when the policy has no set.
const std::set<std::string>& empty_set() {
  static const std::set<std::string> empty;
  return empty;
}

// "version": an unsigned number that fits 32 bits. Only 1 is usable.
bool read_version(const core::json::Json& value, std::uint32_t& out) {
  // A negative number, a fraction or a text fails here, before any conversion.
  if (!value.is_number_unsigned()) return false;
  const auto number = value.get<std::uint64_t>();
  // The range is checked before narrowing: 4294967297 would otherwise wrap to 1 and pass as the
  // supported version.
  if (number > UINT32_MAX) return false;
  out = static_cast<std::uint32_t>(number);
  return true;
}

// "files": an object whose values are all texts.
bool read_files(const core::json::Json& value, std::map<std::string, std::string>& out) {
  if (!value.is_object()) return false;
  for (const auto& [key, sha1] : value.items()) {
    // One non-text value refuses the whole document. `out` may already hold earlier entries by
    // then, so the caller has to discard it, as parse_managed_state does.
    if (!sha1.is_string()) return false;
    out.emplace(key, sha1.get<std::string>());
  }
  return true;
}

}  // namespace

const std::set<std::string>& PackScope::pack_paths() const {
  // Both branches are lvalues of the same type, so no set is copied. The reference points into
  // this scope's policy and must not outlive it.
  return policy.pack_paths ? *policy.pack_paths : empty_set();
}

const std::set<std::string>& PackScope::mixed_paths() const {
  return policy.mixed_paths ? *policy.mixed_paths : empty_set();
}

PackScope new_pack_scope(std::string_view data_dir, std::optional<std::string> instance_id, PathPolicy policy) {
  PackScope scope;
  // Separators are converted first, so a trailing '\' has become '/' by the time the loop strips
  // it: "C:\data\" ends as "C:/data".
  scope.root = to_forward_slashes(data_dir);
  while (!scope.root.empty() && scope.root.back() == '/') scope.root.pop_back();
  scope.game_dir = scope.root;
  // The id has to be read here, before the next line moves it away. With root "/data" and id "a",
  // the result is "/data/instances/a".
  if (instance_id) scope.game_dir += "/instances/" + *instance_id;
  scope.instance_id = std::move(instance_id);
  scope.policy = std::move(policy);
  return scope;
}

std::string managed_state_path(std::string_view game_dir) {
  std::string path(game_dir);
  path += '/';
  path += kManagedStateFileName;
  return path;
}

std::optional<ManagedState> parse_managed_state(std::string_view text) {
  core::json::ParseOptions options;
  options.reject_duplicate_keys = true;
  auto doc = core::json::parse(text, options);
  if (!doc) return std::nullopt;

  ManagedState state;
  if (doc->is_object()) {
    const auto version = doc->find("version");
    if (version == doc->end() || !read_version(*version, state.version)) return std::nullopt;
    // A missing "files" leaves the map empty and is accepted; one of the wrong shape refuses the
    // document.
    if (const auto files = doc->find("files"); files != doc->end() && !read_files(*files, state.files)) {
      return std::nullopt;
    }
  } else if (doc->is_array()) {
    // Bounding the size first makes the accesses to elements 0 and 1 below valid.
    if (doc->empty() || doc->size() > 2) return std::nullopt;
    if (!read_version((*doc)[0], state.version)) return std::nullopt;
    if (doc->size() == 2 && !read_files((*doc)[1], state.files)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Checked once for both shapes, after the files have been read.
  if (state.version != kManagedStateVersion) return std::nullopt;
  return state;
}

std::string serialize_managed_state(const ManagedState& state) {
  core::json::OrderedJson files = core::json::OrderedJson::object();
  // OrderedJson keeps insertion order, so the map's sorting carries over to the text and equal
  // states serialize identically.
  for (const auto& [path, sha1] : state.files) files[path] = sha1;  // std::map: ascending byte order
  core::json::OrderedJson doc = core::json::OrderedJson::object();
  doc["version"] = state.version;
  doc["files"] = std::move(files);
  return core::json::dump_ordered(doc, 2);
}

std::optional<ManagedState> load_managed_state(std::string_view game_dir) {
  const std::filesystem::path path(managed_state_path(game_dir));
  auto text = core::fs::read_file(path);
  if (!text) {
    // A missing registry is a normal first run. Other read errors give nullopt, which
    // reconcile_managed_files reports as unreadable and answers by rewriting the file.
    if (text.error() == std::errc::no_such_file_or_directory) return ManagedState{};
    return std::nullopt;
  }
  return parse_managed_state(*text);
}

std::expected<void, std::error_code> save_managed_state(const ManagedState& state, std::string_view game_dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(game_dir), ec);
  // Success is judged by `ec`, since create_directories also returns false when the folder already
  // exists.
  if (ec) return std::unexpected(ec);
  const std::string path = managed_state_path(game_dir);
  auto saved = core::fs::atomic_replace(path, serialize_managed_state(state), std::filesystem::path(path + ".tmp"));
  if (!saved) return std::unexpected(saved.error().code);
  return {};
}

std::map<std::string, std::string> collect_entries_under_dir(const std::vector<BundleFile>& entries,
                                                             std::string_view folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : entries) {
    if (entry.label == "CFILE" || !entry.sha1) continue;
    const std::string path = to_forward_slashes(entry.path);
    if (!path_is_within(path, folder)) continue;
    // The +1 skips the '/' after the folder: below "/data/instances/a",
    // "/data/instances/a/mods/x.jar" becomes "mods/x.jar". The size test keeps substr in range
    // when the path is the folder itself.
    std::string relative = path.size() == folder.size() ? std::string() : path.substr(folder.size() + 1);
    out.insert_or_assign(std::move(relative), *entry.sha1);
  }
  return out;
}

}  // namespace mcl
