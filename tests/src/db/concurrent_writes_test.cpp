// Many store commands at once on the shared async runtime: every call answers once and the file ends equal to
// the document in memory.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/src/db/db_fixture.hpp"

namespace {

using testsupport::Answers;
using ConcurrentStoreCommands = testsupport::DbCommandsTest;

// Starts 200 writes without waiting between them, then waits for every answer before it looks at
// the replies, the document and the file. Each call has its own `Answers`, held by pointer so that
// it stays in place while the vector grows. Reading the state earlier could catch the store
// halfway through the work.
TEST_F(ConcurrentStoreCommands, TwoHundredWritesLeaveTheFileEqualToTheDocument) {
  constexpr int kCalls = 200;
  std::vector<std::unique_ptr<Answers>> answers;
  for (int i = 0; i < kCalls; ++i) {
    std::string command, payload;
    // The remainder spreads the calls evenly, 40 for each of the five commands, which gives the
    // sizes expected below.
    switch (i % 5) {
      case 0:
        command = "db_set_config_value";
        payload = R"({"key":"k)" + std::to_string(i) + R"(","value":"v)" + std::to_string(i) + R"("})";
        break;
      case 1:
        command = "db_create_account";
        payload = R"({"username":"u)" + std::to_string(i) + R"(","access_token":"t)" + std::to_string(i) + R"("})";
        break;
      case 2:
        command = "db_set_auth_data";
        payload = R"({"key":"a)" + std::to_string(i) + R"(","value":"secret )" + std::to_string(i) + R"("})";
        break;
      case 3:
        command = "db_set_volume";
        payload = std::to_string(i % 101);
        break;
      default:
        command = "db_login_user";
        // Ids run from 0 to 39 and may name an account that does not exist at that moment. The
        // call must still answer with success.
        payload = std::to_string(i / 5);
        break;
    }
    answers.push_back(std::make_unique<Answers>());
    ASSERT_TRUE(dispatcher.invoke_handler(testsupport::make_call(
        command, app::CallArguments::json_text(R"({"payload":)" + payload + "}"), app, answers.back()->callback())));
  }
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(answers[i]->received.wait_for_count(1, std::chrono::seconds(60))) << "call " << i;
  }
  for (int i = 0; i < kCalls; ++i) {
    const auto received = answers[i]->received.snapshot();
    ASSERT_EQ(received.size(), 1u) << "call " << i;
    EXPECT_TRUE(received[0].reply.resolved()) << received[0].reply.json;
    EXPECT_TRUE(received[0].reply.json.starts_with(R"({"success":true,"data":)"));
  }

  const auto document = memory();
  EXPECT_EQ(document.appConfig.size(), 40u);
  EXPECT_EQ(document.userAccounts.size(), 40u);
  EXPECT_EQ(document.authData.size(), 40u);
  EXPECT_EQ(document.metadata.nextUserAccountId, 41u);
  // Every id was given once.
  std::vector<std::uint32_t> ids;
  for (const auto& account : document.userAccounts) ids.push_back(account.id);
  // Accounts may be added in any order, so ids are sorted before they are compared with 1 to 40.
  std::sort(ids.begin(), ids.end());
  for (std::uint32_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);

  // Writing the document again and comparing bytes shows that the last save held every change. An
  // older state saved last would differ.
  const auto written = app::store::write_store_document(document);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(testsupport::read_text(store_path), *written);
  EXPECT_FALSE(std::filesystem::exists(app::store::store_temporary_path(store_path)));
}

}  // namespace
