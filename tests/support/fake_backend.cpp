/*
 * Answers HTTP requests from scripts, handlers and built-in routes, and separately keeps TCP
 * connections open without a reply. One handler serves five HTTP methods: it logs the request,
 * looks up a reply, then acts it out as a hold, a delay, a stream or a plain body. Scripts and
 * settings are shared with the test's threads under one mutex, which also guards the flag that
 * wakes held requests at stop. The silent listener has its own thread, which polls the socket and
 * a pipe; stopping writes to the pipe, joins, and only then closes the descriptors.
 */
#include "tests/support/fake_backend.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto/crypto.hpp"
#include "core/crypto/ed25519.hpp"
#include "tests/support/loopback_listen.hpp"

namespace testsupport {

namespace {

using nlohmann::json;

// Works through the input one character at a time, so the ampersands it writes are not escaped
// again: a<b becomes a&lt;b. Apostrophes pass unchanged, so the result suits element text and
// double-quoted attributes only.
std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

ScriptedReply json_reply(int status, const json& body) { return ScriptedReply(status, body.dump()); }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr const char* kDefaultFrontPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>front</title></head>"
    "<body><pre id=\"cookie\">{{cookie}}</pre></body></html>";

}  // namespace

FakeBackend::FakeBackend() : front_page_(kDefaultFrontPage) {
  // The routes keep copies of this lambda, which holds `this`, so serving has to end before the
  // members go; the destructor sees to that through stop().
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    const RecordedRequest request = RecordedRequest::of(req);
    // Logged before the reply is chosen, so a test can wait for a request that is then held or
    // delayed.
    log_.push(request);

    ScriptedReply reply = answer(request);
    if (reply.silent) {
      std::unique_lock lock(mutex_);
      // The predicate covers spurious wake-ups and a release that came before the wait. The mutex
      // is free while waiting, so other requests go on. The held request ends as a 503 once stop()
      // is called.
      released_cv_.wait(lock, [this] { return released_; });
      res.status = 503;
      return;
    }
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      // A release cuts the delay short, but unlike a silent reply this one still goes out as
      // scripted.
      released_cv_.wait_for(lock, reply.delay, [this] { return released_; });
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.endless) {
      // The provider runs after this handler has returned, so it shares ownership of the piece
      // instead of referring to a local. At least one byte, because an empty chunk marks the end
      // of a chunked body.
      auto piece = std::make_shared<const std::string>(std::max<std::size_t>(reply.piece_size, 1), ' ');
      res.set_chunked_content_provider(
          reply.content_type, [this, piece, pause = reply.piece_pause](std::size_t, httplib::DataSink& sink) {
            std::unique_lock lock(mutex_);
            if (pause.count() > 0) released_cv_.wait_for(lock, pause, [this] { return released_; });
            // Returning false makes the server break off the stream.
            if (released_) return false;
            // A write can block on a slow client; with the mutex held it would stall the other
            // requests and stop() too.
            lock.unlock();
            return sink.write(piece->data(), piece->size());
          });
      return;
    }
    // With an empty body, such as a 204, no content type is set either.
    if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
  };
  auto& server = http_.server();
  // The pattern matches every path, so choosing the reply, the 404 included, is left to answer().
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.Put(".*", handle);
  server.Delete(".*", handle);
  server.Patch(".*", handle);
}

FakeBackend::~FakeBackend() { stop(); }

// Clears the flag left by an earlier stop() before requests can arrive. Were it still set, silent
// replies would return at once and endless bodies would end at once.
bool FakeBackend::start() {
  {
    std::lock_guard lock(mutex_);
    released_ = false;
  }
  return http_.start();
}

// The flag is set under the mutex so that a handler about to wait cannot miss it. The release
// comes before the server stops, since a silent handler ends only by this flag.
void FakeBackend::stop() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
  http_.stop();
}

std::string FakeBackend::url(std::string_view path, std::string_view host) const {
  return fmt::format("{}://{}:{}{}", http_.scheme(), host, http_.port(), path);
}

void FakeBackend::reply(std::string method, std::string path, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  standing_[{std::move(method), std::move(path)}] = std::move(reply);
}

void FakeBackend::reply_once(std::string method, std::string path, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  once_[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

// A handler added with route() stays, so it answers next, ahead of the built-in route.
void FakeBackend::clear_replies(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  standing_.erase({method, path});
  once_.erase({method, path});
}

void FakeBackend::route(std::string method, std::string path, RouteHandler handler) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<RecordedRequest> FakeBackend::requests() const { return log_.snapshot(); }

std::vector<RecordedRequest> FakeBackend::requests(std::string_view method, std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& request : log_.snapshot()) {
    if (request.method == method && request.path == path) out.push_back(std::move(request));
  }
  return out;
}

// Counts over the whole log, not from the moment of the call: after one heartbeat, waiting for the
// next one takes a count of 2.
bool FakeBackend::wait_for_requests(std::string_view method, std::string_view path, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
  return log_.wait_until(
      [&](const std::vector<RecordedRequest>& all) {
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const RecordedRequest& r) {
                 return r.method == method && r.path == path;
               })) >= count;
      },
      timeout);
}

void FakeBackend::set_front_token_tag(std::string tag_line) {
  std::lock_guard lock(mutex_);
  tag_line_ = std::move(tag_line);
}

// Read when a token is issued, so tokens already given keep their expiry.
void FakeBackend::set_front_token_lifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(mutex_);
  token_lifetime_ = lifetime;
}

std::vector<std::string> FakeBackend::issued_front_tokens() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

// An empty function brings back the system clock. The function is called with the mutex held, so
// it must not call methods of this object that lock it.
void FakeBackend::set_clock(std::function<std::int64_t()> now_ms) {
  std::lock_guard lock(mutex_);
  now_ms_ = std::move(now_ms);
}

void FakeBackend::set_front_page(std::string html) {
  std::lock_guard lock(mutex_);
  front_page_ = std::move(html);
}

void FakeBackend::set_managed_ranks(json ranks) {
  std::lock_guard lock(mutex_);
  managed_ranks_ = std::move(ranks);
}

void FakeBackend::set_login_token(std::string token) {
  std::lock_guard lock(mutex_);
  login_token_ = std::move(token);
}

// Looks up the reply under the lock but calls a test's handler after letting go, so the handler
// may itself script replies; the mutex is not recursive. With a one-shot 503 and a standing 204,
// the first request gets 503 and later ones 204.
ScriptedReply FakeBackend::answer(const RecordedRequest& request) {
  RouteHandler handler;
  {
    std::lock_guard lock(mutex_);
    const Key key{request.method, request.path};
    // A used-up queue stays in the map as an empty vector, so finding the key is not enough.
    if (auto queued = once_.find(key); queued != once_.end() && !queued->second.empty()) {
      ScriptedReply reply = std::move(queued->second.front());
      queued->second.erase(queued->second.begin());
      return reply;
    }
    if (auto standing = standing_.find(key); standing != standing_.end()) return standing->second;
    if (auto route = routes_.find(key); route != routes_.end()) handler = route->second;
  }
  // A route registered with an empty function falls through to the built-in one.
  if (handler) return handler(request);
  return built_in(request);
}

ScriptedReply FakeBackend::built_in(const RecordedRequest& request) {
  const std::string& m = request.method;
  const std::string& p = request.path;
  if (m == "GET" && p == "/") {
    std::string page;
    {
      std::lock_guard lock(mutex_);
      page = front_page_;
    }
    const std::string cookie = html_escaped(request.header("cookie").value_or(""));
    // The search goes on behind the inserted text, so a cookie that itself contains the
    // placeholder is not expanded again, which would never end. The 10 is the placeholder's
    // length.
    for (auto at = page.find("{{cookie}}"); at != std::string::npos; at = page.find("{{cookie}}", at + cookie.size())) {
      page.replace(at, 10, cookie);
    }
    ScriptedReply reply(200, std::move(page));
    reply.content_type = "text/html";
    return reply;
  }
  if (m == "GET" && p == "/api/health") return json_reply(200, {{"status", "ok"}});
  if (m == "POST" && p == "/api/launcher-client/front-token") return front_token(request);
  if (m == "POST" && p == "/api/launcher/heartbeat") return json_reply(200, {{"ok", true}});
  if (m == "GET" && p == "/api/launcher-client/config") return json_reply(200, json::object());
  if (m == "POST" && p == "/api/launcher/session") return json_reply(200, {{"token", "launch-token"}});
  if (m == "POST" && p == "/api/auth/login-microsoft") {
    std::lock_guard lock(mutex_);
    return json_reply(200, {{"token", login_token_}, {"user", {{"id", 1}, {"username", "Steve"}}}});
  }
  if (m == "POST" && p == "/api/launcher-client/hwid") return json_reply(200, {{"success", true}});
  if (m == "POST" && p == "/api/launcher-client/perf-report") return json_reply(200, {{"id", "r1"}});
  if (m == "GET" && p == "/api/discord/managed-ranks") {
    std::lock_guard lock(mutex_);
    return json_reply(200, {{"ranks", managed_ranks_}});
  }
  if (m == "POST" && p == "/api/discord/link") {
    return json_reply(200, {{"discordUsername", "fake#0001"}, {"managedRanks", json::array()}});
  }
  if (m == "DELETE" && p == "/api/discord/link") return ScriptedReply(204);
  if (m == "GET" && p == "/api/auth/me") {
    return json_reply(200, {{"user", {{"id", 1}, {"discord", {{"id", "42"}, {"username", "fake#0001"}}}}}});
  }
  if (m == "POST" && p == "/api/discord/sync") return json_reply(200, {{"result", {{"roles", json::array()}}}});
  // A known path with another method ends here too: POST "/" gets 404, not 405.
  return json_reply(404, {{"error", "route inconnue"}});
}

// Checks the shape of the body, decodes key and signature, verifies, and only then issues a token.
// Each refusal gives the same 401, so a test cannot tell from the reply which check failed.
ScriptedReply FakeBackend::front_token(const RecordedRequest& request) {
  // Without exceptions, malformed JSON gives a discarded value, which is not an object and is
  // refused below.
  const json body = json::parse(request.body, nullptr, false);
  auto refuse = [] { return json_reply(401, {{"error", "signature invalide"}}); };
  if (!body.is_object() || !body.contains("publicKey") || !body["publicKey"].is_string() ||
      !body.contains("timestamp") || !body["timestamp"].is_number_integer() || !body.contains("nonce") ||
      !body["nonce"].is_string() || !body.contains("signature") || !body["signature"].is_string()) {
    return refuse();
  }
  const auto key_bytes = core::crypto::base64_decode(body["publicKey"].get<std::string>());
  const auto signature_bytes = core::crypto::from_hex(body["signature"].get<std::string>());
  // The sizes are checked before the copies, which go into fixed-size arrays. The signature is
  // hex, so its 64 bytes are 128 digits.
  if (!key_bytes || key_bytes->size() != 32 || !signature_bytes || signature_bytes->size() != 64) return refuse();
  core::crypto::Ed25519PublicKey key{};
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  core::crypto::Ed25519Signature signature{};
  std::copy(signature_bytes->begin(), signature_bytes->end(), signature.begin());

  // Held to the end, so that numbering a token and storing it are one step and two requests at
  // once cannot both get "front-1".
  std::lock_guard lock(mutex_);
  // Must match the signed bytes exactly: timestamp 1000 and nonce "ab" give the tag line followed
  // by "1000.ab".
  const std::string message = tag_line_ + std::to_string(body["timestamp"].get<std::int64_t>()) + "." +
                              body["nonce"].get<std::string>();
  if (!core::crypto::ed25519_verify(key, message, signature)) return refuse();
  const std::string token = "front-" + std::to_string(issued_.size() + 1);
  issued_.push_back(token);
  const std::int64_t now = now_ms_ ? now_ms_() : now_ms();
  // With the clock at 1000 and the default 30 minutes, expiresAt is 1000 + 1800000 = 1801000.
  return json_reply(200, {{"token", token}, {"expiresAt", now + token_lifetime_.count()}});
}

// ---- the listener that never answers ----

BlackHole::BlackHole() = default;

BlackHole::~BlackHole() { stop(); }

// The thread starts last because serve() reads the listener and the pipe. After a failure, stop()
// closes whatever was opened. Starting again needs a stop() first: assigning to a running
// std::thread terminates the program.
bool BlackHole::start() {
  listener_ = bind_usable_loopback_socket(false);
  if (listener_ < 0 || ::listen(listener_, 64) != 0 || ::pipe(wake_) != 0) return false;
  port_ = bound_port(listener_);
  thread_ = std::thread([this] { serve(); });
  return true;
}

// May be called repeatedly or after a failed start: the thread is joined only if it runs, and -1
// marks a closed descriptor. Closing before the join would pull the descriptors from under poll().
void BlackHole::stop() {
  if (thread_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::string BlackHole::url(std::string_view path, std::string_view host) const {
  return fmt::format("http://{}:{}{}", host, port_, path);
}

std::size_t BlackHole::most_at_once() const {
  std::lock_guard lock(mutex_);
  return most_;
}

// The list of connections belongs to this thread alone and needs no lock; only the maximum is
// shared.
void BlackHole::serve() {
  std::vector<int> open;
  auto close_all = [&open] {
    for (int fd : open) ::close(fd);
    open.clear();
  };
  for (;;) {
    std::array<pollfd, 2> watched{pollfd{listener_, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    // Looked at before the listener, so a stop wins over connections still waiting to be accepted.
    if (watched[1].revents != 0) break;
    if ((watched[0].revents & POLLIN) == 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    open.push_back(connection);
    {
      std::lock_guard lock(mutex_);
      most_ = std::max(most_, open.size());
    }
    // The maximum is recorded first, as closing empties the list. With hold_until(3) the third
    // connection closes all three and counting restarts at zero; 0 never closes early.
    if (release_at_ > 0 && open.size() >= release_at_) close_all();
  }
  close_all();
}

}  // namespace testsupport
