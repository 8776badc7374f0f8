#pragma once
// A loopback stand-in for the Microsoft account sign-in, Xbox Live user authentication, XSTS and Minecraft
// services, on one server (127.0.0.1, ephemeral port), with a complete happy path by default:
//
//   GET  /oauth20_authorize.srf          302 to the request's redirect_uri with "code" (or "error") and the
//                                        request's "state" echoed
//   POST /oauth20_token.srf              both grants; a token reply with an id_token made as
//                                        base64url(header).base64url(claims).signature
//   POST /user/authenticate              the Xbox user token and user hash
//   POST /xsts/authorize                 answered by "RelyingParty": the Minecraft services' or Xbox Live's
//   POST /authentication/login_with_xbox the Minecraft access token
//   GET  /entitlements/license           a product_minecraft and a game_minecraft item
//   GET  /minecraft/profile              id, name, one skin and one cape whose urls point at /textures/...
//   GET  /textures/<name>                PNG bytes
//
//     testsupport::FakeMicrosoftServices services;
//     ASSERT_TRUE(services.start());
//     settings.microsoft_base = settings.xbox_user_auth_base = ... = services.base_url();
//     services.set_reply(FakeMicrosoftServices::Route::Entitlements, {.status = 200, .body = R"({"items":[]})"});
//
// Any route's reply can be scripted (status, body, a delay before answering, or a body that stalls halfway
// until released), once or for good; every request is recorded (method, path, query, headers, body).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_http_server.hpp"

namespace testsupport {

class FakeMicrosoftServices {
 public:
  enum class Route {
    Authorize,
    Token,
    UserAuthenticate,
    XstsMinecraft,  // POST /xsts/authorize with the Minecraft services' relying party
    XstsXbox,       // POST /xsts/authorize with Xbox Live's relying party
    MinecraftLogin,
    Entitlements,
    Profile,
    Texture,  // GET /textures/<name>
  };

  struct Reply {
    int status = 200;
    std::string body{};
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};
    // Waited before answering (ends early when the fake stops).
    std::chrono::milliseconds delay{0};
    // The head and the first half of the body go out, then nothing until release_stalled() or the end of the
    // fake; then the connection closes.
    bool stall_body = false;
  };

  struct Recorded {
    std::string method;
    std::string path;
    std::string query;                                // the raw query, without '?'
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;
    // Set once the reply starts going out (after its delay): a request still waiting has it clear.
    bool answered = false;
    std::optional<std::string> header(std::string_view name) const;  // first, case-insensitive
    std::size_t header_count(std::string_view name) const;           // case-insensitive
    // A query or form-body parameter (first of that name, decoded).
    std::optional<std::string> query_param(std::string_view name) const;
    std::optional<std::string> form_param(std::string_view name) const;
    nlohmann::json json_body() const;  // null when the body is not JSON
  };

  // Defaults of the happy path: what each service hands out.
  struct Identity {
    std::string authorize_code = "M.C101_BAY.2.fake-code";
    std::string microsoft_access_token = "EwB-microsoft-access";
    std::string microsoft_refresh_token = "M.R3_BAY.fake-refresh";
    nlohmann::json id_token_claims = {{"email", "player@example.com"}, {"preferred_username", "player@live.example"}};
    std::string user_token = "xbl-user-token";
    std::string user_hash = "1234567890123456789";
    std::string xsts_minecraft_token = "xsts-minecraft-token";
    std::string xsts_xbox_token = "xsts-xbox-token";
    std::string xuid = "2535400000000001";
    std::string gamertag = "FakeGamer";
    std::string age_group = "Adult";
    std::string minecraft_access_token = "eyJmc-minecraft-access";
    long long expires_in = 86400;
    std::string profile_id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    std::string profile_name = "FakePlayer";
  };

  struct Options {
    // "RelyingParty" values that select the two XSTS answers (the services' own values by default).
    std::string minecraft_relying_party = "rp://api.minecraftservices.com/";
    std::string xbox_live_relying_party = "http://xboxlive.com";
    Identity identity;
    // The authorize route answers with a page whose "Se connecter" link leads to the redirect, in place of
    // redirecting at once (a person then signs in at a click).
    bool authorize_by_click = false;
  };

  FakeMicrosoftServices();
  explicit FakeMicrosoftServices(Options options);
  ~FakeMicrosoftServices();  // releases stalled replies, then stops
  FakeMicrosoftServices(const FakeMicrosoftServices&) = delete;
  FakeMicrosoftServices& operator=(const FakeMicrosoftServices&) = delete;

  bool start();
  void stop();
  // "http://127.0.0.1:PORT": the base address of every one of the four services.
  std::string base_url() const;
  const Identity& identity() const { return options_.identity; }

  // The reply of `route` from now on, in place of the default one.
  void set_reply(Route route, Reply reply);
  // Replies given once each, in order, before the standing one (queued per route).
  void queue_reply(Route route, Reply reply);
  // The default reply again, nothing queued.
  void reset(Route route);
  // The authorize route answers with "error" (and "error_description") in place of "code".
  void set_authorize_error(std::string error, std::string description = "");
  // PNG bytes served at /textures/<name> (the default profile's are "skin-1" and "cape-1").
  void set_texture(const std::string& name, std::string bytes);
  // The bytes served for a texture nobody set: a PNG signature followed by the name.
  static std::string default_texture(std::string_view name);
  // The url of /textures/<name> on this fake.
  std::string texture_url(std::string_view name) const;
  void release_stalled();

  // The JSON bodies the default routes give (with this fake's addresses).
  nlohmann::json default_token_reply() const;
  nlohmann::json default_profile() const;
  // base64url(header).base64url(claims).signature
  static std::string make_id_token(const nlohmann::json& claims);

  std::vector<Recorded> requests() const;
  // Requests of one route, in arrival order.
  std::vector<Recorded> requests(Route route) const;
  std::size_t count(Route route) const;
  void clear_requests();

 private:
  struct Script {
    std::deque<Reply> once;
    std::optional<Reply> standing;
  };

  void handle(const httplib::Request& req, httplib::Response& res);
  std::optional<Route> route_of(const httplib::Request& req) const;
  Reply default_reply(Route route, const httplib::Request& req) const;
  void send(const Reply& reply, std::size_t log_index, httplib::Response& res);

  Options options_;
  FakeHttpServer server_;
  // A plain mutex: the condition variable needs one it can release.
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::size_t release_generation_ = 0;
  bool closing_ = false;
  std::map<Route, Script> scripts_;
  std::optional<std::pair<std::string, std::string>> authorize_error_;
  std::map<std::string, std::string, std::less<>> textures_;
  std::vector<std::pair<std::optional<Route>, Recorded>> log_;  // every request, routed or not
};

}  // namespace testsupport
