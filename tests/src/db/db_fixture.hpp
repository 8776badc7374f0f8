#pragma once
// A store in a private folder behind the real dispatcher: calls go through the command table and run on the
// shared async runtime, the way the page's calls do.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/protect/protect.hpp"
#include "src/db/db_bodies.hpp"
#include "src/dispatch/command_bodies.hpp"
#include "src/dispatch/dispatcher.hpp"
#include "src/store/store.hpp"
#include "tests/src/dispatch/fake_app.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace testsupport {

namespace fs = std::filesystem;
using core::json::Json;

// 2025-01-01T00:00:00Z, where the fake clock starts.
inline constexpr std::int64_t kStartSeconds = 1735689600;

inline std::string seconds_text(std::int64_t s) { return std::to_string(s); }

inline std::string envelope(const std::string& data) { return R"({"success":true,"data":)" + data + "}"; }

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class DbCommandsTest : public ::testing::Test {
 protected:
  DbCommandsTest() { open_store(); }

  // (Re)loads the store from its file and registers it as the application's managed store.
  void open_store() {
    store = std::make_shared<app::StoreState>(app::store::store_load(store_path, protector, &clock));
    app = std::make_shared<FakeApp>();
    app->states().manage(store);
  }

  app::CallReply call(const std::string& command, const std::string& arguments = "{}") {
    Answers answers;
    EXPECT_TRUE(dispatcher.invoke_handler(
        make_call(command, app::CallArguments::json_text(arguments), app, answers.callback())));
    EXPECT_TRUE(answers.received.wait_for_count(1, std::chrono::seconds(30))) << command << " never answered";
    const auto received = answers.received.snapshot();
    EXPECT_EQ(received.size(), 1u);
    if (received.empty()) return {app::CallReply::Kind::Reject, "\"no answer\""};
    return received.front().reply;
  }

  // The reply text of a call that must resolve.
  std::string ok(const std::string& command, const std::string& arguments = "{}") {
    const auto reply = call(command, arguments);
    EXPECT_TRUE(reply.resolved()) << command << " " << arguments << " -> " << reply.json;
    return reply.json;
  }

  // The payload given as JSON text.
  std::string ok_with(const std::string& command, const std::string& payload) {
    return ok(command, R"({"payload":)" + payload + "}");
  }
  app::CallReply call_with(const std::string& command, const std::string& payload) {
    return call(command, R"({"payload":)" + payload + "}");
  }

  app::store::StoreData memory() {
    auto guard = core::lock_or_recover(*store);
    return guard->data;
  }

  template <class F>
  void edit(F&& change) {
    auto guard = core::lock_or_recover(*store);
    change(guard->data);
  }

  app::store::StoreData on_disk() {
    auto data = app::store::read_store_document(read_text(store_path), "0");
    EXPECT_TRUE(data.has_value()) << (data ? "" : data.error().message);
    return data ? *data : app::store::StoreData{};
  }

  // Each save replaces the file by a new one: its inode tells whether a call wrote it.
  ino_t file_identity() const {
    struct stat st{};
    return ::stat(store_path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::string now_text() const {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count());
  }

  TempDir dir;
  FakeClock clock;
  std::shared_ptr<platform::DataProtector> protector = platform::make_key_file_data_protector(dir / "keys");
  fs::path store_path = dir / "data" / "ambervale.json";
  std::shared_ptr<app::StoreState> store;
  std::shared_ptr<FakeApp> app;
  app::Dispatcher dispatcher{store_bodies()};

  static app::CommandBodies store_bodies() {
    app::CommandBodies bodies;
    app::add_store_bodies(bodies.store);
    return bodies;
  }
};

}  // namespace testsupport
