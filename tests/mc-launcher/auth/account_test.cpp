// The account record: its reader (object and array forms, the first fault's text) and its two writers.

#include "mc-launcher/auth/account.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/expected_matchers.hpp"

namespace mcl::testing {
namespace {

using Json = core::json::Json;
using testsupport::Succeeded;

// Valid object form from which the tests derive their inputs. It reads without a fault as it
// stands, so a fault reported for an edited copy comes from the edits alone.
// ReadsMembersWhereverTheyStand also compares the access token and the single skin with the values
// written here, so they have to change together.
Json full_record() {
  return Json::parse(R"({
    "access_token": "mc-token", "client_token": "0a1b2c3d-0000-4000-8000-000000000001", "uuid": "abc",
    "name": "Player", "email": "p@example.com", "refresh_token": "ms-refresh", "user_properties": "{}",
    "meta": {"type": "Xbox", "access_token_expires_in": 1700000000000, "demo": false},
    "xboxAccount": {"xuid": "1", "gamertag": "G", "ageGroup": "Adult"},
    "profile": {"skins": [{"id": "s"}], "capes": []}
  })");
}

// The same record by position: element 6 is user_properties, 7 is meta, 8 is xboxAccount and 9 is
// profile, the last three being arrays themselves. The letters differ so that swapped elements can
// be told apart.
Json array_form() {
  return Json::parse(R"(["a", "b", "c", "d", "e", "f", "{}", ["Xbox", 5, true], ["1", "2", "3"], [[], []]])");
}

// A change of the input at a JSON pointer: a new value, or the member removed.
struct Edit {
  // The last step "-" stands for the place after an array's end, so {"/-", 1} on the array of 10
  // appends an eleventh element.
  const char* pointer;
  // In the rows, {} gives nullopt and takes the member out, while nullptr gives a JSON null that
  // stays in the record. The reader answers these differently: "missing field" for the first,
  // "invalid type: null" for the second.
  std::optional<Json> value;  // nullopt: removed
};

// Works on its own copy and applies the edits in the order given, so one row can remove /profile
// and then add /Profile.
Json edited(Json value, std::initializer_list<Edit> edits) {
  for (const Edit& e : edits) {
    const Json::json_pointer at(e.pointer);
    if (e.value) {
      // Indexing by a pointer creates a member that is not there yet, which is how rows add keys
      // such as /isLoggedIn.
      value[at] = *e.value;
    } else {
      // Erasing goes through the parent by key, so the parent has to be an object; an array
      // element cannot be removed this way, which is why the array of 9 is built by hand below.
      value[at.parent_pointer()].erase(at.back());
    }
  }
  return value;
}

// One input with its expected outcome; the error text is compared in full, not as a part.
struct Row {
  const char* what;
  Json input;
  const char* error;  // nullptr: reads
};

// The rows also fix which fault wins when there are several. With access_token removed and
// client_token set to 5, the type error of client_token is reported, so absent members are looked
// for after the present ones were read. With uuid set to true and meta to [], meta's fault comes
// first because "meta" sorts before "uuid".
TEST(AccountReader, EachInputGivesItsRecordOrTheFirstFault) {
  // Parsing from text gets 2^63 into the record as an integer, one more than an i64 holds. It has
  // the right type but not the right range, hence "invalid value" where 1.7e12 gives "invalid
  // type".
  const auto big = [](const char* number) { return Json::parse(number); };
  Json nine = array_form();
  nine.erase(9);
  Json bad_before_length = nine;
  // Two faults in one array: element 2 is a number and the tenth element is absent. The expected
  // text is the type error, so elements are checked one by one and the length shows up once they
  // run out.
  bad_before_length[2] = 1;
  const std::vector<Row> rows = {
      {"further keys, also in meta, are ignored",
       edited(full_record(), {{"/isLoggedIn", true},
                              {"/username", "Player"},
                              {"/lastLoginAt", "1"},
                              {"/meta/accessToken", "x"},
                              {"/meta/refreshToken", 1},
                              {"/meta/xuid", nullptr}}),
       nullptr},
      {"tokens in camel case only",
       edited(full_record(), {{"/access_token", {}},
                              {"/client_token", {}},
                              {"/refresh_token", {}},
                              {"/accessToken", "a"},
                              {"/clientToken", "c"},
                              {"/refreshToken", "r"}}),
       "missing field `access_token`"},
      {"a key that differs in case is no member",
       edited(full_record(), {{"/profile", {}}, {"/Profile", Json::object()}}), "missing field `profile`"},
      {"empty profile object", edited(full_record(), {{"/profile", Json::object()}}), nullptr},
      {"meta null", edited(full_record(), {{"/meta", nullptr}}), "invalid type: null, expected struct AuthMeta"},
      {"profile null", edited(full_record(), {{"/profile", nullptr}}),
       "invalid type: null, expected struct ProfileData"},
      {"skins null", edited(full_record(), {{"/profile/skins", nullptr}}), "invalid type: null, expected a sequence"},
      {"expiry 1.7e12", edited(full_record(), {{"/meta/access_token_expires_in", 1.7e12}}),
       "invalid type: floating point, expected i64"},
      {"expiry 2.5e-3", edited(full_record(), {{"/meta/access_token_expires_in", 2.5e-3}}),
       "invalid type: floating point, expected i64"},
      {"expiry -1.5", edited(full_record(), {{"/meta/access_token_expires_in", -1.5}}),
       "invalid type: floating point, expected i64"},
      {"expiry 2^63", edited(full_record(), {{"/meta/access_token_expires_in", big("9223372036854775808")}}),
       "invalid value: integer, expected i64"},
      {"expiry as text", edited(full_record(), {{"/meta/access_token_expires_in", "1"}}),
       "invalid type: string, expected i64"},
      {"demo as text with a quote", edited(full_record(), {{"/meta/demo", "a\"b"}}),
       "invalid type: string, expected a boolean"},
      {"a type error comes before a missing member",
       edited(full_record(), {{"/access_token", {}}, {"/client_token", 5}}),
       "invalid type: integer, expected a string"},
      {"members are taken in key order: meta before uuid",
       edited(full_record(), {{"/uuid", true}, {"/meta", Json::array()}}),
       "invalid length 0, expected struct AuthMeta with 3 elements"},
      {"absent members are named in table order", edited(full_record(), {{"/uuid", {}}, {"/client_token", {}}}),
       "missing field `client_token`"},
      {"xboxAccount without xuid", edited(full_record(), {{"/xboxAccount/xuid", {}}}), "missing field `xuid`"},
      {"a map where a text belongs", edited(full_record(), {{"/name", Json::object()}}),
       "invalid type: map, expected a string"},
      {"not an object or array", Json("x"), "invalid type: string, expected struct AuthResponse"},
      {"array of 10", array_form(), nullptr},
      {"array of 9", nine, "invalid length 9, expected struct AuthResponse with 10 elements"},
      {"array of 11", edited(array_form(), {{"/-", 1}}), "invalid length 11, expected fewer elements in array"},
      {"a bad element before the length", bad_before_length, "invalid type: integer, expected a string"},
      {"profile as three arrays", edited(array_form(), {{"/9", Json::parse("[[], [], []]")}}),
       "invalid length 3, expected fewer elements in array"},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message, as all rows share the checks below.
    SCOPED_TRACE(row.what);
    auto read = read_auth_response(row.input);
    if (row.error) {
      EXPECT_THAT(read, testsupport::FailsWith(std::string(row.error)));
    } else {
      EXPECT_THAT(read, Succeeded());
    }
  }
}

TEST(AccountReader, ReadsMembersWhereverTheyStand) {
  auto extremes = full_record();
  // A negative expiry is a valid i64 and is kept as it is; the reader does not judge whether the
  // time makes sense.
  extremes["meta"]["access_token_expires_in"] = -1;
  auto read = read_auth_response(extremes);
  ASSERT_THAT(read, Succeeded());
  EXPECT_EQ(read->meta.access_token_expires_in, -1);
  EXPECT_EQ(read->access_token, "mc-token");
  // Skins are kept as raw JSON values, so an entry with nothing but an id passes through
  // unchanged.
  EXPECT_EQ(read->profile.skins, (std::vector<Json>{Json{{"id", "s"}}}));

  // The largest accepted value, one below the 2^63 that the table above expects to be refused.
  extremes["meta"]["access_token_expires_in"] = Json::parse("9223372036854775807");
  EXPECT_EQ(read_auth_response(extremes)->meta.access_token_expires_in, INT64_MAX);

  auto positional = read_auth_response(array_form());
  ASSERT_THAT(positional, Succeeded());
  EXPECT_EQ(positional->user_properties, "{}");
  EXPECT_EQ(positional->meta, (AuthMeta{"Xbox", 5, true}));
  EXPECT_EQ(positional->xboxAccount, (XboxAccount{"1", "2", "3"}));

  // A profile takes 0, 1 or 2 elements; the missing ones are empty lists.
  EXPECT_EQ(read_profile_data(Json::array()), (ProfileData{}));
  // Here the outer array has one element, the skin list [1], so capes stays empty. The 1 shows
  // that list entries need not be objects.
  const ProfileData one_skin{{Json(1)}, {}};
  EXPECT_EQ(read_profile_data(Json::parse("[[1]]")), one_skin);
  // Both keys may be absent from a profile object, unlike the record's own members, whose absence
  // is a fault.
  EXPECT_EQ(read_profile_data(Json::object()), (ProfileData{}));
}

TEST(AccountWriters, WriteEveryMemberAndReadBackEqual) {
  // Comparing the dumped text fixes the key names and shows that empty members are written out
  // instead of being left out.
  EXPECT_EQ(serialize_xbox_account({}).dump(), R"({"ageGroup":"","gamertag":"","xuid":""})");
  EXPECT_EQ(serialize_profile_data({}).dump(), R"({"capes":[],"skins":[]})");

  const XboxAccount xbox{"2535", "Gamer \"Tag\"", "Adult"};
  // The lists mix an object, a number, a null, a text and an array, to show that neither writer
  // nor reader filters or converts entries.
  const ProfileData profile{{Json{{"id", "s1"}, {"base64", "data:image/png;base64,AA=="}}, Json(3), Json()},
                            {Json("cape"), Json::array({1, 2})}};
  Json record = full_record();
  // The written parts replace those of a full record, so they come back through the same reader
  // that takes a stored account, not through a separate path.
  record["xboxAccount"] = serialize_xbox_account(xbox);
  record["profile"] = serialize_profile_data(profile);
  auto read = read_auth_response(record);
  ASSERT_THAT(read, Succeeded());
  EXPECT_EQ(read->xboxAccount, xbox);
  EXPECT_EQ(read->profile, profile);
}

}  // namespace
}  // namespace mcl::testing
