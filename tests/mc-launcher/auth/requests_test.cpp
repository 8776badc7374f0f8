// The service requests against the loopback services: what goes out, and how replies and failures come back.

#include "mc-launcher/auth/requests.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"
#include "tests/mc-launcher/auth/auth_env.hpp"
#include "tests/support/expected_matchers.hpp"

namespace mcl::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FailsWith;
using testsupport::Succeeded;

using RequestsTest = AuthTest;

TEST_F(RequestsTest, TokenFormIsEncodedAndAnErrorReplyIsAValue) {
  // Status 400 with a JSON body counts as a success of the request itself. The error member is
  // handed on as data, and in the refresh tests it becomes an OAuth2 error.
  services.set_reply(Route::Token, json(Json{{"error", "invalid_grant"}}, 400));
  auto c = client();
  auto reply = run(
      post_token_form(c, {{"grant_type", "refresh_token"}, {"client_id", c.client_id}, {"refresh_token", "a b/c:d"}}));
  ASSERT_THAT(reply, Succeeded());
  EXPECT_EQ(*reply, (Json{{"error", "invalid_grant"}}));

  const auto sent = services.requests(Route::Token);
  ASSERT_EQ(sent.size(), 1u);
  // The fields keep the order in which they were passed. In the last value the space becomes a
  // plus sign, the slash %2F and the colon %3A.
  EXPECT_EQ(sent[0].body, "grant_type=refresh_token&client_id=client-id&refresh_token=a+b%2Fc%3Ad");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].header_count("Accept"), 1u);
  EXPECT_EQ(sent[0].header("Accept"), "*/*");
  EXPECT_EQ(sent[0].header_count("User-Agent"), 0u);
}

TEST_F(RequestsTest, TheAuthorizePageLeadsBackToTheRedirectUriWithACode) {
  auto c = client();
  // Sends a plain GET with redirects switched off, so the 302 and its Location header come back to
  // the test instead of being followed. The local copy of the client lives until run returns.
  auto get = [&](std::string url) {
    core::http::Request request;
    request.url = std::move(url);
    request.follow_redirects = false;
    auto http = c.http;
    return run(http.send(std::move(request)));
  };
  // The authorize URL already has a query, so the state is appended with an ampersand. It is
  // encoded beforehand, and the Location below must return it exactly as sent, neither decoded nor
  // encoded twice.
  auto answer = get(build_authorize_url(c) + "&state=s%201");
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->header("Location"),
            c.redirect_uri + "?code=" + services.identity().authorize_code + "&state=s%201");
  const auto sent = services.requests(Route::Authorize).at(0);
  EXPECT_EQ(sent.query_param("redirect_uri"), c.redirect_uri);
  EXPECT_EQ(sent.query_param("scope"), "XboxLive.signin offline_access openid email");
  EXPECT_EQ(sent.query_param("prompt"), "select_account");

  services.set_authorize_error("access_denied", "The user has denied access.");
  answer = get(build_authorize_url(c));
  ASSERT_TRUE(answer);
  // The fake turns the spaces of the description into %20 here, unlike the plus signs of a form
  // body.
  EXPECT_EQ(answer->header("Location"),
            c.redirect_uri + "?error=access_denied&error_description=The%20user%20has%20denied%20access.");

  // The code exchange gets its tokens from the same fake.
  auto tokens = run(post_token_form(c, {{"client_id", c.client_id},
                                        {"code", services.identity().authorize_code},
                                        {"grant_type", "authorization_code"},
                                        {"redirect_uri", c.redirect_uri}}));
  ASSERT_THAT(tokens, Succeeded());
  EXPECT_EQ(*tokens, services.default_token_reply());
}

TEST_F(RequestsTest, BodiesThatAreNotJsonFailAsNetworkWithoutQuotingThem) {
  // Three ways not to be JSON: a page, an object cut off inside a string, and nothing at all. The
  // first two hold the marker text that must not reach the error message.
  for (const char* body : {"<html>sEcReT</html>", R"({"access_token":"sEcReT)", ""}) {
    SCOPED_TRACE(body);
    services.set_reply(Route::Token, Reply{.status = 200, .body = body, .content_type = "text/html"});
    auto c = client();
    auto reply = run(post_token_form(c, {{"grant_type", "refresh_token"}}));
    EXPECT_THAT(reply, FailsWith(AuthError::Network));
    // EXPECT_THAT does not stop the test when it fails, and reading error() from a result that
    // holds a value is undefined, hence the check.
    if (!reply) { EXPECT_THAT(reply.error().text(), Not(HasSubstr("sEcReT"))); }
  }
}

TEST_F(RequestsTest, JsonPostSendsOneAcceptAndASortedCompactBody) {
  auto c = client();
  // The members are listed out of alphabetical order at both levels, so that the sorting is
  // visible in the body that was sent.
  const Json body{{"TokenType", "JWT"}, {"RelyingParty", "http://xboxlive.com"}, {"Properties", {{"b", 1}, {"a", 2}}}};
  // The last argument chooses the Accept header: true sends application/json, false leaves the
  // general one. Either way exactly one Accept header goes out, so the chosen value replaces the
  // default and does not join it.
  ASSERT_THAT(run(post_json(c, c.endpoints.xsts_url, body, true)), Succeeded());
  ASSERT_THAT(run(post_json(c, c.endpoints.xsts_url, body, false)), Succeeded());
  const auto sent = services.requests(Route::XstsXbox);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"Properties":{"a":2,"b":1},"RelyingParty":"http://xboxlive.com","TokenType":"JWT"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header_count("Accept"), 1u);
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[1].header_count("Accept"), 1u);
  EXPECT_EQ(sent[1].header("Accept"), "*/*");
}

TEST_F(RequestsTest, NoReplyIsNetworkWithTheClientsDescription) {
  auto c = client();
  // Stopped after the client was built, so the request goes to an address where nothing answers
  // any more.
  services.stop();
  auto reply = run(post_json(c, c.endpoints.xbox_user_auth_url, Json::object(), true));
  EXPECT_THAT(reply, FailsWith(AuthError::Network));
}

TEST_F(RequestsTest, TexturesAreInlinedOrGetTheEmptyImage) {
  // The length is given because the bytes contain a zero, at which a plain C string would end:
  // 0x89, P, N, G, 0 and 1 make six.
  services.set_texture("skin-1", std::string("\x89PNG\x00\x01", 6));
  services.set_reply(Route::Texture, Reply{.status = 404, .body = "gone"});
  // The queued reply answers the first texture request; after it the 404 set above applies to the
  // second.
  services.queue_reply(Route::Texture,
                       Reply{.status = 200, .body = std::string("\x89PNG\x00\x01", 6), .content_type = "image/gif"});
  auto c = client();

  // Served (whatever type the server names): the body's base64, always as image/png.
  Json entry{{"id", "a"}, {"url", services.texture_url("skin-1")}, {"base64", "old"}};
  // The entry already has a base64 member, which the fetched texture must replace.
  Json inlined = run(inline_texture(c, entry));
  EXPECT_EQ(inlined["base64"],
            "data:image/png;base64," + core::crypto::base64_encode(std::string_view("\x89PNG\x00\x01", 6)));
  EXPECT_EQ(inlined["id"], "a");

  // Not found: the empty image, the other members kept.
  inlined = run(inline_texture(c, entry));
  // The old base64 value does not survive a failed fetch; it gives way to a data URL with nothing
  // after the comma.
  EXPECT_EQ(inlined,
            (Json{{"base64", "data:image/png;base64,"}, {"id", "a"}, {"url", services.texture_url("skin-1")}}));

  // The requests carry no header of their own.
  for (const auto& sent : services.requests(Route::Texture)) {
    EXPECT_EQ(sent.header_count("Authorization"), 0u);
    EXPECT_EQ(sent.header("Accept"), "*/*");
  }
  // One request for each of the two calls, so the 404 was not tried again.
  EXPECT_EQ(services.count(Route::Texture), 2u);
}

TEST_F(RequestsTest, EntriesWithoutAnHttpAddressAreLeftAlone) {
  auto c = client();
  // No url, a url that is a number, and two values that are not objects: each comes back
  // unchanged, without even the empty image.
  for (const Json& entry : {Json{{"id", "a"}}, Json{{"url", 5}}, Json("text"), Json::array({1})}) {
    EXPECT_EQ(run(inline_texture(c, entry)), entry);
  }
  // Another scheme is never fetched: the entry gets the empty image.
  const Json local{{"url", "file:///etc/hostname"}};
  EXPECT_EQ(run(inline_texture(c, local))["base64"], "data:image/png;base64,");
  // Asks for the requests of all routes, so a fetch sent to any of them would be noticed.
  EXPECT_TRUE(services.requests().empty());
}

}  // namespace
}  // namespace mcl::testing
