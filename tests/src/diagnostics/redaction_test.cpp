// Redaction: the five rules over texts, the environment they read, and the walk over JSON values.

#include "src/diagnostics/redaction.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

using app::perf::RedactionContext;
using core::json::Json;

app::perf::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

RedactionContext context_of(std::map<std::string, std::string> vars) {
  return app::perf::build_redaction_context(env_of(std::move(vars)));
}

TEST(Redaction, TheFiveRulesOverTexts) {
  const std::string k31(31, 'a');
  const std::string k32 = "A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6";
  const std::string digest = "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12";
  struct Case {
    std::map<std::string, std::string> env;
    std::string in, out;
  };
  const std::map<std::string, std::string> none;
  const std::map<std::string, std::string> bob = {{"HOME", "/home/bob"}, {"USER", "bob"}};
  const std::map<std::string, std::string> home_only = {{"HOME", "/home/bob"}};
  const std::map<std::string, std::string> windows = {{"USERPROFILE", "C:\\Users\\bob"}, {"USERNAME", "bob"}};
  const Case cases[] = {
      // 1. a scheme word, white space, a credential
      {none, "Authorization: Bearer abc.def-ghi~/+=", "Authorization: Bearer [REDACTED]"},
      {none, "bearer   tok", "bearer [REDACTED]"},          // the word keeps its case; blanks shrink to one
      {none, "Basic dXNlcjpwYXNz, done", "Basic [REDACTED], done"},
      {none, "Bearer: tok", "Bearer: tok"},                 // a colon, not white space
      {none, "xBearer tok", "xBearer tok"},                 // no word boundary before it
      {none, "Bearers tok", "Bearers tok"},                 // more letters after it
      {none, "the token expired", "the token [REDACTED]"},  // prose too
      {none, "Token eyJhbGci.eyJzdWIi.c2ln", "Token [REDACTED]"},  // a web token after a scheme: rule 1, dots too
      // 2. a JSON web token alone
      {none, "jwt=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc_-d", "jwt=[REDACTED]"},
      // 3. long opaque runs
      {none, "k=" + k31, "k=" + k31},
      {none, "k=" + k32, "k=[REDACTED]"},
      {none, "k=" + k32 + "==", "k=[REDACTED]"},
      {none, "k=" + k32 + "===", "k=[REDACTED]="},
      {none, "sha1 " + digest, "sha1 [REDACTED]"},
      {none, "b64 abc/" + k32 + "/xyz-" + k32 + "x", "b64 abc/[REDACTED]/xyz-[REDACTED]"},
      // 4. the home folder, case-sensitive, in both slash forms
      {bob, "/home/bob/.local/x", "~/.local/x"},
      {home_only, "/HOME/BOB/x", "/HOME/BOB/x"},
      {windows, "C:\\Users\\bob\\AppData", "~\\AppData"},
      {windows, "C:/Users/bob/AppData", "~/AppData"},
      {windows, "c:\\users\\bob\\AppData", "c:\\users\\[user]\\AppData"},
      // 5. the user's name as a whole word, any case; rule 4 first
      {bob, "bob ran; BOB ran", "[user] ran; [user] ran"},
      {bob, "bobby kabob bob_x", "bobby kabob bob_x"},
      {bob, "/home/bob/bob", "~/[user]"},
      {{{"USER", "andré"}}, "andré ran, ANDRÉ too", "[user] ran, [user] too"},
      {{{"USER", "andrée"}}, "andré ran", "andré ran"},
      {{{"USER", "al"}}, "al ran", "al ran"},         // names under three bytes never
      {{{"USER", "a.b+c"}}, "a.b+c ran axb+c", "[user] ran axb+c"},  // metacharacters match literally
      // markers are text for the later rules
      {{{"USER", "redacted"}}, "Bearer x", "Bearer [[user]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::perf::redact_text(context_of(c.env), c.in), c.out) << c.in;
  }
}

TEST(Redaction, TheEnvironmentGivesTheHomeFolderAndTheName) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> homes;
    bool user;
  };
  const std::string invalid = "/home/\xff";
  const Case cases[] = {
      {{{"USERPROFILE", "C:\\Users\\bob"}, {"HOME", "/home/x"}}, {"C:\\Users\\bob", "C:/Users/bob"}, false},
      {{{"HOME", "/home/bob"}}, {"/home/bob"}, false},
      {{{"USERPROFILE", ""}, {"HOME", "/home/bob"}}, {}, false},          // empty: no home, no fallback
      {{{"USERPROFILE", invalid}, {"HOME", "/home/bob"}}, {"/home/bob"}, false},  // not UTF-8: as if unset
      {{{"USERNAME", "bob"}, {"USER", "root"}}, {}, true},
      {{{"USERNAME", ""}, {"USER", "root"}}, {}, false},
      {{{"USER", "bob"}}, {}, true},
      {{{"USER", "bo"}}, {}, false},
  };
  for (const auto& c : cases) {
    const RedactionContext context = context_of(c.env);
    EXPECT_EQ(context.home_paths, c.homes);
    EXPECT_EQ(context.user_pattern.has_value(), c.user);
  }
  // The USERNAME one wins over USER.
  EXPECT_EQ(app::perf::redact_text(context_of({{"USERNAME", "bob"}, {"USER", "root"}}), "bob root"), "[user] root");
}

TEST(Redaction, BytesThatAreNotUtf8AreReplacedBeforeTheRules) {
  EXPECT_EQ(app::perf::redact_text(context_of({}), "a\xff Bearer tok"), "a\xEF\xBF\xBD Bearer [REDACTED]");
}

// A value `levels` arrays below the top holding `leaf`.
Json nested(int levels, Json leaf) {
  for (int i = 0; i < levels; ++i) leaf = Json::array({std::move(leaf)});
  return leaf;
}

TEST(Redaction, JsonValuesAreWalkedToThirtyTwoLevelsAndDeeperValuesAreReplaced) {
  const RedactionContext context = context_of({{"HOME", "/home/bob"}, {"USER", "bob"}});
  Json value = {{"/home/bob/key", "/home/bob/x"},
                {"list", {"Bearer tok", 5, true, nullptr}},
                {"deep32", nested(31, "bob")},
                {"deep33", nested(32, "bob")},
                {"deep33number", nested(32, 7)}};
  app::perf::redact_json_value(context, value);
  EXPECT_EQ(value["/home/bob/key"], "~/x");  // keys stay as they are
  EXPECT_EQ(value["list"], Json({"Bearer [REDACTED]", 5, true, nullptr}));
  EXPECT_EQ(value["deep32"], nested(31, "[user]"));  // a string 32 levels down: cleaned
  EXPECT_EQ(value["deep33"], nested(31, Json::array({"[REDACTED]"})));  // 33 levels down: replaced whole
  EXPECT_EQ(value["deep33number"], nested(31, Json::array({"[REDACTED]"})));
}

TEST(Redaction, FileStepsAreOneOfFiveWordsOneWhiteSpaceAndMore) {
  for (const char* name : {"download /lib/x.jar", "hash x", "extract\tx", "copy x", "verify /lib/y.jar",
                           "download\u00A0x"}) {
    EXPECT_TRUE(app::perf::is_file_step_name(name)) << name;
  }
  for (const char* name : {"downloading /lib/x.jar", "Download x", "download", "download  x", "download ",
                           "a download x", "spawn"}) {
    EXPECT_FALSE(app::perf::is_file_step_name(name)) << name;
  }
}

}  // namespace
