// Account commands through the dispatcher: page form of every account, ids, logged-in marks, saves.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/src/db/db_fixture.hpp"

namespace {

using testsupport::envelope;
using AccountCommands = testsupport::DbCommandsTest;

// Puts token members at the top level, in meta and inside an array, next to names that only
// resemble them: "token", "Access_Token" and "access_token_expires_in" have to survive. The id 99
// and createdAt "1" are there to be overruled by the store.
constexpr const char* kAlice =
    R"({"username":"alice","email":"a@x.org","uuid":"u-1","type":"microsoft","isLoggedIn":true,"id":99,)"
    R"("createdAt":"1","access_token":"tok-a","refresh_token":"tok-r","name":"Alice",)"
    R"("meta":{"accessToken":"m-a","refreshToken":"m-r","xuid":"x1"},)"
    R"("profile":{"skins":[{"access_token":"s-a","id":"sk1"},{"id":"sk2","rawJson":"{}"}]},)"
    R"("access_token_expires_in":60,"token":"kept","Access_Token":"kept too"})";

// What the page should get for kAlice. The fixed members come first, the additional ones follow in
// byte order, which puts the capital "A" ahead, and the two times close the object. The tokens and
// rawJson are gone at every depth.
std::string alice_page_form(const std::string& created, const std::string& updated, bool logged_in = true) {
  return std::string(R"({"id":1,"username":"alice","email":"a@x.org","uuid":"u-1","type":"microsoft","isLoggedIn":)") +
         (logged_in ? "true" : "false") +
         R"(,"Access_Token":"kept too","access_token_expires_in":60,"meta":{"xuid":"x1"},"name":"Alice",)"
         R"("profile":{"skins":[{"id":"sk1"},{"id":"sk2"}]},"token":"kept","createdAt":")" +
         created + R"(","updatedAt":")" + updated + R"("})";
}

// An account created without usable data. User name and email are written even when empty, while
// uuid and type are left out when they have no value.
std::string bare_account(std::uint32_t id, const std::string& time, bool logged_in = false) {
  return R"({"id":)" + std::to_string(id) + R"(,"username":"","email":"","isLoggedIn":)" +
         (logged_in ? "true" : "false") + R"(,"createdAt":")" + time + R"(","updatedAt":")" + time + R"("})";
}

TEST_F(AccountCommands, AnEmptyStoreHasNoAccountsAndNoCurrentOne) {
  EXPECT_EQ(ok("db_get_accounts"), R"({"success":true,"data":[]})");
  EXPECT_EQ(ok("db_get_current_account"), R"({"success":true,"data":null})");
  EXPECT_EQ(ok("db_logout_user"), R"({"success":true,"data":true})");
  EXPECT_TRUE(std::filesystem::exists(store_path)) << "logging out saves even without accounts";
}

// Checks both sides of the same account: each answer to the page lacks the tokens, while the file
// keeps them.
TEST_F(AccountCommands, AccountsReachThePageWithoutAnyTokenMember) {
  // The time comes from the fixture's clock, which these tests move by hand, so one text serves
  // for all the answers that follow.
  const std::string t = now_text();
  EXPECT_EQ(ok_with("db_create_account", kAlice), envelope("1"));
  EXPECT_EQ(ok("db_get_accounts"), envelope("[" + alice_page_form(t, t) + "]"));
  EXPECT_EQ(ok("db_get_current_account"), envelope(alice_page_form(t, t)));

  // The tokens stay stored, protected.
  const auto stored = on_disk().userAccounts.at(0);
  ASSERT_TRUE(stored.extra.at("access_token").is_string());
  // Only the prefix is compared. It tells a protected value from the plain "tok-a" that was sent
  // in.
  EXPECT_TRUE(stored.extra.at("access_token").get<std::string>().starts_with("enc:v2:"));
  EXPECT_TRUE(stored.extra.at("meta").at("refreshToken").get<std::string>().starts_with("enc:v2:"));

  // Logging out keeps them; logging in again does not hand them out either.
  EXPECT_EQ(ok("db_logout_user"), R"({"success":true,"data":true})");
  EXPECT_EQ(ok("db_get_current_account"), envelope("null"));
  EXPECT_TRUE(on_disk().userAccounts.at(0).extra.contains("access_token"));
  EXPECT_EQ(ok_with("db_login_user", "1"), envelope(alice_page_form(t, t)));
}

TEST_F(AccountCommands, CreatedAccountsGetConsecutiveIdsThatAreNeverGivenAgain) {
  const std::string t = now_text();
  // A payload that is not an object still creates an account, with empty fields. Creating does not
  // reject its input the way logging in and deleting do.
  EXPECT_EQ(ok_with("db_create_account", "null"), envelope("1"));
  EXPECT_EQ(ok_with("db_create_account", "[1,2]"), envelope("2"));
  EXPECT_EQ(ok_with("db_create_account", R"({"username":"bob"})"), envelope("3"));
  EXPECT_EQ(ok_with("db_create_account", R"({"username":"bob"})"), envelope("4"));
  EXPECT_EQ(ok("db_get_accounts"),
            envelope("[" + bare_account(1, t) + "," + bare_account(2, t) + R"(,{"id":3,"username":"bob","email":"",)"
                     R"("isLoggedIn":false,"createdAt":")" + t + R"(","updatedAt":")" + t +
                     R"("},{"id":4,"username":"bob","email":"","isLoggedIn":false,"createdAt":")" + t +
                     R"(","updatedAt":")" + t + R"("}])"));
  EXPECT_EQ(ok_with("db_delete_account", "4"), envelope("true"));
  EXPECT_EQ(ok("db_delete_all_accounts"), envelope("true"));
  EXPECT_EQ(ok("db_get_accounts"), envelope("[]"));
  // Accounts 1 to 4 are gone, yet the next id is 5. The number comes from a stored counter and not
  // from the accounts that are left, so an old id can never point to a new account.
  EXPECT_EQ(ok_with("db_create_account", "{}"), envelope("5"));
  EXPECT_EQ(on_disk(), memory());
}

// The mark is a member of each account, not one shared setting. Creating an account leaves the
// other marks alone, whereas logging in rewrites all of them.
TEST_F(AccountCommands, LoggingInMarksExactlyTheAccountsWithTheId) {
  const std::string t = now_text();
  ok_with("db_create_account", R"({"isLoggedIn":true})");
  ok_with("db_create_account", R"({"isLoggedIn":true})");
  ok_with("db_create_account", "{}");
  // Two accounts can be marked at once; the first in the list is the current one.
  EXPECT_EQ(ok("db_get_current_account"), envelope(bare_account(1, t, true)));

  // Moves the clock so that a changed updatedAt would differ from t and show up in the next
  // answer.
  clock.advance(std::chrono::minutes(1));
  EXPECT_EQ(ok_with("db_login_user", "3"), envelope(bare_account(3, t, true)));  // no timestamp moves
  EXPECT_EQ(ok("db_get_current_account"), envelope(bare_account(3, t, true)));
  std::vector<bool> marks;
  for (const auto& a : on_disk().userAccounts) marks.push_back(a.isLoggedIn);
  EXPECT_EQ(marks, (std::vector<bool>{false, false, true}));

  // Logging in the account that already is rewrites the file all the same.
  auto before = file_identity();
  EXPECT_EQ(ok_with("db_login_user", "3"), envelope(bare_account(3, t, true)));
  // A new file identity shows that a save took place even though the content is the same.
  EXPECT_NE(file_identity(), before);

  // An id nobody has logs everybody out, saves and answers null.
  before = file_identity();
  EXPECT_EQ(ok_with("db_login_user", "42"), envelope("null"));
  EXPECT_NE(file_identity(), before);
  for (const auto& a : on_disk().userAccounts) EXPECT_FALSE(a.isLoggedIn);

  // Deleting the logged-in account leaves no current account.
  ok_with("db_login_user", "2");
  EXPECT_EQ(ok_with("db_delete_account", "2"), envelope("true"));
  EXPECT_EQ(ok("db_get_current_account"), envelope("null"));
}

// Logging in and deleting take the id strictly: the call is rejected before memory or file is
// touched.
TEST_F(AccountCommands, AnIdMustBeAWholeNumberInRange) {
  ok_with("db_create_account", "{}");
  ok_with("db_create_account", "{}");
  ok_with("db_create_account", "{}");
  ok_with("db_login_user", "1");
  const auto before = memory();
  const auto file_before = file_identity();
  // 3.0 and 3e0 equal 3 but are floating-point numbers in JSON, so they are refused. 4294967296 is
  // 2^32, one more than 32 bits can hold; cutting it down would give 0.
  for (const char* payload : {R"("3")", "3.0", "3e0", R"({"id":3})", "null", "-1", "4294967296", "true"}) {
    for (const char* command : {"db_login_user", "db_delete_account"}) {
      SCOPED_TRACE(std::string(command) + " " + payload);
      EXPECT_FALSE(call_with(command, payload).resolved());
    }
  }
  // The argument is missing altogether here, not just of the wrong type.
  EXPECT_FALSE(call("db_login_user", "{}").resolved());
  EXPECT_EQ(memory(), before);
  EXPECT_EQ(file_identity(), file_before);
}

// Updating is more lenient than logging in: a request that names no account is answered with null
// and is not rejected, and a large id is cut to its low 32 bits.
TEST_F(AccountCommands, UpdateChangesTheFirstAccountWithTheLowBitsOfTheId) {
  const std::string t0 = now_text();
  ok_with("db_create_account", R"({"username":"a","email":"e","uuid":"u","type":"t"})");
  ok_with("db_create_account", "{}");
  ok_with("db_create_account", "{}");
  clock.advance(std::chrono::seconds(30));
  const std::string t1 = now_text();

  // The page may send anything as the request; only an unsigned integer id names an account.
  for (const char* request : {R"({"id":"1","patch":{"username":"x"}})", R"({"patch":{"username":"x"}})",
                              R"({"id":-1,"patch":{"username":"x"}})", R"({"id":1.0,"patch":{"username":"x"}})",
                              R"({"id":null})", R"([1])", R"("1")"}) {
    SCOPED_TRACE(request);
    const auto before = file_identity();
    EXPECT_EQ(ok_with("db_update_account", request), envelope("null"));
    EXPECT_EQ(file_identity(), before) << "nothing changes for an unknown id";
  }

  // 4294967297 is 2^32 + 1, so its low bits name account 1. In the patch, null or a number removes
  // uuid and type, null leaves the email as it was, and "yes" does not count as logged in. An
  // unknown member such as note is stored even when null. id and createdAt cannot be patched.
  EXPECT_EQ(ok_with("db_update_account",
                    R"({"id":4294967297,"patch":{"uuid":null,"email":null,"type":7,"note":null,"username":"b",)"
                    R"("isLoggedIn":"yes","access_token":"fresh","id":8,"createdAt":"0"}})"),
            envelope(R"({"id":1,"username":"b","email":"e","isLoggedIn":false,"note":null,"createdAt":")" + t0 +
                     R"(","updatedAt":")" + t1 + R"("})"));
  // The patched token was left out of the answer above but still has to reach the file, protected
  // like one given at creation.
  const auto stored = on_disk().userAccounts.at(0);
  EXPECT_TRUE(stored.extra.at("access_token").get<std::string>().starts_with("enc:v2:"));

  // Without a patch, or with one that is not an object, only `updatedAt` moves.
  clock.advance(std::chrono::seconds(30));
  const std::string t2 = now_text();
  // The clock stands still during the loop, so all three requests give the same updatedAt.
  for (const char* request : {R"({"id":2})", R"({"id":2,"patch":[1]})", R"({"id":2,"patch":"x"})"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(ok_with("db_update_account", request),
              envelope(R"({"id":2,"username":"","email":"","isLoggedIn":false,"createdAt":")" + t0 +
                       R"(","updatedAt":")" + t2 + R"("})"));
  }
  EXPECT_EQ(on_disk(), memory());
}

// Ids are unique as long as the store hands them out, but a file can hold anything. Logging in and
// deleting then act on every match, while updating stops at the first.
TEST_F(AccountCommands, RepeatedIdsFromAHandEditedFileAreAllMatched) {
  testsupport::write_text(
      store_path,
      R"({"userAccounts":[{"id":5,"username":"first","email":"","isLoggedIn":false,"createdAt":"1","updatedAt":"1"},)"
      R"({"id":5,"username":"second","email":"","isLoggedIn":false,"createdAt":"1","updatedAt":"1"},)"
      R"({"id":6,"username":"other","email":"","isLoggedIn":true,"createdAt":"1","updatedAt":"1"}],)"
      R"("metadata":{"nextUserAccountId":7}})");
  // The file was written behind the store's back, so it has to be opened again before the commands
  // see it.
  open_store();
  // Both accounts with id 5 get marked, and the answer shows the last of them.
  EXPECT_EQ(ok_with("db_login_user", "5"),
            envelope(R"({"id":5,"username":"second","email":"","isLoggedIn":true,"createdAt":"1","updatedAt":"1"})"));
  auto accounts = memory().userAccounts;
  EXPECT_TRUE(accounts[0].isLoggedIn);
  EXPECT_TRUE(accounts[1].isLoggedIn);
  EXPECT_FALSE(accounts[2].isLoggedIn);

  // Only the first match changes, unlike the login above; the second keeps its empty email.
  ok_with("db_update_account", R"({"id":5,"patch":{"email":"changed"}})");
  accounts = memory().userAccounts;
  EXPECT_EQ(accounts[0].email, "changed");
  EXPECT_EQ(accounts[1].email, "");

  // Both accounts with the id go at once, which leaves only the one with id 6.
  EXPECT_EQ(ok_with("db_delete_account", "5"), envelope("true"));
  ASSERT_EQ(memory().userAccounts.size(), 1u);
  EXPECT_EQ(memory().userAccounts[0].username, "other");

  // Deleting an id nobody has still rewrites the file.
  const auto before = file_identity();
  EXPECT_EQ(ok_with("db_delete_account", "77"), envelope("true"));
  EXPECT_NE(file_identity(), before);
  EXPECT_EQ(memory().userAccounts.size(), 1u);
}

}  // namespace
