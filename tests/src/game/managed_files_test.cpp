// The server's managed-files declaration: what passes, and the reason of each refusal.

#include <gtest/gtest.h>

#include "src/game/managed_files.hpp"

namespace app::game {
namespace {

using core::json::Json;
using Parsed = std::expected<std::optional<mcl::ManagedFiles>, std::string>;

// Feeds hand-built JSON declarations to parse_managed_files and checks its three outcomes: no
// declaration, two sets of paths, or a refusal with its exact text. The two small builders produce
// a well-formed declaration and entry, so a case departs from the accepted form only at the point
// it tests. Limits are tried on both sides, with the last accepted value and the first refused
// one.
Json declaration(Json files) { return Json{{"schema", 1}, {"files", std::move(files)}}; }
// The policy defaults to "pack", so cases about paths need not mention it.
Json entry(std::string path, std::string policy = "pack") { return Json{{"path", path}, {"policy", policy}}; }

TEST(ManagedFiles, AbsentOrNullIsNoDeclarationAndAnEmptyListTwoEmptySets) {
  // A null pointer stands for a field that is not there. It gives a successful result holding
  // nothing, which callers can tell from an error.
  EXPECT_EQ(parse_managed_files(nullptr), Parsed(std::nullopt));
  const Json null;
  EXPECT_EQ(parse_managed_files(&null), Parsed(std::nullopt));
  const Json empty = declaration(Json::array());
  // An empty list is still a declaration: the optional holds a value whose two sets are empty.
  EXPECT_EQ(parse_managed_files(&empty), Parsed(mcl::ManagedFiles{}));
}

TEST(ManagedFiles, PathsGoToTheSetOfTheirPolicyInByteOrder) {
  // Entries are given out of order and with the policies mixed, so the result shows both the split
  // and the sorting. "saves2/x" passes because the rule on personal folders compares whole
  // components, not prefixes.
  const Json value = declaration(Json::array(
      {entry("mods/b.jar"), entry("config/x.toml", "mixed"), entry("mods/a.jar"), entry("saves2/x", "mixed")}));
  auto parsed = parse_managed_files(&value);
  // Two layers to open: the outer one tells success from refusal, the inner one tells a
  // declaration from none.
  ASSERT_TRUE(parsed.has_value() && parsed->has_value());
  EXPECT_EQ((*parsed)->pack, (std::set<std::string>{"mods/a.jar", "mods/b.jar"}));
  EXPECT_EQ((*parsed)->mixed, (std::set<std::string>{"config/x.toml", "saves2/x"}));
}

struct Refusal {
  const char* what;
  Json value;
  // Matched in full. The texts give an entry's position or a value's kind and do not repeat the
  // refused path or policy.
  std::string reason;
};

TEST(ManagedFiles, EachRefusalNamesItsReason) {
  Json many = Json::array();
  // One entry over the limit of 4096. The paths all differ, so the count and not a duplicate is
  // the cause of the refusal.
  for (int i = 0; i < 4097; ++i) many.push_back(entry("mods/" + std::to_string(i) + ".jar"));
  // The prefix "mods/" takes 5 bytes, and 5 + 508 = 513, one more than the longest path accepted.
  const std::string long_path = "mods/" + std::string(508, 'e');  // 513 bytes
  // The accented letter takes two bytes in UTF-8: 5 + 253 + 2 = 260. It shows that letters outside
  // ASCII pass, while the C1 control character in the table is refused.
  const std::string accented = "mods/" + std::string(253, 'e') + "\xC3\xA9";  // 260 bytes, passes
  // Some values break several rules, and the expected text fixes which one speaks first.
  // "/mods/a.jar" also has an empty first component but is reported for its form, whereas "a//b"
  // is reported for its component. An array has no schema to find, so it reads as absent. A path
  // listed twice is refused even under two policies, since it may belong to one set only, and the
  // position given is that of the second entry.
  const Refusal cases[] = {
      {"schema as a string", Json{{"schema", "1"}, {"files", Json::array()}},
       "schema non pris en charge : texte"},
      {"no schema", Json{{"files", Json::array()}}, "schema non pris en charge : absent"},
      {"schema 1.0", Json{{"schema", 1.0}, {"files", Json::array()}}, "schema non pris en charge : nombre"},
      {"schema 2", Json{{"schema", 2}, {"files", Json::array()}}, "schema non pris en charge : entier"},
      {"not an object", Json::array(), "schema non pris en charge : absent"},
      {"files missing", Json{{"schema", 1}}, "champ `files` absent ou non tableau"},
      {"4097 entries", declaration(many), "4097 entrees (maximum 4096)"},
      {"entry without path", declaration(Json::array({Json{{"policy", "pack"}}})), "entree sans `path`"},
      {"entry not an object", declaration(Json::array({"mods/a.jar"})), "entree sans `path`"},
      {"empty path", declaration(Json::array({entry("")})), "chemin refuse (longueur) : entree 0"},
      {"513 bytes", declaration(Json::array({entry(long_path)})), "chemin refuse (longueur) : entree 0"},
      {"dot component", declaration(Json::array({entry("mods/./a.jar")})),
       "chemin refuse (composant invalide) : entree 0"},
      {"empty component", declaration(Json::array({entry("a//b")})), "chemin refuse (composant invalide) : entree 0"},
      {"parent component", declaration(Json::array({entry("mods/../x")})),
       "chemin refuse (composant invalide) : entree 0"},
      {"leading slash", declaration(Json::array({entry("/mods/a.jar")})),
       "chemin refuse (forme non normalisee) : entree 0"},
      {"trailing slash", declaration(Json::array({entry("mods/")})), "chemin refuse (forme non normalisee) : entree 0"},
      {"backslash", declaration(Json::array({entry("mods\\a.jar")})),
       "chemin refuse (caractere interdit) : entree 0"},
      {"colon", declaration(Json::array({entry("C:/x")})), "chemin refuse (caractere interdit) : entree 0"},
      {"C1 control", declaration(Json::array({entry("mods/a\xC2\x85.jar")})),
       "chemin refuse (caractere interdit) : entree 0"},
      {"personal folder", declaration(Json::array({entry("saves")})), "chemin refuse (chemin personnel) : entree 0"},
      {"below a personal folder", declaration(Json::array({entry("saves/world/level.dat")})),
       "chemin refuse (chemin personnel) : entree 0"},
      {"reserved backup", declaration(Json::array({entry(".corv-managed-backup/x")})),
       "chemin refuse (nom reserve au launcher) : entree 0"},
      {"policy in capitals", declaration(Json::array({entry("mods/a.jar", "PACK")})),
       "politique inconnue pour l'entree 0 : texte"},
      {"policy with quote", declaration(Json::array({entry("mods/a.jar", "p\"\\")})),
       "politique inconnue pour l'entree 0 : texte"},
      {"no policy", declaration(Json::array({Json{{"path", "mods/a.jar"}}})),
       "politique inconnue pour l'entree 0 : absent"},
      {"twice, same policy", declaration(Json::array({entry("mods/a.jar"), entry("mods/a.jar")})),
       "entree en double : entree 1"},
      {"twice, both policies", declaration(Json::array({entry("mods/a.jar"), entry("mods/a.jar", "mixed")})),
       "entree en double : entree 1"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_managed_files(&c.value);
    // Ends the test on an unexpected success, because error() may be read only when there is no
    // value.
    ASSERT_FALSE(parsed.has_value()) << c.what;
    EXPECT_EQ(parsed.error(), c.reason) << c.what;
  }
  // Near misses that pass.
  for (const std::string& ok : {std::string("savesX"), std::string("config/iris.properties.bak"),
                               std::string("mods/.corv-managed-backup"), "mods/" + std::string(507, 'e'), accented}) {
    // Each path stops just short of a rule: "savesX" only begins like a personal folder, the
    // reserved backup name is accepted below another folder, and 5 + 507 = 512 bytes is the
    // longest length allowed.
    const Json value = declaration(Json::array({entry(ok)}));
    EXPECT_TRUE(parse_managed_files(&value).has_value()) << ok;
  }
  Json exactly = Json::array();
  // Exactly 4096 entries, the largest list accepted.
  for (int i = 0; i < 4096; ++i) exactly.push_back(entry("mods/" + std::to_string(i) + ".jar"));
  const Json full = declaration(exactly);
  EXPECT_TRUE(parse_managed_files(&full).has_value());
}

}  // namespace
}  // namespace app::game
