// The store operations every part of the launcher reads and changes the store through.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/lock/lock.hpp"
#include "tests/src/store/store_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace app::store {
namespace {

using namespace testing_support;
using core::json::Json;
using testing::ElementsAre;
using testing::Pair;
using testing::StartsWith;
using testing::UnorderedElementsAre;

// Such an account is pushed straight into the store's data. That avoids the save and the id
// counter that create_account brings with it.
UserAccount logged_in_account(std::uint32_t id) {
  UserAccount a;
  a.id = id;
  a.isLoggedIn = true;
  return a;
}

constexpr const char* kStart = "1735689600";  // the fake clock's first wall time
constexpr const char* kLater = "1735689610";

class StoreOperations : public StoreTest {
 protected:
  // One call moves the clock from kStart to kLater; a second one gives 1735689620.
  void later() { clock.advance(std::chrono::seconds(10)); }
  AppStore store = load();
};

TEST_F(StoreOperations, ReadingOperationsNeverSave) {
  // Added directly, because create_account would save and so create the file whose absence is the
  // proof here.
  store.data.userAccounts.push_back(logged_in_account(1));
  get_config_value(store, "k");
  get_auth_value(store, "k");
  collect_auth_values_by_type(store, "t");
  get_current_account(store);
  current_player_credentials(store);
  EXPECT_FALSE(fs::exists(store_path));
}

// An absent description keeps the stored one, while an empty string counts as given and replaces
// it. "d" therefore survives the second call and becomes "" in the third.
TEST_F(StoreOperations, ConfigValuesKeepCreationTimeAndDescriptionUnlessGiven) {
  set_config_value(store, "k", "v", "d");
  EXPECT_EQ(store.data.appConfig.at("k"), (ConfigEntry{"v", "d", kStart, kStart}));
  later();
  set_config_value(store, "k", "w", std::nullopt);
  // The creation time stays at kStart and just the update time moves by the ten seconds.
  EXPECT_EQ(store.data.appConfig.at("k"), (ConfigEntry{"w", "d", kStart, kLater}));
  set_config_value(store, "k", "x", "");
  EXPECT_EQ(store.data.appConfig.at("k").description, "");
  set_config_value(store, "new", "n", std::nullopt);
  EXPECT_EQ(store.data.appConfig.at("new"), (ConfigEntry{"n", std::nullopt, kLater, kLater}));
  EXPECT_EQ(get_config_value(store, "k"), "x");
  EXPECT_EQ(get_config_value(store, "K"), std::nullopt);
  EXPECT_EQ(on_disk(), store.data);
}

// Unlike a config value, a second write here keeps nothing of the first: the expiry of 99 is gone
// and createdAt moves to kLater.
TEST_F(StoreOperations, AuthValuesAreStoredProtectedAndReplacedWhole) {
  set_auth_value(store, "corv_token", "secret-1", "token", 99);
  later();
  set_auth_value(store, "corv_token", "secret-2", "session", std::nullopt);
  const AuthDataEntry& e = store.data.authData.at("corv_token");
  EXPECT_THAT(e.value, StartsWith("enc:v2:"));
  EXPECT_EQ(e.type, "session");
  EXPECT_EQ(e.expiresAt, std::nullopt);
  EXPECT_EQ(e.createdAt, kLater);
  EXPECT_EQ(e.updatedAt, kLater);
  EXPECT_EQ(get_auth_value(store, "corv_token"), "secret-2");
  EXPECT_EQ(on_disk(), store.data);
  // Searches the raw text, since comparing the parsed documents would not reveal a value written
  // in plain form.
  EXPECT_EQ(read_file(store_path).find("secret-2"), std::string::npos);

  // Unreadable values read like missing ones; the stored form is left as it is.
  store.data.authData["broken"] = AuthDataEntry{"enc:unavailable", "token", std::nullopt, "", ""};
  EXPECT_EQ(get_auth_value(store, "broken"), std::nullopt);
  EXPECT_EQ(get_auth_value(store, "absent"), std::nullopt);
  EXPECT_EQ(store.data.authData.at("broken").value, "enc:unavailable");
  // An expired entry is still returned: the store never looks at the expiry.
  set_auth_value(store, "old", "v", "token", -1);
  EXPECT_EQ(get_auth_value(store, "old"), "v");
}

TEST_F(StoreOperations, ProtectedValuesSurviveARestartOfTheStore) {
  set_auth_value(store, "corv_token", "tok", "token", std::nullopt);
  create_account(store, Json{{"username", "a"}, {"access_token", "at"}});
  // A new run: a new protector over the same key file, a new load.
  protector = platform::make_key_file_data_protector(dir / "keys");
  // The first store's protector is no longer used, so these values open only if the key was kept
  // in the key folder.
  AppStore again = load();
  EXPECT_EQ(get_auth_value(again, "corv_token"), "tok");
  // The account was created without isLoggedIn and is therefore not the current one. Its token has
  // to be read through an unprotected copy of the account list.
  EXPECT_EQ(get_current_account(again), std::nullopt);
  EXPECT_EQ(clone_accounts_unprotected(*again.protector, again.data.userAccounts).at(0).extra.at("access_token"),
            "at");
}

TEST_F(StoreOperations, RemovingAnAuthValueSavesEvenWhenAbsent) {
  // Nothing is removed, yet the file appears: the save does not depend on whether the key was
  // found.
  remove_auth_value(store, "absent");
  EXPECT_TRUE(fs::exists(store_path));
  set_auth_value(store, "k", "v", "t", std::nullopt);
  remove_auth_value(store, "k");
  EXPECT_TRUE(on_disk().authData.empty());
}

TEST_F(StoreOperations, CollectsReadableValuesOfExactlyOneType) {
  set_auth_value(store, "a", "1", "user_data", std::nullopt);
  set_auth_value(store, "b", "2", "user_data", std::nullopt);
  // Differs from the others by one capital letter and must be left out, as types are compared
  // exactly.
  set_auth_value(store, "c", "3", "User_data", std::nullopt);
  // This entry and the next are stored directly to bypass protection. The enc:v1: value cannot be
  // read and is skipped, while "legacy" has no enc: prefix and is returned as it stands.
  store.data.authData["d"] = AuthDataEntry{"enc:v1:old", "user_data", std::nullopt, "", ""};
  store.data.authData["e"] = AuthDataEntry{"legacy", "user_data", std::nullopt, "", ""};
  EXPECT_THAT(collect_auth_values_by_type(store, "user_data"),
              UnorderedElementsAre(Pair("a", "1"), Pair("b", "2"), Pair("e", "legacy")));
}

// For the Microsoft types the text is parsed, secret members are removed at any depth shown, and
// the rest is written compactly with sorted keys. Other types get their text back unchanged.
TEST(NormalizeAuthValue, StripsSecretsOfMicrosoftAccountValuesOnly) {
  const std::string spread = R"({
    "refresh_token": "r",
    "profile": {"name": "Alex", "nested": {"accessToken": "a", "keep": 1}},
    "b": [1, 2]
  })";
  EXPECT_EQ(normalize_auth_value("microsoft_account", spread),
            R"({"b":[1,2],"profile":{"name":"Alex","nested":{"keep":1}}})");
  EXPECT_EQ(normalize_auth_value("ms_account", R"({"z":1,"rawJson":"x","a":2})"), R"({"a":2,"z":1})");
  // Text that does not parse gives no value at all, so it cannot slip through with its secrets
  // still inside. Trailing text after a complete object counts as a failure too.
  EXPECT_EQ(normalize_auth_value("microsoft_account", "not json"), std::nullopt);
  EXPECT_EQ(normalize_auth_value("microsoft_account", "{} trailing"), std::nullopt);
  EXPECT_EQ(normalize_auth_value("corv_token", spread), spread);
  // The type is matched with its case, so this one is not treated as a Microsoft value and its
  // text is never parsed.
  EXPECT_EQ(normalize_auth_value("Microsoft_account", "not json"), "not json");
}

TEST_F(StoreOperations, SettingsPatchesApplyOnlyMembersOfTheRightKind) {
  struct Case {
    const char* name;
    Json patch;
    void (*expect)(UserSettings&);  // turns the defaults into the expected settings
  };
  // Out-of-range volumes are handled differently at each end: 250 becomes 100, but -3 is skipped
  // and leaves the default. A bad member does not stop the others, as the "light" case shows with
  // its volume of -1.
  const Case cases[] = {
      {"volume above 100 is capped", Json{{"volume", 250}}, [](UserSettings& s) { s.volume = 100; }},
      {"volume parsed unsigned", Json::parse(R"({"volume":7})"), [](UserSettings& s) { s.volume = 7; }},
      {"volume zero", Json{{"volume", 0}}, [](UserSettings& s) { s.volume = 0; }},
      {"negative volume skipped", Json{{"volume", -3}}, [](UserSettings&) {}},
      {"fractional volume skipped", Json{{"volume", 40.5}}, [](UserSettings&) {}},
      {"volume as text skipped", Json{{"volume", "40"}}, [](UserSettings&) {}},
      {"language as number skipped", Json{{"language", 5}}, [](UserSettings&) {}},
      {"empty texts taken", Json{{"language", ""}, {"theme", ""}},
       [](UserSettings& s) { s.language = s.theme = ""; }},
      {"booleans",
       Json{{"autoUpdate", false}, {"notifications", false}, {"soundEnabled", false}, {"startAtBoot", true}},
       [](UserSettings& s) {
         s.autoUpdate = s.notifications = s.soundEnabled = false;
         s.startAtBoot = true;
       }},
      {"boolean as text skipped", Json{{"soundEnabled", "false"}}, [](UserSettings&) {}},
      {"others still apply", Json{{"theme", "light"}, {"volume", -1}, {"id", 9}, {"createdAt", "x"}, {"foo", 1}},
       [](UserSettings& s) { s.theme = "light"; }},
      {"empty object", Json::object(), [](UserSettings&) {}},
      {"not an object", Json::array({Json{{"theme", "light"}}}), [](UserSettings&) {}},
      {"null", Json(), [](UserSettings&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh defaults. The clock then moves, so the creation and update times
    // differ.
    reset_user_settings(store);
    later();
    UserSettings expected = default_user_settings(clock);
    // The defaults built above carry the current time in both fields. Restoring the stored
    // creation time leaves the moved update time, which is expected even for patches that apply
    // nothing.
    expected.createdAt = store.data.userSettings.createdAt;
    c.expect(expected);
    EXPECT_EQ(update_user_settings(store, c.patch), expected);
    EXPECT_EQ(store.data.userSettings, expected);
    EXPECT_EQ(on_disk().userSettings, expected);
  }
}

TEST_F(StoreOperations, ResetPutsTheDefaultsBackWithNewTimestamps) {
  update_user_settings(store, Json{{"theme", "light"}, {"volume", 3}});
  later();
  const UserSettings reset = reset_user_settings(store);
  EXPECT_EQ(reset, default_user_settings(clock));
  // A reset starts a new settings record, so the creation time moves as well, unlike after a
  // patch.
  EXPECT_EQ(reset.createdAt, kLater);
  EXPECT_EQ(on_disk().userSettings, reset);
  EXPECT_EQ(clone_user_settings(reset), reset);
}

TEST_F(StoreOperations, AccountIdsComeFromACounterThatNeverGoesBack) {
  EXPECT_EQ(create_account(store, Json::object()), 1U);
  EXPECT_EQ(create_account(store, Json::object()), 2U);
  // After account 1 is gone the ids in use are just 2, yet the next is 3. An id is not reused, so
  // an old reference cannot come to mean another account.
  std::erase_if(store.data.userAccounts, [](const UserAccount& a) { return a.id == 1; });
  store_save(store);
  EXPECT_EQ(create_account(store, Json::object()), 3U);
  EXPECT_EQ(on_disk().metadata.nextUserAccountId, 4U);

  // The largest 32-bit value is still given out as an id, and the counter after it wraps to 0.
  store.data.metadata.nextUserAccountId = 4294967295U;
  EXPECT_EQ(create_account(store, Json::object()), 4294967295U);
  EXPECT_EQ(store.data.metadata.nextUserAccountId, 0U);
}

TEST_F(StoreOperations, CreatedAccountTakesItsFieldsAndKeepsOtherMembers) {
  // Id 50 is in the list but does not move the counter, so the new account gets 1 and not 51.
  store.data.userAccounts.push_back(logged_in_account(50));
  // The id and createdAt members are ignored, and the number for uuid and the text for isLoggedIn
  // have the wrong kind. Only access_token and profile have no field of their own, hence two
  // extras.
  const Json data = {{"username", "Alex"}, {"id", 99}, {"access_token", "at-123"}, {"uuid", 5},
                     {"createdAt", "x"},    {"profile", {{"skins", Json::array({1})}}}, {"isLoggedIn", "yes"}};
  const std::uint32_t id = create_account(store, data);
  EXPECT_EQ(id, 1U);
  // This refers into the account list. Creating another account may move the elements, so it must
  // not be used after the next create_account.
  const UserAccount& a = store.data.userAccounts.back();
  EXPECT_EQ(a.id, 1U);
  EXPECT_EQ(a.username, "Alex");
  EXPECT_EQ(a.email, "");
  EXPECT_EQ(a.uuid, std::nullopt);
  EXPECT_FALSE(a.isLoggedIn);
  EXPECT_EQ(a.createdAt, kStart);
  EXPECT_EQ(a.updatedAt, kStart);
  EXPECT_EQ(a.extra.size(), 2U);
  EXPECT_EQ(a.extra.at("profile"), Json::parse(R"({"skins":[1]})"));
  EXPECT_THAT(a.extra.at("access_token").get<std::string>(), StartsWith("enc:v2:"));
  EXPECT_TRUE(store.data.userAccounts.front().isLoggedIn);  // others untouched
  EXPECT_EQ(on_disk(), store.data);

  // Later copies show the token as it was given.
  store.data.userAccounts.front().isLoggedIn = false;
  update_account(store, 1, Json{{"isLoggedIn", true}});
  // Account 50 comes first in the list and would be returned if it were still logged in, which is
  // why its mark was cleared.
  EXPECT_EQ(get_current_account(store)->extra.at("access_token"), "at-123");

  // Data that is not an object still makes an account.
  const std::uint32_t bare = create_account(store, Json::array({1, 2}));
  const UserAccount& b = store.data.userAccounts.back();
  EXPECT_EQ(b.id, bare);
  EXPECT_EQ(b.username, "");
  EXPECT_TRUE(b.extra.empty());
}

TEST_F(StoreOperations, UpdatingAnAccountAppliesEachMemberByItsRule) {
  create_account(store, Json{{"username", "a"}, {"email", "e"}, {"uuid", "u"}, {"type", "microsoft"}});
  later();
  // The optional fields uuid and type are cleared by null or by a wrong kind, while a null email
  // is skipped and "e" stays. Members without a field of their own, such as note, are stored even
  // when null; id and createdAt are ignored.
  auto copy = update_account(store, 1,
                             Json{{"uuid", nullptr}, {"type", 3}, {"email", nullptr}, {"username", "b"},
                                  {"isLoggedIn", true}, {"note", nullptr}, {"id", 7}, {"createdAt", "c"},
                                  {"refresh_token", "rt"}});
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->id, 1U);
  EXPECT_EQ(copy->uuid, std::nullopt);
  EXPECT_EQ(copy->type, std::nullopt);
  EXPECT_EQ(copy->email, "e");
  EXPECT_EQ(copy->username, "b");
  EXPECT_TRUE(copy->isLoggedIn);
  EXPECT_TRUE(copy->extra.at("note").is_null());
  // The returned copy holds the token in plain form while the stored account holds it sealed, so
  // the two must not be swapped.
  EXPECT_EQ(copy->extra.at("refresh_token"), "rt");
  EXPECT_EQ(copy->createdAt, kStart);
  EXPECT_EQ(copy->updatedAt, kLater);
  const UserAccount& stored = store.data.userAccounts.at(0);
  EXPECT_THAT(stored.extra.at("refresh_token").get<std::string>(), StartsWith("enc:v2:"));
  EXPECT_EQ(on_disk(), store.data);

  // A patch that is not an object only moves updatedAt.
  later();
  // The clock has now moved twice, so the time is kStart plus 20 seconds.
  EXPECT_EQ(update_account(store, 1, Json("text"))->updatedAt, "1735689620");
}

TEST_F(StoreOperations, UpdatingAnUnknownAccountChangesAndSavesNothing) {
  EXPECT_EQ(update_account(store, 3, Json{{"username", "x"}}), std::nullopt);
  // No account was created before, so a file here could come only from the update.
  EXPECT_FALSE(fs::exists(store_path));
}

TEST_F(StoreOperations, UpsertUpdatesTheFirstAccountMatchingByUuidOrUsername) {
  create_account(store, Json{{"username", "A"}, {"uuid", "uuid-a"}});
  create_account(store, Json{{"username", "B"}, {"uuid", "uuid-b"}});
  // The name matches account 1 and the uuid matches account 2. List order decides, not the kind of
  // match, so account 1 is updated and takes over uuid-b while account 2 is left alone.
  auto updated = upsert_account(store, Json{{"username", "A"}, {"uuid", "uuid-b"}, {"email", "new"}});
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->id, 1U);
  EXPECT_EQ(updated->uuid, "uuid-b");
  EXPECT_EQ(store.data.userAccounts.at(1).email, "");

  auto by_uuid = upsert_account(store, Json{{"uuid", "uuid-b"}, {"email", "b"}});
  EXPECT_EQ(by_uuid->id, 1U);  // account 1 carries uuid-b now, and comes first

  auto created = upsert_account(store, Json{{"username", "a"}, {"access_token", "t"}});  // case-sensitive
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->id, 3U);
  EXPECT_EQ(created->extra.at("access_token"), "t");
  EXPECT_EQ(store.data.userAccounts.size(), 3U);
}

TEST_F(StoreOperations, LoggingInMarksExactlyOneIdAndSavesEvenWhenNoneMatches) {
  // create_account does not clear the mark on the others, so three accounts are logged in at once
  // before the choice is made.
  for (int i = 0; i < 3; ++i) create_account(store, Json{{"isLoggedIn", true}});
  later();
  auto chosen = set_logged_in_account(store, 2);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->id, 2U);
  // The clock has moved, yet the update time has not: changing the login mark does not count as an
  // edit of the account.
  EXPECT_EQ(chosen->updatedAt, kStart);
  std::vector<bool> marks;
  for (const auto& a : store.data.userAccounts) marks.push_back(a.isLoggedIn);
  EXPECT_THAT(marks, ElementsAre(false, true, false));
  EXPECT_EQ(get_current_account(store)->id, 2U);

  // With the file removed, its return shows that the call saved although id 77 matched nothing.
  // That call also logs out account 2.
  fs::remove(store_path);
  EXPECT_EQ(set_logged_in_account(store, 77), std::nullopt);
  for (const auto& a : store.data.userAccounts) EXPECT_FALSE(a.isLoggedIn);
  EXPECT_EQ(on_disk(), store.data);
  EXPECT_EQ(get_current_account(store), std::nullopt);
}

TEST_F(StoreOperations, CurrentAccountIsTheFirstLoggedInOne) {
  create_account(store, Json{{"username", "a"}});
  create_account(store, Json{{"username", "b"}, {"isLoggedIn", true}});
  create_account(store, Json{{"username", "c"}, {"isLoggedIn", true}});
  EXPECT_EQ(get_current_account(store)->username, "b");
}

// Tokens are removed from the account and from its meta object, under both spellings shown. Other
// members stay, a meta that is plain text is left alone, and the separate auth values are not
// touched.
TEST_F(StoreOperations, SigningOutRemovesTokensButKeepsAccounts) {
  create_account(store, Json::parse(R"({"username":"a","isLoggedIn":true,"access_token":"1","refresh_token":"2",
      "client_token":"3","name":"n","meta":{"accessToken":"4","refreshToken":"5","clientToken":"6","xuid":"x"}})"));
  create_account(store, Json::parse(R"({"username":"b","meta":"text"})"));
  set_auth_value(store, "corv_token", "keep", "token", std::nullopt);
  later();
  sign_out_all_accounts(store);
  ASSERT_EQ(store.data.userAccounts.size(), 2U);
  const UserAccount& a = store.data.userAccounts[0];
  EXPECT_FALSE(a.isLoggedIn);
  EXPECT_EQ(core::json::dump_sorted(Json(a.extra)), R"({"meta":{"xuid":"x"},"name":"n"})");
  EXPECT_EQ(a.updatedAt, kStart);
  EXPECT_EQ(store.data.userAccounts[1].extra.at("meta"), "text");
  EXPECT_EQ(get_auth_value(store, "corv_token"), "keep");
  EXPECT_EQ(on_disk(), store.data);
}

TEST_F(StoreOperations, PlayerCredentialsComeFromTheCurrentAccount) {
  EXPECT_EQ(current_player_credentials(store), std::nullopt);

  // With no name member the username is used, and a missing uuid or token becomes an empty string,
  // not an absent result.
  create_account(store, Json{{"username", "user"}, {"isLoggedIn", true}});
  auto c = current_player_credentials(store);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->name, "user");
  EXPECT_EQ(c->uuid, "");
  EXPECT_EQ(c->access_token, "");

  // name has no field of its own and lands in the extras, where it takes precedence over the
  // username.
  update_account(store, 1, Json{{"name", "Player"}, {"uuid", "u-1"}, {"access_token", "mc-token"}});
  c = current_player_credentials(store);
  EXPECT_EQ(c->name, "Player");
  EXPECT_EQ(c->uuid, "u-1");
  EXPECT_EQ(c->access_token, "mc-token");

  // A token that cannot be opened reads as empty, so its stored marker never reaches the caller as
  // if it were a token.
  store.data.userAccounts[0].extra["access_token"] = "enc:unavailable";
  EXPECT_EQ(current_player_credentials(store)->access_token, "");
  // A name that is not text is ignored, and the username is used again.
  store.data.userAccounts[0].extra["name"] = 5;
  EXPECT_EQ(current_player_credentials(store)->name, "user");
}

TEST_F(StoreOperations, PoisonedStoreLockIsReportedAndUsedAsLeft) {
  // The store is moved into the guard here, so the test must go through shared from now on.
  core::Guarded<AppStore> shared{std::move(store)};
  testsupport::LogCapture logs;
  {
    auto guard = core::lock_or_recover(shared);
    set_config_value(*guard, "k", "v", std::nullopt);
  }
  EXPECT_TRUE(logs.messages().empty());
  try {
    auto guard = core::lock_or_recover(shared);
    set_config_value(*guard, "half", "done", std::nullopt);
    // The exception leaves the block while the guard is held, which is what marks the lock as
    // poisoned. The change made just before stays in the store.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Two rounds show that taking the lock again does not clear the mark: each one logs the message,
  // and each still reads "done".
  for (int i = 0; i < 2; ++i) {
    auto guard = core::lock_or_recover(shared);
    EXPECT_EQ(get_config_value(*guard, "half"), "done");
  }
  EXPECT_THAT(logs.messages(),
              ElementsAre("[lock] verrou empoisonne sur vexil_client_lib::store::AppStore : reprise de l'etat",
                          "[lock] verrou empoisonne sur vexil_client_lib::store::AppStore : reprise de l'etat"));
}

}  // namespace
}  // namespace app::store
