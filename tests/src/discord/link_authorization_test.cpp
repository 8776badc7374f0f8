// The browser leg of a Discord link: the authorize address with a fresh state, forged callbacks answered 404 while
// the real one brings the code, and every way the wait ends with the listener closed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "src/discord/callback_listener.hpp"
#include "src/discord/link.hpp"
#include "tests/support/fake_browser.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/fake_clock.hpp"

namespace {

using app::discord::AuthorizationCode;
using app::discord::LinkError;
using Outcome = std::expected<AuthorizationCode, LinkError>;
using namespace std::chrono_literals;

// Whether a listener may be bound on the loopback port now (nothing else listens there).
bool port_is_free(int port) {
  // The probe is closed on return, so asking does not keep the port.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  asio::error_code ec;
  probe.open(asio::ip::tcp::v4(), ec);
  // Connections that have just closed can linger on the port and make a plain bind fail. With this
  // option they do not count, while a socket that still listens there does on Linux.
  probe.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  probe.bind({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)}, ec);
  // Listening is tried only after a successful bind, so the first error is not overwritten.
  if (!ec) probe.listen(1, ec);
  return !ec;
}

// The authorization runs on the shared runtime while the test keeps its future. That leaves the
// test's own thread free to move the clock or cancel in the middle of the wait.
class LinkAuthorizationTest : public ::testing::Test {
 public:  // the table's steps reach the fakes
  app::discord::LinkSettings settings() {
    app::discord::LinkSettings s;
    s.oauth_client_id = "9876543210987654321";
    s.authorize_endpoint = "https://discord.test/oauth2/authorize";
    // With 0 the system chooses the port, so a test reads it back from the address the browser was
    // given.
    s.callback_port = 0;
    s.open_browser = browser.opener();
    return s;
  }
  // The clock and the token belong to the fixture, so a test must collect the result with get()
  // before it ends.
  std::future<Outcome> start(app::discord::LinkSettings s) {
    return asio::co_spawn(core::shared_runtime().executor(),
                          app::discord::await_authorization_code(std::move(s), clock, cancel), asio::use_future);
  }
  // Needs at least one opened address, since back() on an empty list is undefined.
  int port_of_last_address() { return testsupport::FakeBrowser::port_of(browser.addresses().back()).value_or(-1); }

  testsupport::FakeBrowser browser;
  testsupport::FakeClock clock;
  core::CancellationToken cancel;
};

TEST_F(LinkAuthorizationTest, TheAddressCarriesAFreshStateAndOnlyTheCallbackWithItBringsTheCode) {
  // The visits are made in this order: no state, a wrong state, then the real one. The code of the
  // last is percent-encoded and must come out as "the code".
  browser.set_visits(
      {"code=forged", "code=forged&state=00000000000000000000000000000000", "code=the%20code&state={state}"});
  const Outcome first = start(settings()).get();
  ASSERT_THAT(first, testsupport::Succeeded());
  const int port = port_of_last_address();
  EXPECT_EQ(first->code, "the code");
  EXPECT_EQ(first->redirect_uri, "http://127.0.0.1:" + std::to_string(port) + "/discord/callback");
  const std::string state = testsupport::FakeBrowser::state_of(browser.addresses().at(0)).value_or("");
  EXPECT_EQ(browser.addresses().at(0),
            "https://discord.test/oauth2/authorize?client_id=9876543210987654321&response_type=code&scope=identify"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                std::to_string(port) + "%2Fdiscord%2Fcallback&state=" + state);
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The result can be ready before the browser has read its last page, so the three responses are
  // waited for.
  ASSERT_TRUE(browser.wait_for_responses(3));
  const std::string not_found(app::discord::kNotFoundResponse);
  EXPECT_THAT(browser.responses(), testing::ElementsAre(not_found, not_found, app::discord::success_response()));
  EXPECT_TRUE(port_is_free(port)) << "the listener is closed";

  // A second link in the same process must draw another state; a callback kept from the first
  // would otherwise pass.
  browser.set_visits({"code=again&state={state}"});
  ASSERT_TRUE(start(settings()).get().has_value());
  EXPECT_NE(testsupport::FakeBrowser::state_of(browser.addresses().at(1)),
            testsupport::FakeBrowser::state_of(browser.addresses().at(0)));
}

TEST_F(LinkAuthorizationTest, APortInUseFailsBeforeTheBrowserOpens) {
  asio::io_context io;
  // Stays open until the test ends, so the port is taken for the whole attempt.
  asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::loopback(), 0});
  auto s = settings();
  s.callback_port = holder.local_endpoint().port();
  const Outcome outcome = start(std::move(s)).get();
  EXPECT_THAT(outcome, testsupport::FailsWith(LinkError::Kind::Listener));
  EXPECT_THAT(outcome.error().message, testing::StartsWith("loopback bind: "));
  // The listener has to be bound before the browser is sent off, otherwise the player could
  // approve a link whose callback nobody receives.
  EXPECT_TRUE(browser.addresses().empty());
}

// Each case ends the wait in its own way, and afterwards the same three things are checked: the
// exact error, a port that can be bound again, and a late redirect that gets no reply.
TEST_F(LinkAuthorizationTest, TheWaitEndsWithItsFailureAndTheListenerClosed) {
  struct Case {
    const char* what;
    // Runs before the link starts, whereas the next step acts while it is waiting.
    std::function<void(LinkAuthorizationTest&)> arrange;
    std::function<void(LinkAuthorizationTest&)> then;  // once the browser has opened
    LinkError error;
  };
  using Kind = LinkError::Kind;
  const Case cases[] = {
      {"the browser cannot be opened",
       [](auto& t) { t.browser.fail_with("aucun navigateur"); },
       {},
       {Kind::Browser, "ouverture navigateur: aucun navigateur"}},
      {"refused on Discord's page",
       [](auto& t) { t.browser.set_visits({"error=access_denied&state={state}"}); },
       {},
       {Kind::NoCode, "no code in callback"}},
      {"no callback in time", [](auto& t) { t.browser.set_visits({}); },
       [](auto& t) {
         // The clock may move only once the wait sleeps on it. After 119 s the sleeper must still
         // be there, and one more second ends it, which pins the limit at 120 s.
         ASSERT_TRUE(t.clock.wait_for_sleepers(1));
         t.clock.advance(119s);
         EXPECT_EQ(t.clock.sleepers(), 1u);
         t.clock.advance(1s);
       },
       {Kind::TimedOut, "discord oauth timeout"}},
      {"the program ends", [](auto& t) { t.browser.set_visits({}); },
       [](auto& t) {
         // Waiting for the sleeper makes the cancellation hit a wait in progress, not a link that
         // has yet to begin.
         ASSERT_TRUE(t.clock.wait_for_sleepers(1));
         // The token is shared by the cases and nothing here resets it, so this case stands last.
         t.cancel.cancel();
       },
       {Kind::Cancelled, "discord oauth cancelled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(*this);
    auto run = start(settings());
    // The first two cases leave this step empty, and calling an empty std::function would throw.
    if (c.then) c.then(*this);
    const Outcome outcome = run.get();
    EXPECT_THAT(outcome, testsupport::FailsWith(c.error));
    // Works for the opener's failure as well, because the fake records the address before or
    // despite failing.
    const int port = port_of_last_address();
    EXPECT_TRUE(port_is_free(port));
    EXPECT_EQ(testsupport::FakeBrowser::exchange(port, "GET /discord/callback?code=late HTTP/1.1\r\n\r\n"), "")
        << "a late redirect finds no listener";
    // Only the first case sets a failure; clearing it here lets the following ones open the
    // browser.
    browser.fail_with(std::nullopt);
  }
}

}  // namespace
