#pragma once
// A loopback stand-in for the community backend (and the front-end page it serves), on 127.0.0.1 with an ephemeral
// port, and a listener that never answers.
//
//     testsupport::FakeBackend backend;
//     ASSERT_TRUE(backend.start());
//     backend.reply_once("GET", "/api/health", {503});                        // the next request only
//     backend.reply("POST", "/api/launcher/heartbeat", {204});                // every request from now on
//     backend.route("POST", "/api/discord/link", [](const auto& request) {    // a route of one's own
//       return testsupport::ScriptedReply(200, R"({"ok":true})");
//     });
//     ... code under test against backend.url("") ...
//     auto beats = backend.requests("POST", "/api/launcher/heartbeat");
//     EXPECT_EQ(beats.at(0).header("authorization"), "Bearer t0k3n");
//
// Every request is recorded (method, path, query, headers, body) before it is answered. A request is answered by,
// in this order: the next one-shot reply queued for its route, the route's standing reply, a route handler added
// by the test, the built-in route, else 404. Routes are matched on method and exact path (the query apart), and
// may be scripted or added at any time, before or after start().
//
// Built-in routes:
//   GET  /                                  an HTML page that shows the request's Cookie header (front_page())
//   GET  /api/health                        200 {"status":"ok"}
//   POST /api/launcher-client/front-token   checks the body's Ed25519 signature over tag line, timestamp, "." and
//                                           nonce with its "publicKey" (standard base64 of the 32 key bytes):
//                                           200 {"token":"front-<n>","expiresAt":<now + lifetime>}, else 401
//   POST /api/launcher/heartbeat            200 {"ok":true}
//   GET  /api/launcher-client/config        200 {}
//   POST /api/launcher/session              200 {"token":"launch-token"}
//   POST /api/auth/login-microsoft          200 {"token":<login_token()>,"user":{"id":1,"username":"Steve"}}
//   POST /api/launcher-client/hwid          200 {"success":true}
//   POST /api/launcher-client/perf-report   200 {"id":"r1"} (its Authorization header and JSON body are in the log;
//                                           script {"id":5}, 429 or 500 {"error":"x"} with reply_once)
//   GET  /api/discord/managed-ranks         200 {"ranks":<managed_ranks>} (an empty array unless set)
//   POST /api/discord/link                  200 {"discordUsername":"fake#0001","managedRanks":[]}
//   DELETE /api/discord/link                204
//   GET  /api/auth/me                       200 {"user":{"id":1,"discord":{"id":"42","username":"fake#0001"}}}
//   POST /api/discord/sync                  200 {"result":{"roles":[]}}

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/event_recorder.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/recorded_request.hpp"

namespace testsupport {

struct ScriptedReply {
  ScriptedReply() = default;
  ScriptedReply(int status_code, std::string body_text = {}) : status(status_code), body(std::move(body_text)) {}
  // A request that is never answered.
  static ScriptedReply silence() {
    ScriptedReply reply;
    reply.silent = true;
    return reply;
  }

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers (a Location, ...)
  std::chrono::milliseconds delay{0};  // waits this long before answering
  bool silent = false;                 // never answers: holds the request until the fake stops
  // A body without end (chunked, `body` is not sent): pieces of `piece_size` bytes, each after `piece_pause`,
  // until the client hangs up or the fake stops.
  bool endless = false;
  std::size_t piece_size = 64 * 1024;
  std::chrono::milliseconds piece_pause{0};
};

using RouteHandler = std::function<ScriptedReply(const RecordedRequest&)>;

class FakeBackend {
 public:
  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  bool start();
  // Releases the silent requests and stops serving.
  void stop();
  int port() const { return http_.port(); }
  // "http://<host>:<port>" + path (the same server under another host name is another origin).
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

  void reply(std::string method, std::string path, ScriptedReply reply);
  void reply_once(std::string method, std::string path, ScriptedReply reply);
  // Forgets the standing reply and the queued ones of the route.
  void clear_replies(const std::string& method, const std::string& path);
  void route(std::string method, std::string path, RouteHandler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  // Waits until `count` requests of the route have arrived.
  bool wait_for_requests(std::string_view method, std::string_view path, std::size_t count = 1,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // The front-token route: the tag line the signatures must start with (line feed included), the lifetime of the
  // tokens it gives, and the tokens given so far.
  void set_front_token_tag(std::string tag_line);
  void set_front_token_lifetime(std::chrono::milliseconds lifetime);
  std::vector<std::string> issued_front_tokens() const;
  // The time the front-token route counts expiries from, in milliseconds since the Unix epoch (default: the
  // system clock), so that tests on a fake clock get tokens that expire on that clock.
  void set_clock(std::function<std::int64_t()> now_ms);
  // The page of GET "/": "{{cookie}}" stands for the request's Cookie header (HTML-escaped).
  void set_front_page(std::string html);
  // The backend token of the login route's reply.
  void set_login_token(std::string token);
  // The `ranks` member of the managed-ranks reply (any JSON value).
  void set_managed_ranks(nlohmann::json ranks);

  static constexpr const char* kDefaultTagLine = "corv-front-v1\n";

 private:
  using Key = std::pair<std::string, std::string>;
  ScriptedReply answer(const RecordedRequest& request);
  ScriptedReply built_in(const RecordedRequest& request);
  ScriptedReply front_token(const RecordedRequest& request);

  FakeHttpServer http_;
  mutable std::mutex mutex_;
  std::map<Key, std::vector<ScriptedReply>> once_;
  std::map<Key, ScriptedReply> standing_;
  std::map<Key, RouteHandler> routes_;
  std::string tag_line_ = kDefaultTagLine;
  std::chrono::milliseconds token_lifetime_{std::chrono::minutes(30)};
  std::function<std::int64_t()> now_ms_;
  std::vector<std::string> issued_;
  std::string front_page_;
  std::string login_token_ = "backend-token";
  nlohmann::json managed_ranks_ = nlohmann::json::array();
  EventRecorder<RecordedRequest> log_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

// A TCP listener on 127.0.0.1 that accepts connections and never answers: requests to it wait until their own
// time-out. With hold_until(n), once n connections are open at the same time it closes them all (so callers fail
// at once), which shows that n requests were in flight together.
class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  bool start();
  void stop();
  int port() const { return port_; }
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

  // Before start().
  void hold_until(std::size_t together) { release_at_ = together; }
  // The most connections that were open at the same time.
  std::size_t most_at_once() const;

 private:
  void serve();

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::size_t release_at_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::size_t most_ = 0;
};

}  // namespace testsupport
