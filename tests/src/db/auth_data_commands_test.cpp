// Auth data commands through the dispatcher: what is stored for each payload, what is read back, expiry.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/src/db/db_fixture.hpp"

namespace {

using testsupport::envelope;
using AuthDataCommands = testsupport::DbCommandsTest;

// Sends auth data commands through the dispatcher and compares exact reply texts, then looks at
// the entry both in memory and in the file parsed back. The fixture starts without a store file,
// so a missing file or an unchanged inode shows that a command did not save. Two time scales meet
// here: `createdAt` is the fake clock in whole seconds as text, while `expiresAt` is a number of
// milliseconds, which is why the expiry test takes its limits from this helper and not from
// `now_text`.
std::int64_t now_millis(const testsupport::FakeClock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
}

// Each row is stored, read from the file and then read through the get command. A missing or
// non-string `type` becomes "token", but an empty string is a type of its own and stays empty.
TEST_F(AuthDataCommands, SetStoresTheMembersItTakesAndProtectsTheValue) {
  struct Case {
    std::string payload;
    std::string key, value, type;
    std::optional<std::int64_t> expires;
  };
  // An expiry is kept only when it is an integer within signed 64 bits: 9223372036854775807 stays,
  // one more is dropped, and so are 1.5, "5" and 1e3, whose exponent form does not count as an
  // integer. A dropped expiry does not refuse the call; the entry is stored without one. A value
  // that is not a string is stored as empty text, and the last three payloads, not being objects,
  // all land on the empty key.
  const std::vector<Case> cases = {
      {R"({"key":"k","value":"v"})", "k", "v", "token", std::nullopt},
      {R"({"key":"t5","value":"v","type":5})", "t5", "v", "token", std::nullopt},
      {R"({"key":"t0","value":"v","type":""})", "t0", "v", "", std::nullopt},
      {R"({"key":"e1","value":"v","expiresAt":1.5})", "e1", "v", "token", std::nullopt},
      {R"({"key":"e2","value":"v","expiresAt":1e3})", "e2", "v", "token", std::nullopt},
      {R"({"key":"e3","value":"v","expiresAt":"5"})", "e3", "v", "token", std::nullopt},
      {R"({"key":"e4","value":"v","expiresAt":null})", "e4", "v", "token", std::nullopt},
      {R"({"key":"e5","value":"v","expiresAt":9223372036854775808})", "e5", "v", "token", std::nullopt},
      {R"({"key":"e6","value":"v","expiresAt":9223372036854775807,"type":"user_data"})", "e6", "v", "user_data",
       9223372036854775807},
      {R"({"key":"e7","value":"v","expiresAt":-9223372036854775808})", "e7", "v", "token",
       std::numeric_limits<std::int64_t>::min()},
      {R"({"key":"o","value":{"a":1}})", "o", "", "token", std::nullopt},
      {R"({"key":"n","value":12})", "n", "", "token", std::nullopt},
      {"null", "", "", "token", std::nullopt},
      {R"(["k","v"])", "", "", "token", std::nullopt},
      {R"("k")", "", "", "token", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The last three rows store the same entry under the same key, so the entry alone could not
    // show that a save took place. The inode can.
    const auto before = file_identity();
    EXPECT_EQ(ok_with("db_set_auth_data", c.payload), envelope("true"));
    EXPECT_NE(file_identity(), before);
    const auto entry = on_disk().authData.at(c.key);
    EXPECT_EQ(entry.type, c.type);
    EXPECT_EQ(entry.expiresAt, c.expires);
    // Empty values must carry the prefix too. Only the prefix is compared here; that the text
    // behind it still opens to the original is checked by the read that follows.
    EXPECT_TRUE(entry.value.starts_with("enc:v2:")) << entry.value;
    EXPECT_EQ(entry.createdAt, now_text());
    EXPECT_EQ(ok_with("db_get_auth_data", core::json::Json(c.key).dump()),
              envelope(core::json::Json(c.value).dump()));
  }
  EXPECT_EQ(on_disk(), memory());
}

// The second call names neither type nor expiry, so both must fall back to "token" and no expiry
// instead of surviving from the first call. Config values differ here: they keep a description
// that is not sent again.
TEST_F(AuthDataCommands, SettingAKeyAgainReplacesTheWholeEntry) {
  ok_with("db_set_auth_data", R"({"key":"k","value":"one","type":"a","expiresAt":5})");
  // Taken before the clock moves, since `now_text` follows the clock. The 90 seconds make the two
  // texts differ at a resolution of one second.
  const std::string first = now_text();
  clock.advance(std::chrono::seconds(90));
  ok_with("db_set_auth_data", R"({"key":"k","value":"two"})");
  const auto entry = memory().authData.at("k");
  EXPECT_EQ(entry.type, "token");
  EXPECT_EQ(entry.expiresAt, std::nullopt);
  EXPECT_EQ(entry.createdAt, now_text());
  EXPECT_NE(entry.createdAt, first);
  EXPECT_EQ(ok_with("db_get_auth_data", R"("k")"), envelope(R"("two")"));
}

TEST_F(AuthDataCommands, ReadingGivesThePlainValueOrNull) {
  // An absent key: null, and the file is not written.
  EXPECT_EQ(ok_with("db_get_auth_data", R"("never")"), envelope("null"));
  // Nothing has been stored yet in this test, so the file would exist only if the read had saved.
  EXPECT_FALSE(std::filesystem::exists(store_path));

  // A value already in a protected form is stored as given and read as one.
  ok_with("db_set_auth_data", R"({"key":"pre","value":"enc:v2:bm90IHNlYWxlZA=="})");
  EXPECT_EQ(memory().authData.at("pre").value, "enc:v2:bm90IHNlYWxlZA==");
  // The reply is the same null as for an absent key, and the raw stored text is not handed out.
  EXPECT_EQ(ok_with("db_get_auth_data", R"("pre")"), envelope("null"));

  // An expired entry is still read until it is cleaned.
  ok_with("db_set_auth_data", R"({"key":"old","value":"still here","expiresAt":1})");
  // An expiry of 1 is one millisecond after the epoch, long past for a clock that starts in 2025,
  // yet the value still comes back.
  EXPECT_EQ(ok_with("db_get_auth_data", R"("old")"), envelope(R"("still here")"));

  // Texts are written with the reply's own escaping only.
  ok_with("db_set_auth_data", R"({"key":"esc","value":"a \"b\"\nc é / \u0001"})");
  EXPECT_EQ(ok_with("db_get_auth_data", R"("esc")"), envelope(R"("a \"b\"\nc é / \u0001")"));

  // The key must be a string.
  const auto before = file_identity();
  // Two refusals: a payload that is a number, and arguments without any payload.
  EXPECT_FALSE(call_with("db_get_auth_data", "7").resolved());
  EXPECT_FALSE(call("db_get_auth_data", "{}").resolved());
  EXPECT_EQ(file_identity(), before);
}

// Three keys hold the same account text under the same type, so only the key can decide whether
// members are removed. "other" is the control and must come back unchanged.
TEST_F(AuthDataCommands, MicrosoftAccountValuesLoseTheirSecretsOnTheWayOut) {
  // The account is a string that contains JSON, not a JSON object. It has one token at the top
  // level, one in a nested object and one inside an array element, so the removal has to reach
  // every depth.
  const std::string account =
      R"({"access_token":"a","name":"n","meta":{"refreshToken":"r","xuid":"x"},"list":[{"clientToken":"c","k":1}]})";
  // The comparison is on exact text, so member order matters: the stripped text comes back with
  // its members sorted, "list" before "meta" before "name", unlike the input.
  const std::string stripped = R"({"list":[{"k":1}],"meta":{"xuid":"x"},"name":"n"})";
  for (const char* key : {"microsoft_account", "ms_account", "other"}) {
    ok_with("db_set_auth_data", core::json::Json{{"key", key}, {"value", account}, {"type", "acct"}}.dump());
  }
  // This key and the next only resemble the account keys. Their values are not JSON, so they would
  // drop out of the listing below if keys were matched by prefix.
  ok_with("db_set_auth_data", R"({"key":"ms_broken","value":"not json","type":"acct"})");
  ok_with("db_set_auth_data", R"({"key":"microsoft_account_x","value":"not json either","type":"acct"})");
  EXPECT_EQ(ok_with("db_get_auth_data", R"("microsoft_account")"), envelope(core::json::Json(stripped).dump()));
  EXPECT_EQ(ok_with("db_get_auth_data", R"("ms_account")"), envelope(core::json::Json(stripped).dump()));
  EXPECT_EQ(ok_with("db_get_auth_data", R"("other")"), envelope(core::json::Json(account).dump()));

  // By type: the same values, unordered; a value that cannot be normalised is left out.
  edit([](auto& data) { data.authData["microsoft_account_x"].value = "x"; });
  // The type has to be sent again because setting replaces the whole entry. Without it the entry
  // would become a "token" and be missing from the "acct" listing for the wrong reason.
  ok_with("db_set_auth_data", R"({"key":"ms_account","value":"{not json","type":"acct"})");
  const auto reply = ok_with("db_get_auth_data_by_type", R"("acct")");
  auto parsed = core::json::parse(reply);
  // The parsed reply is dereferenced next, so the test has to stop here on a failure.
  ASSERT_TRUE(parsed.has_value());
  std::vector<std::string> items;
  for (const auto& item : parsed->at("data")) items.push_back(item.dump());
  std::sort(items.begin(), items.end());
  // Five entries have the type "acct" and four are expected: `ms_account` is left out because its
  // text does not parse. The "x" put straight into memory has no protected prefix and is listed as
  // it stands.
  EXPECT_EQ(items, (std::vector<std::string>{
                       core::json::Json{{"key", "microsoft_account"}, {"value", stripped}}.dump(),
                       core::json::Json{{"key", "microsoft_account_x"}, {"value", "x"}}.dump(),
                       core::json::Json{{"key", "ms_broken"}, {"value", "not json"}}.dump(),
                       core::json::Json{{"key", "other"}, {"value", account}}.dump(),
                   }));
}

// The expected list has one entry out of three. "User_data" differs in case and does not match,
// "lost" cannot be opened, and "profile" is listed although its expiry of 3 is long past.
TEST_F(AuthDataCommands, ListingByTypeGivesKeyAndValueStringsInThatOrder) {
  EXPECT_EQ(ok_with("db_get_auth_data_by_type", R"("user_data")"), envelope("[]"));
  ok_with("db_set_auth_data", R"({"key":"profile","value":"{\"a\":1}","type":"user_data","expiresAt":3})");
  ok_with("db_set_auth_data", R"({"key":"lost","value":"v","type":"user_data"})");
  ok_with("db_set_auth_data", R"({"key":"elsewhere","value":"v","type":"User_data"})");
  // Changes the document directly, because the aim is a stored value that has a protected form but
  // cannot be turned back into text.
  edit([](auto& data) { data.authData["lost"].value = "enc:unavailable"; });
  // Compared as text, so this also fixes that `key` comes before `value` in each item.
  EXPECT_EQ(ok_with("db_get_auth_data_by_type", R"("user_data")"),
            envelope(R"([{"key":"profile","value":"{\"a\":1}"}])"));
  EXPECT_FALSE(call_with("db_get_auth_data_by_type", "null").resolved());
}

TEST_F(AuthDataCommands, RemovalsAlwaysSaveAndMatchTypesExactly) {
  // The types are near misses of "token": another case, a trailing space and an empty text.
  // "corv_token" has the word in its key only.
  for (const char* entry : {R"({"key":"a","value":"1","type":"token"})", R"({"key":"b","value":"1","type":"Token"})",
                            R"({"key":"c","value":"1","type":"token "})", R"({"key":"d","value":"1","type":""})",
                            R"({"key":"corv_token","value":"1","type":"native"})"}) {
    ok_with("db_set_auth_data", entry);
  }
  // Reads the file and not memory, so each step also proves that the removal was saved. Keys come
  // out sorted, which puts "corv_token" before "d".
  auto keys = [this] {
    std::vector<std::string> out;
    for (const auto& [key, entry] : on_disk().authData) out.push_back(key);
    return out;
  };
  struct Step {
    std::string command, payload;
    std::vector<std::string> left;
  };
  // The steps share one store, so each `left` is the result of all steps up to it. Clearing
  // "token" takes only "a", and clearing the empty type takes only "d" and does not mean every
  // type.
  const std::vector<Step> steps = {
      {"db_clear_auth_data_by_type", R"("token")", {"b", "c", "corv_token", "d"}},
      {"db_clear_auth_data_by_type", R"("nobody")", {"b", "c", "corv_token", "d"}},
      {"db_clear_auth_data_by_type", R"("")", {"b", "c", "corv_token"}},
      {"db_remove_auth_data", R"("absent")", {"b", "c", "corv_token"}},
      {"db_remove_auth_data", R"("b")", {"c", "corv_token"}},
      {"db_clear_all_auth_data", "", {}},
      {"db_clear_all_auth_data", "", {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command + " " + step.payload);
    const auto before = file_identity();
    // An empty `payload` here means that none is sent. The step for the empty type is not
    // affected, since its payload is the two quote characters.
    EXPECT_EQ(step.payload.empty() ? ok(step.command) : ok_with(step.command, step.payload), envelope("true"));
    // Holds also for steps that remove nothing, such as "nobody", "absent" and the second clear of
    // everything.
    EXPECT_NE(file_identity(), before) << "the command did not save";
    EXPECT_EQ(keys(), step.left);
  }
}

// An entry has expired once its expiry is equal to or below the current millisecond. Unlike the
// removals, cleaning saves only when it removed something.
TEST_F(AuthDataCommands, CleaningRemovesEntriesWhoseExpiryHasComeAndCountsThem) {
  const std::int64_t now = now_millis(clock);
  EXPECT_EQ(ok("db_clean_expired_auth_data"), envelope("0"));
  EXPECT_FALSE(std::filesystem::exists(store_path)) << "nothing expired, nothing written";

  // With the clock at `now`, the entries at now, now - 1 and -1 go, which gives the count of 3.
  // The one at now + 1 stays, and so does the one without expiry.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> entries = {
      {"now", now}, {"past", now - 1}, {"negative", -1}, {"future", now + 1}, {"never", std::nullopt}};
  for (const auto& [key, expiry] : entries) {
    core::json::Json payload{{"key", key}, {"value", "v"}};
    if (expiry) payload["expiresAt"] = *expiry;
    ok_with("db_set_auth_data", payload.dump());
  }
  auto before = file_identity();
  EXPECT_EQ(ok("db_clean_expired_auth_data"), envelope("3"));
  EXPECT_NE(file_identity(), before);
  std::vector<std::string> left;
  for (const auto& [key, entry] : on_disk().authData) left.push_back(key);
  EXPECT_EQ(left, (std::vector<std::string>{"future", "never"}));

  before = file_identity();
  EXPECT_EQ(ok("db_clean_expired_auth_data"), envelope("0"));
  EXPECT_EQ(file_identity(), before);

  // One millisecond brings the clock exactly to the expiry of "future", so the limit is tested
  // from both sides.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(ok("db_clean_expired_auth_data"), envelope("1"));
  EXPECT_EQ(memory().authData.count("never"), 1u);
}

}  // namespace
