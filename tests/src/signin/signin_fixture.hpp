#pragma once
// What the sign-in area's backend tests run on: the backend fake with the sign-in routes, a backend connection to
// it on a fake clock, a store in a private folder with one Microsoft account, the device keys, the pending login
// and the services that tie them, and a driver that runs a coroutine while moving the fake clock past every wait.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "src/backend/backend.hpp"
#include "src/backend/session.hpp"
#include "src/signin/backend_login.hpp"
#include "src/store/app_store.hpp"
#include "src/store/operations.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/fake_signin_backend.hpp"
#include "tests/support/temp_dir.hpp"

namespace testsupport {

inline const std::string kTestDeviceTag = "test-device-01\n";
inline const std::string kPlayerUuid = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

class SigninBackendTest : public ::testing::Test {
 protected:
  SigninBackendTest()
      : routes(fake, SigninRoutes::Options{.device_tag_line = kTestDeviceTag,
                                           .session_token = "backend-token",
                                           .confirmation_code = "123456"}) {}

  void SetUp() override {
    ASSERT_TRUE(fake.start());
    connection = std::make_unique<app::backend::BackendConnection>(app::backend::ConnectionSettings{
        .fallback_address = fake.url(""),
        .request_timeout = std::chrono::milliseconds(1000),
        .environment = [](const char*) -> std::optional<std::string> { return std::nullopt; },
        .clock = &clock,
        .executor = {},
        .ca_file = std::nullopt});
    platform::ProtectKey key{};
    key.fill(3);
    protector = platform::make_fixed_key_data_protector(key);
    store = std::make_shared<app::StoreState>(app::store::store_load(dir / "ambervale.json", protector));
    keys = std::make_unique<app::signin::DeviceKeys>(app::signin::DeviceKeys::Options{kTestDeviceTag, &clock});
    keys->set_folder(dir / "data");
    keys->set_protector_source([p = protector] { return p; });
    app::signin::FingerprintSources sources;
    sources.system.files = {dir / "machine-id"};
    sources.app_id = "com.example.app";
    sources.platform = "win32";
    sources.arch = "x64";
    {
      std::ofstream(dir / "machine-id") << "0123456789abcdef0123456789abcdef\n";
    }
    services = std::make_unique<app::signin::SigninServices>(app::signin::SigninServices{
        *connection, *keys, sources, clock, [] { return std::chrono::milliseconds(1500); }, pending, cancel});
  }

  // Adds a stored Microsoft account (its tokens protected by the store).
  void add_account(const std::string& uuid, core::json::Json extra = {}) {
    core::json::Json account{{"username", "FakePlayer"},
                             {"email", "player@example.com"},
                             {"uuid", uuid},
                             {"type", "microsoft"},
                             {"access_token", "mc-access-token"},
                             {"xboxAccount", {{"gamertag", "FakeGamer"}, {"xuid", "2535400000000001"}}}};
    for (auto& [k, v] : extra.items()) account[k] = v;
    app::store::create_account(*core::lock_or_recover(*store), account);
  }

  // Runs `task` to its end, moving the fake clock past each wait as soon as something sleeps on it (by the
  // longest wait of the area, 15 s: the rate limit's window of 60 s still holds the requests just made).
  template <class T>
  T drive(core::Task<T> task) {
    auto done = asio::co_spawn(core::shared_runtime().executor(), std::move(task), asio::use_future);
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (clock.wait_for_sleepers(1, std::chrono::milliseconds(5))) clock.advance(std::chrono::seconds(15));
    }
    return done.get();
  }

  FakeBackend fake;
  SigninRoutes routes;
  FakeClock clock;
  TempDir dir;
  std::unique_ptr<app::backend::BackendConnection> connection;
  std::shared_ptr<const platform::DataProtector> protector;
  std::shared_ptr<app::StoreState> store;
  std::unique_ptr<app::signin::DeviceKeys> keys;
  app::signin::PendingLogin pending;
  core::CancellationToken cancel;
  std::unique_ptr<app::signin::SigninServices> services;
  app::SessionState session;
};

}  // namespace testsupport
