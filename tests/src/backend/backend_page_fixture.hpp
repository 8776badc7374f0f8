#pragma once
// The launcher program end to end with the backend fake as its backend and front end: a private virtual display,
// the program in a home of its own, the front page the test gives (its reports come back on "/report"), and the
// store and log the program leaves in that home.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/protect/protect.hpp"
#include "src/game/stored_account.hpp"
#include "src/store/store.hpp"
#include "tests/src/backend/sample_account.hpp"
#include "tests/src/shell/e2e_harness.hpp"
#include "tests/src/shell/x11_probe.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp_dir.hpp"

namespace testsupport {

class BackendPageTest : public ::testing::Test {
 protected:
  // `front_page`: the page of GET "/" ("{{cookie}}" stands for the request's Cookie header).
  explicit BackendPageTest(std::string front_page) : front_page_(std::move(front_page)) {}

  void SetUp() override {
    ASSERT_TRUE(display.started()) << "Xvfb did not start";
    probe = std::make_unique<X11Probe>(display.name());
    ASSERT_TRUE(probe->connected());
    backend.set_front_page(front_page_);
    backend.route("POST", "/report", [](const RecordedRequest&) { return ScriptedReply(204); });
    ASSERT_TRUE(backend.start());
  }

  // The launcher, its front end admitted from the fake's origin.
  std::unique_ptr<LauncherProcess> start(std::map<std::string, std::string> env) {
    env.emplace("AMBERVALE_TEST_FRONTEND_ORIGINS", backend.url(""));
    return std::make_unique<LauncherProcess>(LAUNCHER_TEST_PROGRAM, home.path(), display.name(), std::move(env));
  }

  // The store the launcher will find, with these auth values.
  void seed_store(const std::map<std::string, std::string>& auth) {
    const auto data = LauncherProcess::app_data_dir(home.path());
    std::filesystem::create_directories(data);
    auto store = app::store::store_load(data / "ambervale.json", platform::make_key_file_data_protector(data));
    for (const auto& [key, value] : auth) app::store::set_auth_value(store, key, value, "token", std::nullopt);
  }
  // The stored Microsoft account of a signed-in player, logged in.
  void seed_account(std::int64_t minecraft_expiry) {
    const mcl::AuthResponse record = sample_account(minecraft_expiry);
    const auto data = LauncherProcess::app_data_dir(home.path());
    std::filesystem::create_directories(data);
    auto store = app::store::store_load(data / "ambervale.json", platform::make_key_file_data_protector(data));
    app::store::create_account(store, app::build_stored_microsoft_account(record));
  }
  app::store::StoreData store_on_disk() {
    std::ifstream in(LauncherProcess::app_data_dir(home.path()) / "ambervale.json");
    std::stringstream text;
    text << in.rdbuf();
    auto data = app::store::read_store_document(text.str(), "0");
    EXPECT_TRUE(data.has_value());
    return data ? *data : app::store::StoreData{};
  }

  // The pages' reports of this kind, in arrival order.
  std::vector<nlohmann::json> reports(const std::string& kind) {
    std::vector<nlohmann::json> out;
    for (const auto& request : backend.requests("POST", "/report")) {
      auto report = nlohmann::json::parse(request.body, nullptr, false);
      if (report.is_object() && report["kind"] == kind) out.push_back(report["data"]);
    }
    return out;
  }
  bool wait_for_report(const std::string& kind, std::size_t count = 1) {
    return eventually([&] { return reports(kind).size() >= count; });
  }

  std::vector<std::string> log() { return LauncherProcess::log_lines(home.path()); }
  bool logged(const std::string& line) {
    auto lines = log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string whole_log() {
    std::ifstream in(LauncherProcess::app_data_dir(home.path()) / "logs" / "main.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir home;
  VirtualDisplay display;
  std::unique_ptr<X11Probe> probe;
  FakeBackend backend;

 private:
  std::string front_page_;
};

}  // namespace testsupport
