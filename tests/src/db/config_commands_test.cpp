// Configuration values, the first-run mark and the store's application commands, through the dispatcher.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/src/db/db_fixture.hpp"

namespace {

using testsupport::envelope;
using ConfigCommands = testsupport::DbCommandsTest;

// Drives the config commands through the dispatcher and checks reply, stored entry and whether the
// file was written. The first-run mark is an ordinary config entry under "first_run", so the tests
// can change it through the general setter and see the effect in the first-run commands. The
// application commands are tested apart, as they answer even when no store is registered.
TEST_F(ConfigCommands, SetAnswersTheStoredValueAndKeepsWhatItIsNotGiven) {
  const std::string t0 = now_text();
  EXPECT_EQ(ok_with("db_set_config_value", R"({"key":"k","value":"v","description":"d"})"), envelope(R"("v")"));
  auto entry = on_disk().appConfig.at("k");
  // The fields are value, description, creation time and update time. A new entry has the same
  // time in both.
  EXPECT_EQ(entry, (app::store::ConfigEntry{"v", "d", t0, t0}));

  clock.advance(std::chrono::seconds(10));
  const std::string t1 = now_text();
  EXPECT_EQ(ok_with("db_set_config_value", R"({"key":"k","value":"w"})"), envelope(R"("w")"));
  // Ten seconds later only the value and the update time have moved. The description was not sent
  // and stays "d".
  EXPECT_EQ(on_disk().appConfig.at("k"), (app::store::ConfigEntry{"w", "d", t0, t1}));

  // None of these is a string, so the stored description is left alone. An empty string does count
  // and replaces it, as the call after the loop shows.
  for (const char* description : {"5", "null", R"({})"}) {
    SCOPED_TRACE(description);
    ok_with("db_set_config_value", std::string(R"({"key":"k","value":"w","description":)") + description + "}");
    EXPECT_EQ(on_disk().appConfig.at("k").description, "d");
  }
  ok_with("db_set_config_value", R"({"key":"k","value":"w","description":""})");
  EXPECT_EQ(on_disk().appConfig.at("k").description, "");

  ok_with("db_set_config_value", R"({"key":"fresh","value":"x","description":null})");
  // With no earlier description to keep, null leaves the field unset, which is not the same as an
  // empty text.
  EXPECT_EQ(on_disk().appConfig.at("fresh").description, std::nullopt);
  EXPECT_EQ(testsupport::read_text(store_path).find(R"("fresh":{"value":"x","createdAt")") != std::string::npos, true)
      << "an entry without description has no description member";
}

// A value that is missing or not a string is stored as empty text instead of being refused. A
// payload that is not an object, or a key that is not a string, ends up under the empty key.
TEST_F(ConfigCommands, MembersOfTheWrongKindBecomeTheEmptyText) {
  struct Case {
    std::string payload, key;
  };
  const std::vector<Case> cases = {
      {R"({"key":"b","value":true})", "b"}, {R"({"key":"n","value":3})", "n"},
      {R"({"key":"o","value":{"v":1}})", "o"}, {R"({"key":"m"})", "m"},
      {"null", ""}, {R"(["key","value"])", ""}, {R"("k")", ""}, {R"({"key":5,"value":7})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Puts a known text under the same key first, so the empty value seen afterwards must come
    // from this row and not from an earlier one.
    ok_with("db_set_config_value", R"({"key":")" + c.key + R"(","value":"before"})");
    const auto before = file_identity();
    EXPECT_EQ(ok_with("db_set_config_value", c.payload), envelope(R"("")"));
    EXPECT_NE(file_identity(), before);
    EXPECT_EQ(on_disk().appConfig.at(c.key).value, "");
  }
  // A payload of null is accepted above, but leaving the payload out is refused.
  EXPECT_FALSE(call("db_set_config_value", "{}").resolved());
}

TEST_F(ConfigCommands, GetAnswersTheValueOrNullWithoutWriting) {
  EXPECT_EQ(ok_with("db_get_config_value", R"("never")"), envelope("null"));
  EXPECT_FALSE(std::filesystem::exists(store_path));
  EXPECT_FALSE(call_with("db_get_config_value", "3").resolved());
  ok_with("db_set_config_value", R"({"key":"Quote","value":"say \"hi\"\n\u00e9"})");
  const auto before = file_identity();
  // The é was sent as an escape and comes back as the character itself, while quotes and the line
  // break stay escaped.
  EXPECT_EQ(ok_with("db_get_config_value", R"("Quote")"), envelope(R"("say \"hi\"\né")"));
  // Keys are matched with their case, so "quote" does not find "Quote".
  EXPECT_EQ(ok_with("db_get_config_value", R"("quote")"), envelope("null"));
  EXPECT_EQ(file_identity(), before);
}

TEST_F(ConfigCommands, TheFirstRunIsCompleteOnlyWhileTheMarkIsExactlyDone) {
  // Without an entry the answer is already true; the mark does not have to exist.
  EXPECT_EQ(ok("db_is_first_run"), envelope("true"));
  EXPECT_EQ(ok("db_mark_first_run_complete"), envelope("true"));
  EXPECT_EQ(ok("db_is_first_run"), envelope("false"));
  EXPECT_EQ(ok_with("db_get_config_value", R"("first_run")"), envelope(R"("done")"));
  EXPECT_EQ(on_disk().appConfig.at("first_run").description, std::nullopt);

  struct Case {
    std::string value, first_run;
  };
  // Another case, a trailing space and an empty text all count as not done. The loop also leaves
  // the description "kept" behind for the checks that follow.
  for (const auto& c : std::vector<Case>{{"Done", "true"}, {"done ", "true"}, {"", "true"}, {"done", "false"}}) {
    SCOPED_TRACE(c.value);
    ok_with("db_set_config_value", R"({"key":"first_run","value":")" + c.value + R"(","description":"kept"})");
    EXPECT_EQ(ok("db_is_first_run"), envelope(c.first_run));
  }
  // Marking again rewrites the value, keeps the description and moves `updatedAt`.
  clock.advance(std::chrono::seconds(4));
  // Puts the value back to an unfinished state without a description, so marking has both
  // something to change and something to keep.
  ok_with("db_set_config_value", R"({"key":"first_run","value":"no"})");
  EXPECT_EQ(ok("db_mark_first_run_complete"), envelope("true"));
  const auto mark = on_disk().appConfig.at("first_run");
  EXPECT_EQ(mark.value, "done");
  EXPECT_EQ(mark.description, "kept");
  EXPECT_EQ(mark.updatedAt, now_text());
}

TEST_F(ConfigCommands, TheApplicationCommandsAnswerWithoutTouchingTheStore) {
  app->version_text = "2.0.1";
  EXPECT_EQ(ok("db_get_app_version"), envelope(R"("2.0.1")"));
  // A second version on the same application object shows that the answer is read at each call and
  // not remembered from the first.
  app->version_text = "2.1.0-beta.2+build.7";
  EXPECT_EQ(ok("db_get_app_version"), envelope(R"("2.1.0-beta.2+build.7")"));

  // A damaged store file stays exactly as it is.
  testsupport::write_text(store_path, "{ damaged");
  for (const char* command : {"db_check_integrity", "db_backup"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(ok(command), R"({"success":true,"data":true})");
    EXPECT_EQ(testsupport::read_text(store_path), "{ damaged");
  }
  // Any extra file made by either command, such as a copy or a temporary file, would show up in
  // this listing.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(store_path.parent_path())) {
    files.push_back(e.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"ambervale.json"});

  // They need no store at all.
  app = std::make_shared<testsupport::FakeApp>();
  // The new application object has no store registered. This command still resolves, while reading
  // a config value is refused.
  EXPECT_EQ(ok("db_backup"), R"({"success":true,"data":true})");
  EXPECT_FALSE(call("db_get_config_value", R"({"payload":"k"})").resolved());
}

}  // namespace
