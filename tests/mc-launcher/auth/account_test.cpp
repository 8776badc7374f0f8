// The account record: its reader (object and array forms, the first fault's text) and its two writers.

#include "mc-launcher/auth/account.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/expected_matchers.hpp"

namespace mcl::testing {
namespace {

using Json = core::json::Json;
using testsupport::Succeeded;

Json full_record() {
  return Json::parse(R"({
    "access_token": "mc-token", "client_token": "0a1b2c3d-0000-4000-8000-000000000001", "uuid": "abc",
    "name": "Player", "email": "p@example.com", "refresh_token": "ms-refresh", "user_properties": "{}",
    "meta": {"type": "Xbox", "access_token_expires_in": 1700000000000, "demo": false},
    "xboxAccount": {"xuid": "1", "gamertag": "G", "ageGroup": "Adult"},
    "profile": {"skins": [{"id": "s"}], "capes": []}
  })");
}

Json array_form() {
  return Json::parse(R"(["a", "b", "c", "d", "e", "f", "{}", ["Xbox", 5, true], ["1", "2", "3"], [[], []]])");
}

struct Row {
  const char* what;
  std::function<Json()> input;
  const char* error;  // nullptr: reads
};

TEST(AccountReader, EachInputGivesItsRecordOrTheFirstFault) {
  const std::vector<Row> rows = {
      {"further keys, also in meta, are ignored",
       [] {
         Json v = full_record();
         v["isLoggedIn"] = true;
         v["username"] = "Player";
         v["lastLoginAt"] = "1";
         v["meta"]["accessToken"] = "x";
         v["meta"]["refreshToken"] = 1;
         v["meta"]["xuid"] = nullptr;
         return v;
       },
       nullptr},
      {"tokens in camel case only",
       [] {
         Json v = full_record();
         for (const char* k : {"access_token", "client_token", "refresh_token"}) v.erase(k);
         v["accessToken"] = "a";
         v["clientToken"] = "c";
         v["refreshToken"] = "r";
         return v;
       },
       "missing field `access_token`"},
      {"a key that differs in case is no member",
       [] {
         Json v = full_record();
         v.erase("profile");
         v["Profile"] = Json::object();
         return v;
       },
       "missing field `profile`"},
      {"empty profile object", [] { Json v = full_record(); v["profile"] = Json::object(); return v; }, nullptr},
      {"meta null", [] { Json v = full_record(); v["meta"] = nullptr; return v; },
       "invalid type: null, expected struct AuthMeta"},
      {"profile null", [] { Json v = full_record(); v["profile"] = nullptr; return v; },
       "invalid type: null, expected struct ProfileData"},
      {"skins null", [] { Json v = full_record(); v["profile"]["skins"] = nullptr; return v; },
       "invalid type: null, expected a sequence"},
      {"expiry 1.7e12", [] { Json v = full_record(); v["meta"]["access_token_expires_in"] = 1.7e12; return v; },
       "invalid type: floating point `1700000000000.0`, expected i64"},
      {"expiry 2.5e-3", [] { Json v = full_record(); v["meta"]["access_token_expires_in"] = 2.5e-3; return v; },
       "invalid type: floating point `0.0025`, expected i64"},
      {"expiry -1.5", [] { Json v = full_record(); v["meta"]["access_token_expires_in"] = -1.5; return v; },
       "invalid type: floating point `-1.5`, expected i64"},
      {"expiry 2^63",
       [] {
         Json v = full_record();
         v["meta"]["access_token_expires_in"] = Json::parse("9223372036854775808");
         return v;
       },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"expiry as text", [] { Json v = full_record(); v["meta"]["access_token_expires_in"] = "1"; return v; },
       "invalid type: string \"1\", expected i64"},
      {"demo as text with a quote", [] { Json v = full_record(); v["meta"]["demo"] = "a\"b"; return v; },
       "invalid type: string \"a\\\"b\", expected a boolean"},
      {"a type error comes before a missing member",
       [] {
         Json v = full_record();
         v.erase("access_token");
         v["client_token"] = 5;
         return v;
       },
       "invalid type: integer `5`, expected a string"},
      {"members are taken in key order: meta before uuid",
       [] {
         Json v = full_record();
         v["uuid"] = true;
         v["meta"] = Json::array();
         return v;
       },
       "invalid length 0, expected struct AuthMeta with 3 elements"},
      {"absent members are named in table order",
       [] {
         Json v = full_record();
         v.erase("uuid");
         v.erase("client_token");
         return v;
       },
       "missing field `client_token`"},
      {"xboxAccount without xuid", [] { Json v = full_record(); v["xboxAccount"].erase("xuid"); return v; },
       "missing field `xuid`"},
      {"a map where a text belongs", [] { Json v = full_record(); v["name"] = Json::object(); return v; },
       "invalid type: map, expected a string"},
      {"not an object or array", [] { return Json("x"); }, "invalid type: string \"x\", expected struct AuthResponse"},
      {"array of 10", [] { return array_form(); }, nullptr},
      {"array of 9",
       [] {
         Json v = array_form();
         v.erase(9);
         return v;
       },
       "invalid length 9, expected struct AuthResponse with 10 elements"},
      {"array of 11",
       [] {
         Json v = array_form();
         v.push_back(1);
         return v;
       },
       "invalid length 11, expected fewer elements in array"},
      {"a bad element before the length", [] { Json v = array_form(); v[2] = 1; v.erase(9); return v; },
       "invalid type: integer `1`, expected a string"},
      {"profile as three arrays", [] { Json v = array_form(); v[9] = Json::parse("[[], [], []]"); return v; },
       "invalid length 3, expected fewer elements in array"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto read = read_auth_response(row.input());
    if (row.error) {
      EXPECT_THAT(read, testsupport::FailsWith(std::string(row.error)));
    } else {
      EXPECT_THAT(read, Succeeded());
    }
  }
}

TEST(AccountReader, ReadsMembersWhereverTheyStand) {
  auto extremes = full_record();
  extremes["meta"]["access_token_expires_in"] = -1;
  auto read = read_auth_response(extremes);
  ASSERT_THAT(read, Succeeded());
  EXPECT_EQ(read->meta.access_token_expires_in, -1);
  EXPECT_EQ(read->access_token, "mc-token");
  EXPECT_EQ(read->profile.skins, (std::vector<Json>{Json{{"id", "s"}}}));

  extremes["meta"]["access_token_expires_in"] = Json::parse("9223372036854775807");
  EXPECT_EQ(read_auth_response(extremes)->meta.access_token_expires_in, INT64_MAX);

  auto positional = read_auth_response(array_form());
  ASSERT_THAT(positional, Succeeded());
  EXPECT_EQ(positional->user_properties, "{}");
  EXPECT_EQ(positional->meta, (AuthMeta{"Xbox", 5, true}));
  EXPECT_EQ(positional->xboxAccount, (XboxAccount{"1", "2", "3"}));

  // A profile takes 0, 1 or 2 elements; the missing ones are empty lists.
  EXPECT_EQ(read_profile_data(Json::array()), (ProfileData{}));
  const ProfileData one_skin{{Json(1)}, {}};
  EXPECT_EQ(read_profile_data(Json::parse("[[1]]")), one_skin);
  EXPECT_EQ(read_profile_data(Json::object()), (ProfileData{}));
}

TEST(AccountWriters, WriteEveryMemberAndReadBackEqual) {
  EXPECT_EQ(serialize_xbox_account({}).dump(), R"({"ageGroup":"","gamertag":"","xuid":""})");
  EXPECT_EQ(serialize_profile_data({}).dump(), R"({"capes":[],"skins":[]})");

  const XboxAccount xbox{"2535", "Gamer \"Tag\"", "Adult"};
  const ProfileData profile{{Json{{"id", "s1"}, {"base64", "data:image/png;base64,AA=="}}, Json(3), Json()},
                            {Json("cape"), Json::array({1, 2})}};
  Json record = full_record();
  record["xboxAccount"] = serialize_xbox_account(xbox);
  record["profile"] = serialize_profile_data(profile);
  auto read = read_auth_response(record);
  ASSERT_THAT(read, Succeeded());
  EXPECT_EQ(read->xboxAccount, xbox);
  EXPECT_EQ(read->profile, profile);
}

}  // namespace
}  // namespace mcl::testing
