// The player session: normalised uuids, the pending and active slots and their transitions, the session guard and
// the reply shapes, and the end of a session with and without a logout.

#include "src/backend/session.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/backend/replies.hpp"
#include "src/store/store.hpp"
#include "tests/src/tray/app_fakes.hpp"

namespace {

using app::SessionState;
using core::json::Json;
namespace backend = app::backend;

// Checks who may act as the signed-in player, the replies built on that, and what ending a session
// leaves behind. The first tests fill the pending and active slots of an in-memory SessionState
// and read them back through session_allows or under the slots' lock. SessionEndTest adds a store
// with one signed-in account, and its end() refills both slots before each session_end, so an
// empty session afterwards can only be the work of that call. The last test repeats the logout on
// a store whose path cannot be written.
constexpr std::string_view kUuid = "069a79f4-44E9-4726-A5BE-fca90e38aaf5";
constexpr std::string_view kSameUuid = "069a79f444e94726a5befca90e38aaf5";

// Compared as a whole object, so a changed message, a changed code or an additional key fails the
// guard test.
const Json kRefusal{{"success", false},
                    {"error", "Authentification Microsoft requise - reconnectez-vous avec Microsoft"},
                    {"code", "SESSION_REQUIRED"}};

TEST(Session, UuidsAreComparedWithoutDashesAndInLowerCase) {
  EXPECT_EQ(backend::normalize_uuid(kUuid), kSameUuid);
  EXPECT_EQ(backend::normalize_uuid(""), "");
  // Dashes go wherever they stand, doubled or leading, and other characters stay: the text is not
  // checked for being a uuid. É is two bytes in UTF-8, and both must come through unchanged.
  EXPECT_EQ(backend::normalize_uuid("--Ab-É-z_9"), "abÉz_9");  // only ASCII letters change case

  // Runs both ways round, so that normalising only the stored uuid or only the asked one fails one
  // of the two rounds.
  for (auto [set, asked] : {std::pair{kUuid, kSameUuid}, std::pair{kSameUuid, kUuid}}) {
    SessionState session;
    backend::set_active_session(session, set);
    EXPECT_TRUE(backend::session_allows(session, asked));
    // Without a uuid the question is only whether some player is active; the empty session below
    // answers no.
    EXPECT_TRUE(backend::session_allows(session, std::nullopt));
    EXPECT_FALSE(backend::session_allows(session, "someone-else"));
  }
  SessionState empty;
  EXPECT_FALSE(backend::session_allows(empty, std::nullopt));
}

TEST(Session, APendingPlayerBecomesActiveOnlyWhenPromotedByItsOwnUuid) {
  SessionState session;
  EXPECT_FALSE(backend::promote_pending_session(session, kUuid));  // nobody pending

  backend::set_active_session(session, "aaaa");
  backend::set_pending_session(session, kUuid);
  // A new sign-in replaces the pending slot only: the active player stays until the promotion.
  EXPECT_TRUE(backend::session_allows(session, "AAAA"));
  EXPECT_FALSE(backend::session_allows(session, kUuid));

  // A uuid that matches neither slot is refused, and the refusal must leave both slots as they
  // were.
  EXPECT_FALSE(backend::promote_pending_session(session, "bbbb"));
  // The pending uuid is kept in its normalised form, hence kSameUuid although kUuid was set. The
  // guard is a temporary that ends with the statement, so the next line can lock again.
  EXPECT_EQ(core::lock_or_recover(session.slots)->pending, std::string(kSameUuid));
  EXPECT_EQ(core::lock_or_recover(session.slots)->active, "aaaa");

  // Promotion moves the player: the pending slot is emptied and the former active player loses
  // access at once.
  EXPECT_TRUE(backend::promote_pending_session(session, kSameUuid));
  EXPECT_EQ(core::lock_or_recover(session.slots)->pending, std::nullopt);
  EXPECT_TRUE(backend::session_allows(session, kUuid));
  EXPECT_FALSE(backend::session_allows(session, "aaaa"));

  backend::clear_session(session);
  EXPECT_FALSE(backend::session_allows(session, std::nullopt));
}

TEST(Replies, TheSessionGuardAndTheSharedShapes) {
  SessionState session;
  EXPECT_EQ(backend::require_session_reply(session), kRefusal);
  backend::set_pending_session(session, kUuid);  // signed in, not confirmed yet
  EXPECT_EQ(backend::require_session_reply(session), kRefusal);
  // Any active player satisfies the guard, as it compares no uuid; std::nullopt means there is no
  // refusal to send.
  backend::set_active_session(session, "whoever");
  EXPECT_EQ(backend::require_session_reply(session), std::nullopt);

  // The "data" key is present even when its value is null.
  EXPECT_EQ(backend::ok_reply(nullptr), (Json{{"success", true}, {"data", nullptr}}));
  EXPECT_EQ(backend::ok_reply(Json{{"a", {1, 2}}}), (Json{{"success", true}, {"data", {{"a", {1, 2}}}}}));
  EXPECT_EQ(backend::ok_reply(Json::array({1})), (Json{{"success", true}, {"data", Json::array({1})}}));
}

class SessionEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One guard covers all the writes below and is released when SetUp returns, before a test
    // hands the same state to session_end.
    auto guard = core::lock_or_recover(*store.state);
    // The two tokens are not named fields of an account: the logout test looks for them in its
    // `extra` map.
    app::store::create_account(*guard, Json{{"username", "Steve"},
                                            {"uuid", std::string(kSameUuid)},
                                            {"isLoggedIn", true},
                                            {"access_token", "mc-token"},
                                            {"refresh_token", "ms-refresh"}});
    app::store::set_auth_value(*guard, "corv_token", "jwt", "token", std::nullopt);
    app::store::set_auth_value(*guard, "stay_connected", "true", "flag", std::nullopt);
    app::store::set_auth_value(*guard, "vexil_user", "{}", "user_data", std::nullopt);
    // The control value: a logout empties the auth entries above but must keep the configuration.
    app::store::set_config_value(*guard, "theme_hint", "dark", std::nullopt);
  }

  Json end(const std::optional<Json>& payload) {
    backend::set_active_session(session, kUuid);
    backend::set_pending_session(session, "pending");
    return backend::session_end(*store.state, session, payload);
  }
  // Reads both slots under a single lock, so they belong to the same moment.
  bool session_empty() {
    auto slots = core::lock_or_recover(session.slots);
    return !slots->pending && !slots->active;
  }

  testsupport::TestStore store;
  SessionState session;
};

TEST_F(SessionEndTest, AnythingButALogoutEndsTheSessionAndLeavesTheStore) {
  const std::string before = core::fs::read_file(store.path).value_or("");
  // Near misses of the one payload that logs out, an object whose "reason" is exactly the string
  // "logout": wrong case, a trailing space, a number, a bare string, another key. They can share
  // one store because none of them may change it.
  const std::optional<Json> payloads[] = {std::nullopt,
                                          Json::object(),
                                          Json{{"reason", "Logout"}},
                                          Json{{"reason", "logout "}},
                                          Json{{"reason", 1}},
                                          Json("logout"),
                                          Json{{"reasons", "logout"}}};
  for (const auto& payload : payloads) {
    EXPECT_EQ(end(payload), (Json{{"success", true}})) << (payload ? payload->dump() : "none");
    EXPECT_TRUE(session_empty());
  }
  EXPECT_EQ(core::fs::read_file(store.path).value_or(""), before);
}

TEST_F(SessionEndTest, ALogoutSignsEveryAccountOutAndEmptiesTheAuthData) {
  EXPECT_EQ(end(Json{{"reason", "logout"}}), (Json{{"success", true}}));
  EXPECT_TRUE(session_empty());
  // Read back from the file, which shows that the logout was saved and not only applied in memory.
  const auto saved = store.on_disk();
  EXPECT_TRUE(saved.authData.empty());
  // Stops the test here on a wrong size, since the lines below index the first account. The
  // account itself outlives the logout.
  ASSERT_EQ(saved.userAccounts.size(), 1u);
  EXPECT_FALSE(saved.userAccounts[0].isLoggedIn);
  EXPECT_FALSE(saved.userAccounts[0].extra.contains("access_token"));
  EXPECT_FALSE(saved.userAccounts[0].extra.contains("refresh_token"));
  EXPECT_EQ(saved.appConfig.count("theme_hint"), 1u);
}

TEST(SessionEnd, SucceedsWhenTheStoreCannotBeSaved) {
  testsupport::TempDir dir;
  // An ordinary file stands where the store's parent folder would be, so nothing can be created
  // below it, even by root.
  std::ofstream(dir / "not-a-folder") << "x";
  auto protector = platform::make_key_file_data_protector(dir / "keys");
  app::StoreState store(app::store::store_load(dir / "not-a-folder" / "ambervale.json", protector));
  {
    auto guard = core::lock_or_recover(store);
    // Put straight into the data in memory, so that the logout has an entry to clear.
    guard->data.authData["corv_token"] = app::store::AuthDataEntry{"enc:v2:x", "token", std::nullopt, "0", "0"};
  }
  SessionState session;
  backend::set_active_session(session, kUuid);
  // The failed save does not show in the reply, and both the session and the auth data in memory
  // are still cleared.
  EXPECT_EQ(backend::session_end(store, session, Json{{"reason", "logout"}}), (Json{{"success", true}}));
  EXPECT_FALSE(backend::session_allows(session));
  EXPECT_TRUE(core::lock_or_recover(store)->data.authData.empty());
}

}  // namespace
