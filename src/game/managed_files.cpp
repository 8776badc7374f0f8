/*
 * Turns the server's list of managed files into two sets of paths, one for each policy.
 * parse_managed_files checks the outer shape first, then takes each entry through
 * managed_path_refusal, the policy lookup and the duplicate test before inserting it. The sets are
 * built in a local record, so an error halfway leaves the caller with no partial result.
 */
#include "src/game/managed_files.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/text/utf8.hpp"
#include "mc-launcher/minecraft/path_policy.hpp"

namespace app::game {
namespace {

using core::json::Json;

// Equal to `name`, or below it.
bool is_within(std::string_view path, std::string_view name) {
  // The slash test keeps siblings apart: for the name "saves", the path "saves/a" is within it but
  // "saves2" is not. The size test comes first so that path[name.size()] is in range.
  return path == name || (path.size() > name.size() && path.starts_with(name) && path[name.size()] == '/');
}

// A value as found, for the reason texts: "absent", or its JSON kind. Never the value: the declaration comes from
// the server, and the reason reaches the log.
std::string_view render_found(const Json* value) {
  if (value == nullptr) return "absent";
  switch (value->type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "booleen";
    case Json::value_t::string: return "texte";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "entier";
    case Json::value_t::number_float: return "nombre";
    case Json::value_t::array: return "tableau";
    default: return "objet";
  }
}

}  // namespace

std::optional<std::string_view> managed_path_refusal(std::string_view path) {
  // The limit counts bytes, not characters, so accented names reach it sooner.
  if (path.empty() || path.size() > kMaxManagedPathBytes) return "longueur";
  if (path.find_first_of("*:?[\\]") != std::string_view::npos) return "caractere interdit";
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t at = i;
    const auto c = core::text::next_code_point(path, i);
    if (!c) {
      // Not UTF-8: the byte itself counts; a lone C1 byte is no character of its own.
      i = at + 1;
      continue;
    }
    if (core::text::is_control(*c)) return "caractere interdit";
  }
  if (path.front() == '/' || path.back() == '/') return "forme non normalisee";
  // std::min turns "no further slash" into the end of the path. For "a//b" the components are "a",
  // then an empty one from 2 to 2, which is refused; for "a/b" the start moves 0, 2, 4 and the
  // loop ends.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return "composant invalide";
    start = end + 1;
  }
  for (const std::string_view personal : mcl::PERSONAL_PATHS) {
    if (is_within(path, personal)) return "chemin personnel";
  }
  for (const std::string_view reserved : kReservedLauncherNames) {
    if (is_within(path, reserved)) return "nom reserve au launcher";
  }
  return std::nullopt;
}

std::expected<std::optional<mcl::ManagedFiles>, std::string> parse_managed_files(const Json* value) {
  // This is success without a record. An empty "files" array gives a record with two empty sets
  // instead, so the two cases stay distinct for the caller.
  if (value == nullptr || value->is_null()) return std::optional<mcl::ManagedFiles>{};
  const Json* schema = core::json::member(*value, "schema");
  const Json* files = core::json::member(*value, "files");
  // The JSON library may hold a whole number as signed or unsigned, so both forms are tested. The
  // number 1.0 and the text "1" do not count as schema 1.
  const bool schema_one = schema != nullptr &&
                          ((schema->is_number_integer() && schema->get<std::int64_t>() == 1) ||
                           (schema->is_number_unsigned() && schema->get<std::uint64_t>() == 1));
  if (!schema_one) return std::unexpected("schema non pris en charge : " + std::string(render_found(schema)));
  if (files == nullptr || !files->is_array()) return std::unexpected(std::string("champ `files` absent ou non tableau"));
  // Checked before the loop, so an oversized list costs no work per entry; 4096 entries pass and
  // 4097 are refused.
  if (files->size() > kMaxManagedEntries) {
    return std::unexpected(fmt::format("{} entrees (maximum {})", files->size(), kMaxManagedEntries));
  }
  // An entry is named by its position in "files": its path comes from the server.
  mcl::ManagedFiles out;
  for (std::size_t index = 0; index < files->size(); ++index) {
    const Json& entry = (*files)[index];
    const std::string* path = core::json::string_member(entry, "path");
    const Json* policy = core::json::member(entry, "policy");
    if (path == nullptr) return std::unexpected(std::string("entree sans `path`"));
    const std::string& text = *path;
    if (auto reason = managed_path_refusal(text)) {
      return std::unexpected(fmt::format("chemin refuse ({}) : entree {}", *reason, index));
    }
    // Stays null for a missing policy, a policy that is not a string and an unknown word, so one
    // test below covers all three. The comparison is case-sensitive.
    std::set<std::string>* set = nullptr;
    if (policy != nullptr && policy->is_string()) {
      if (*policy == "pack") set = &out.pack;
      if (*policy == "mixed") set = &out.mixed;
    }
    if (set == nullptr) {
      return std::unexpected(fmt::format("politique inconnue pour l'entree {} : {}", index, render_found(policy)));
    }
    // Both sets are searched, so a path cannot be listed under two policies. Only identical text
    // counts as a duplicate: "a" and "a/b" can stand side by side.
    if (out.pack.contains(text) || out.mixed.contains(text)) {
      return std::unexpected(fmt::format("entree en double : entree {}", index));
    }
    set->insert(text);
  }
  return std::optional<mcl::ManagedFiles>(std::move(out));
}

}  // namespace app::game
