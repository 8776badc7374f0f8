// The choice of the backend and front-end addresses: the variables when set (nothing probed), else the primary
// addresses when they answer below 500, else the fallbacks, with the choice logged and the base address written.

#include "src/endpoints/endpoint_resolver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_backend.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using testing::ElementsAre;
using testsupport::FakeBackend;
using testsupport::ScriptedReply;
namespace backend = app::backend;
namespace endpoints = app::endpoints;

// An address that none of the tests expect, so a base still at this value cannot pass for a chosen
// one.
backend::ConnectionSettings unused_fallback() {
  backend::ConnectionSettings settings;
  settings.fallback_address = "https://unused.example";
  return settings;
}

// Each test gets a fresh server, connection and log capture. A test may overwrite the addresses
// and resolver settings before it calls the resolver.
class EndpointResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server must be running before its addresses are taken below; if it cannot start, the
    // assertion ends the test here.
    ASSERT_TRUE(primary.start());
    // The order is primary backend, fallback backend, primary front end, fallback front end. Both
    // primaries are the same fake server, told apart by path.
    addresses = {primary.url(""), "https://fallback-backend.example", primary.url("/front/"),
                 "https://fallback-front.example/"};
  }

  // On failure the expectation is recorded and empty endpoints are returned, so the caller's
  // comparisons fail normally instead of reading a missing value.
  endpoints::ChosenEndpoints choose(const endpoints::EndpointVariables& variables) {
    auto chosen = endpoints::choose_endpoints(addresses, variables, connection, resolver);
    EXPECT_TRUE(chosen.has_value());
    return chosen.value_or(endpoints::ChosenEndpoints{});
  }

  FakeBackend primary;
  endpoints::EndpointAddresses addresses;
  endpoints::ResolverSettings resolver;
  backend::BackendConnection connection{unused_fallback()};
  testsupport::LogCapture logs;
};

TEST_F(EndpointResolverTest, BothVariablesSetProbeNothingAndAreUsedAsTheyAre) {
  // The backend variable comes first, the front end's second.
  const auto chosen = choose({"https://b.example/", "https://f.example/app"});
  EXPECT_EQ(chosen.backend, "https://b.example/");
  EXPECT_EQ(chosen.frontend, "https://f.example/app");
  EXPECT_TRUE(primary.requests().empty());
  EXPECT_THAT(logs.messages(), ElementsAre("[EndpointResolver] backend (sans sonde) -> https://b.example/",
                                           "[EndpointResolver] frontend (sans sonde) -> https://f.example/app"));
  // The base keeps its trailing "/", yet joining "/api/health" to it gives a single slash.
  EXPECT_EQ(connection.base(), "https://b.example/");
  EXPECT_EQ(connection.url("/api/health"), "https://b.example/api/health");
}

TEST_F(EndpointResolverTest, AnAddressIsProbedOnlyWhenItsVariableIsNotSet) {
  // With the front end set by its variable, the one request counted below can only be the
  // backend's probe.
  const auto chosen = choose({std::nullopt, "https://f.example/"});
  EXPECT_EQ(chosen.backend, primary.url(""));
  const auto requests = primary.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/health");
  EXPECT_EQ(requests[0].header("x-corv-launcher"), std::nullopt);  // the resolver's own client
  EXPECT_THAT(logs.messages(), ElementsAre("[EndpointResolver] backend primaire OK: " + primary.url(""),
                                           "[EndpointResolver] frontend (sans sonde) -> https://f.example/"));
}

TEST_F(EndpointResolverTest, AReplyBelow500KeepsThePrimaryAnd500OrMoreSwitchesToTheFallback) {
  struct Case {
    int health;
    int front;
    std::string backend;
    std::string frontend;
  };
  // 404 and 401 still count as answers. The last two rows fail one side each, which shows that the
  // two choices are independent; 500 is the exact limit.
  const Case cases[] = {
      {200, 200, addresses.primary_backend, addresses.primary_frontend},
      {404, 401, addresses.primary_backend, addresses.primary_frontend},
      {503, 200, addresses.fallback_backend, addresses.primary_frontend},
      {200, 500, addresses.primary_backend, addresses.fallback_frontend},
  };
  for (const auto& c : cases) {
    // Each scripted reply serves one probe, so every row starts with its own pair.
    primary.reply_once("GET", "/api/health", ScriptedReply(c.health));
    primary.reply_once("GET", "/front/", ScriptedReply(c.front, "<html></html>"));
    // A new connection per row keeps the base written by an earlier row from satisfying the check.
    backend::BackendConnection fresh{unused_fallback()};
    const auto chosen = endpoints::choose_endpoints(addresses, {}, fresh, resolver);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->backend, c.backend) << c.health;
    EXPECT_EQ(chosen->frontend, c.frontend) << c.front;
    EXPECT_EQ(fresh.base(), c.backend);
  }
  // The front end's primary address is probed exactly as written, trailing "/" included.
  EXPECT_EQ(primary.requests("GET", "/front/").size(), 4u);
  // The capture holds the lines of all four rows; this one comes from the 503 row, the next from
  // the front end's 500.
  EXPECT_THAT(logs.messages(),
              testing::Contains("[EndpointResolver] backend primaire injoignable (" + addresses.primary_backend +
                                "), bascule sur https://fallback-backend.example"));
  EXPECT_THAT(logs.lines(), testing::Contains(testing::HasSubstr(
                                "[WARN] [EndpointResolver] frontend primaire injoignable (" +
                                addresses.primary_frontend + "), bascule sur https://fallback-front.example/")));
}

// A primary site that accepts connections and never answers: both probes wait together, and both addresses fall
// back once the probes end.
TEST_F(EndpointResolverTest, BothProbesAreInFlightTogetherAndASilentPrimaryFallsBack) {
  testsupport::BlackHole silent;
  silent.hold_until(2);  // closes the connections once both are open at the same time
  ASSERT_TRUE(silent.start());
  addresses.primary_backend = silent.url("");
  addresses.primary_frontend = silent.url("/");
  resolver.probe_timeout = std::chrono::seconds(30);  // far longer than the test: only the release ends them

  const auto chosen = choose({});
  EXPECT_EQ(chosen.backend, addresses.fallback_backend);
  EXPECT_EQ(chosen.frontend, addresses.fallback_frontend);
  // Falling back alone would not prove overlap: probes sent one after the other would also fail in
  // the end, but with at most one connection open.
  EXPECT_EQ(silent.most_at_once(), 2u);
}

TEST_F(EndpointResolverTest, AProbeWithoutReplyWithinItsTimeOutFails) {
  primary.reply("GET", "/api/health", ScriptedReply::silence());
  // Short, because the test really waits this long for the silent reply to be given up.
  resolver.probe_timeout = std::chrono::milliseconds(200);
  const auto chosen = choose({std::nullopt, "https://f.example/"});
  EXPECT_EQ(chosen.backend, addresses.fallback_backend);
}

}  // namespace
