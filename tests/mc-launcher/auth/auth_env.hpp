#pragma once
// The account authentication against the loopback Microsoft services: settings pointing every service at the
// fake, a fake clock, a private runtime to run the coroutines on.

#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "mc-launcher/auth/auth.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/fake_microsoft_services.hpp"
#include "tests/support/run_on.hpp"

namespace mcl::testing {

using Route = testsupport::FakeMicrosoftServices::Route;
using Reply = testsupport::FakeMicrosoftServices::Reply;
using Json = core::json::Json;

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(services.start());
    options.settings = default_auth_settings();
    options.settings.microsoft_base = services.base_url();
    options.settings.xbox_user_auth_base = services.base_url();
    options.settings.xsts_base = services.base_url();
    options.settings.minecraft_base = services.base_url();
    options.settings.redirect_uri = services.base_url() + "/oauth20_desktop.srf";
    options.settings.application_client_id = "1b2c3d4e-0000-4000-8000-00000000abcd";
    options.clock = &clock;
  }

  AuthClient client(std::string client_id = "client-id") {
    return new_auth_client(runtime.executor(), std::move(client_id), "", options);
  }

  template <class T>
  T run(core::Task<T> task) {
    return testsupport::run_on(runtime.executor(), std::move(task));
  }

  // The wall time of the fake clock in Unix milliseconds.
  std::int64_t clock_millis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  }

  static Reply json(const Json& body, int status = 200) { return Reply{.status = status, .body = body.dump()}; }

  testsupport::FakeMicrosoftServices services;
  testsupport::FakeClock clock;
  AuthOptions options;
  core::PrivateRuntime runtime{"auth-test"};
};

}  // namespace mcl::testing
