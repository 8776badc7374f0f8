// The stored Microsoft account: its JSON form, the way back to the record, and the tokens on disk.

#include "src/game/stored_account.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/src/store/store_fixture.hpp"
#include "tests/support/expected_matchers.hpp"

namespace app::testing {
namespace {

using core::json::Json;
using ::testing::HasSubstr;
using testsupport::FailsWith;
using testsupport::Succeeded;

mcl::AuthResponse sample() {
  mcl::AuthResponse r;
  r.access_token = "mc-access-7f3a";
  r.client_token = "0a1b2c3d-0000-4000-8000-0000000000c1";
  r.uuid = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  r.name = "Player";
  r.email = "player@example.com";
  r.refresh_token = "ms-refresh-91bd";
  r.user_properties = "{}";
  r.meta = mcl::AuthMeta{"Xbox", -1'700'000'000'000, false};
  r.xboxAccount = mcl::XboxAccount{"2535400000000001", "Gamer", "Adult"};
  r.profile = mcl::ProfileData{{Json{{"id", "s"}, {"base64", "data:image/png;base64,AA=="}}}, {Json("c")}};
  return r;
}

TEST(StoredMicrosoftAccount, BuiltFormHasEveryKeyWithItsType) {
  testsupport::FakeClock clock;  // 2025-01-01T00:00:00Z
  const Json stored = build_stored_microsoft_account(sample(), clock);
  const Json expected = Json::parse(R"({
    "isLoggedIn": true, "uuid": "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "username": "Player",
    "email": "player@example.com", "type": "microsoft", "lastLoginAt": "1735689600",
    "access_token": "mc-access-7f3a", "client_token": "0a1b2c3d-0000-4000-8000-0000000000c1", "name": "Player",
    "refresh_token": "ms-refresh-91bd", "user_properties": "{}",
    "meta": {"type": "Xbox", "access_token_expires_in": -1700000000000, "demo": false,
             "accessToken": "mc-access-7f3a", "refreshToken": "ms-refresh-91bd",
             "clientToken": "0a1b2c3d-0000-4000-8000-0000000000c1", "xuid": "2535400000000001", "gamertag": "Gamer"},
    "xboxAccount": {"xuid": "2535400000000001", "gamertag": "Gamer", "ageGroup": "Adult"},
    "profile": {"skins": [{"id": "s", "base64": "data:image/png;base64,AA=="}], "capes": ["c"]}
  })");
  EXPECT_EQ(stored, expected);
  EXPECT_TRUE(stored["meta"]["access_token_expires_in"].is_number_integer());

  testsupport::FakeClock before_epoch(std::chrono::steady_clock::time_point{},
                                      std::chrono::system_clock::time_point{} - std::chrono::seconds(5));
  EXPECT_EQ(build_stored_microsoft_account(sample(), before_epoch)["lastLoginAt"], "0");
}

struct ReadRow {
  const char* what;
  std::function<void(store::UserAccount&)> change;
  std::function<void(const std::expected<mcl::AuthResponse, std::string>&)> check;
};

TEST(StoredMicrosoftAccount, ReadBackFromTheAccountsOwnFieldsAndExtras) {
  // The account as the store hands it out: the five own fields, every other member an extra.
  auto account_of = [](const Json& stored) {
    store::UserAccount account;
    account.username = stored["username"];
    account.email = stored["email"];
    account.uuid = stored["uuid"].get<std::string>();
    account.type = "microsoft";
    account.isLoggedIn = true;
    for (const auto& [key, value] : stored.items()) {
      if (key != "username" && key != "email" && key != "uuid" && key != "type" && key != "isLoggedIn") {
        account.extra[key] = value;
      }
    }
    return account;
  };
  const Json stored = build_stored_microsoft_account(sample());
  const std::vector<ReadRow> rows = {
      {"as built", [](auto&) {},
       [](const auto& r) {
         ASSERT_THAT(r, Succeeded());
         EXPECT_EQ(*r, sample());
       }},
      {"no name extra: the user name",
       [](auto& a) {
         a.extra.erase("name");
         a.username = "FromUsername";
       },
       [](const auto& r) {
         ASSERT_THAT(r, Succeeded());
         EXPECT_EQ(r->name, "FromUsername");
       }},
      {"extras named uuid and email are overridden",
       [](auto& a) {
         a.extra["uuid"] = "other";
         a.extra["email"] = 5;
         a.email = "own@example.com";
       },
       [](const auto& r) {
         ASSERT_THAT(r, Succeeded());
         EXPECT_EQ(r->uuid, sample().uuid);
         EXPECT_EQ(r->email, "own@example.com");
       }},
      {"the tokens come from the top level", [](auto& a) { a.extra["meta"]["accessToken"] = "changed"; },
       [](const auto& r) {
         ASSERT_THAT(r, Succeeded());
         EXPECT_EQ(r->access_token, "mc-access-7f3a");
       }},
      {"no meta", [](auto& a) { a.extra.erase("meta"); },
       [](const auto& r) {
         EXPECT_THAT(r, FailsWith(std::string("compte Microsoft incomplet: missing field `meta`")));
       }},
      {"a token the store could not give back", [](auto& a) { a.extra["refresh_token"] = nullptr; },
       [](const auto& r) {
         EXPECT_THAT(r, FailsWith(std::string("compte Microsoft incomplet: invalid type: null, expected a string")));
       }},
      {"no uuid", [](auto& a) { a.uuid.reset(); },
       [](const auto& r) { EXPECT_THAT(r, FailsWith(std::string("Compte sans uuid Minecraft"))); }},
  };
  for (const ReadRow& row : rows) {
    SCOPED_TRACE(row.what);
    store::UserAccount account = account_of(stored);
    row.change(account);
    row.check(read_stored_microsoft_account(account));
  }
}

using StoredAccountOnDisk = store::testing_support::StoreTest;

TEST_F(StoredAccountOnDisk, TokensReachTheFileOnlyProtectedAndReadBackEqual) {
  const mcl::AuthResponse response = sample();
  {
    store::AppStore store = load();
    store::create_account(store, build_stored_microsoft_account(response, clock));
  }
  const std::string file = store::testing_support::read_file(store_path);
  for (const std::string& secret : {response.access_token, response.refresh_token, response.client_token}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
  const Json document = Json::parse(file);
  const Json& stored = document["userAccounts"][0];
  for (const char* key : {"access_token", "refresh_token", "client_token"}) {
    EXPECT_THAT(stored[key].get<std::string>(), ::testing::StartsWith("enc:v2:")) << key;
  }
  for (const char* key : {"accessToken", "refreshToken", "clientToken"}) {
    EXPECT_THAT(stored["meta"][key].get<std::string>(), ::testing::StartsWith("enc:v2:")) << key;
  }
  EXPECT_EQ(stored["meta"]["xuid"], response.xboxAccount.xuid);  // not a secret: in clear

  // A new run reads the file and gives the account back with its tokens in clear.
  store::AppStore reloaded = load();
  const auto current = store::get_current_account(reloaded);
  ASSERT_TRUE(current);
  const auto read = read_stored_microsoft_account(*current);
  ASSERT_THAT(read, Succeeded());
  EXPECT_EQ(*read, response);
}

}  // namespace
}  // namespace app::testing
