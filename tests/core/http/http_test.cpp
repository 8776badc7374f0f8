/*
 * Runs the HTTP client against servers on the local machine and checks what comes back, what went
 * over the wire and how failures are classified. A base fixture owns the runtime and turns the
 * client's coroutines into blocking calls; a derived one adds a server with fixed routes for
 * ordinary exchanges. Stalls, cut connections, endless bodies and cancellation use scripted
 * servers that write raw bytes, because the exact moment of a pause or close is what matters
 * there. Streamed bodies mostly go through one coroutine, which collects the head, the pieces and
 * the error that ended the stream. Server handlers run apart from the test body, so the requests
 * they record are shared under a mutex.
 */
#include "core/http/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.hpp"
#include "tests/core/http/scripted_server.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/run_on.hpp"

namespace {

using namespace std::chrono_literals;
using core::CancellationToken;
using core::Task;
using core::http::Client;
using core::http::ClientOptions;
using core::http::ErrorKind;
using core::http::kChunkSize;
using core::http::Request;
using core::http::Response;
using core::http::Result;
using core::http::Timeouts;
using httptest::Connection;
using httptest::ScriptedServer;

// Long enough never to fire in a test that does not mean it to.
constexpr Timeouts kPatient{10s, 60s, 0ms};

// Builds test data in which displaced bytes tend to show. The step of 7 walks through the
// alphabet, and i / 251 shifts the letters by one more after each 251 bytes, so the data does not
// simply repeat every 26 bytes. For example, index 0 gives 'a', index 1 gives 'h', and index 251
// gives (1757 + 1) % 26 = 16, which is 'q'; without the shift it would be 'p'.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Sets the URL and leaves the rest at the defaults of Request, so a test spells out just the
// settings it is about.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Outcome of one streamed exchange, with two separate places for failure. If opening fails, `head`
// holds the error and the other two stay empty. If reading fails later, `head` is good, `pieces`
// keeps what came before the failure and `error` says what ended it.
struct Drained {
  Result<Response> head;
  std::vector<std::string> pieces;
  std::optional<core::http::Error> error;
  std::string body() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
};

// Opens `request` and reads every piece, optionally pausing between pieces, and handing each piece back to the
// stream (keeping a copy) once read.
Task<Drained> drain(Client client, Request request, std::chrono::milliseconds pause_between = 0ms,
                    bool recycle = false) {
  // `head` has to hold something from the start, so it begins as a blank error; both outcomes of
  // open() overwrite it below.
  Drained out{std::unexpected(core::http::Error{}), {}, {}};
  auto open = client.open(std::move(request));
  auto opened = co_await std::move(open);
  if (!opened) {
    out.head = std::unexpected(opened.error());
    co_return out;
  }
  out.head = opened->head();
  // The timer runs on the coroutine's own executor, so a pause suspends the reader without
  // blocking the thread that may also be driving the transfer.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (pause_between > 0ms) {
      timer.expires_after(pause_between);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // next() has three outcomes: an error, an empty optional at the regular end of the body, or a
    // piece. The error must be tested first, since the optional exists only in a successful
    // result.
    auto next = opened->next();
    auto piece = co_await std::move(next);
    if (!piece) {
      out.error = piece.error();
      break;
    }
    if (!*piece) break;
    if (recycle) {
      // The copy has to come before recycle(), which is given the string by move; after that its
      // contents can no longer be relied on.
      out.pieces.push_back(**piece);
      opened->recycle(std::move(**piece));
    } else {
      out.pieces.push_back(std::move(**piece));
    }
  }
  co_return out;
}

// A well-behaved server answering "next" on one path, for the request that follows a failed one.
class NextServer {
 public:
  NextServer() {
    fake_.server().Get("/next", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("next", "text/plain");
    });
    // A constructor cannot use ASSERT_TRUE, which returns from the enclosing function on failure,
    // so a failed start is recorded here and the test carries on.
    EXPECT_TRUE(fake_.start());
  }
  std::string url() const { return fake_.base_url() + "/next"; }

 private:
  testsupport::FakeHttpServer fake_;
};

// Base for tests that bring their own server. It supplies the runtime and blocking wrappers around
// the client's coroutines, so a test body reads as plain sequential code.
class HttpClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return testsupport::run_on(runtime_.executor(), std::move(task));
  }
  Client client(ClientOptions options = {}) {
    // A read timeout of zero counts as "not set" and replaces the whole Timeouts value, not just
    // that field. A test that wants its own connect or total limit through the client options must
    // therefore give a nonzero read timeout too.
    if (!options.timeouts.read.count()) options.timeouts = kPatient;
    return Client(runtime_.executor(), std::move(options));
  }
  Result<Response> send(Client c, Request r, CancellationToken token = {}) { return run(c.send(std::move(r), token)); }

  core::Runtime runtime_{3};
};

// ---- exchanges with a well-behaved server --------------------------------------------------------

class HttpExchangeTest : public HttpClientTest {
 protected:
  void SetUp() override {
    auto& s = fake_.server();
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Thing", "42");
      res.set_content("world", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nothing here", "text/plain");
    });
    s.Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_.push_back(req);
      // The content is read when the request arrives, so a test can still replace `file_` after
      // SetUp, provided it does so before sending its first request.
      res.set_content(file_, "application/octet-stream");
    });
    s.Post("/json", [](const httplib::Request& req, httplib::Response& res) {
      nlohmann::json reply{{"content_type", req.get_header_value("Content-Type")},
                           {"accept", req.get_header_value("Accept")},
                           {"received", nlohmann::json::parse(req.body, nullptr, false)}};
      res.status = 201;
      res.set_content(reply.dump(), "application/json");
    });
    s.Delete("/item", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method, "text/plain");
    });
    s.Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello", 302); });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    // The same server under another host name is another origin.
    s.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://localhost:" + std::to_string(fake_.port()) + "/file", 302);
    });
    // Redirects to the server's own base URL in absolute form, the counterpart to the relative
    // Location of "/old": both must count as the same origin.
    s.Get("/same-absolute", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(url("/hello"), 302);
    });
    ASSERT_TRUE(fake_.start());
  }
  std::string url(std::string_view path) { return fake_.base_url() + std::string(path); }

  testsupport::FakeHttpServer fake_;
  std::string file_ = pattern(1000);
  std::mutex mutex_;
  // Requests that reached "/file", in order of arrival. Handlers append while holding `mutex_`, so
  // tests take the same lock before looking.
  std::vector<httplib::Request> seen_;
};

TEST_F(HttpExchangeTest, GetReturnsStatusHeadersAndBody) {
  auto r = send(client(), get(url("/hello")));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->body, "world");
  // The server sent "X-Thing". Names are stored in lower case and looked up without regard to
  // case, so both spellings find the value; an absent header gives nullopt, which differs from an
  // empty value.
  EXPECT_EQ(r->header("x-thing"), "42");
  EXPECT_EQ(r->header("X-THING"), "42");
  EXPECT_EQ(r->header("x-absent"), std::nullopt);
  for (const auto& [name, value] : r->headers) {
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << "header name not in lower case: " << name;
  }
  EXPECT_EQ(r->effective_url, url("/hello"));
}

TEST_F(HttpExchangeTest, RequestOutlivesTheClientHandleThatStartedIt) {
  // The task is run only after the temporary client has been destroyed, so it must itself keep
  // alive whatever the request needs.
  Task<Result<Response>> pending = client().send(get(url("/hello")));  // the handle is gone after this line
  auto r = run(std::move(pending));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->body, "world");
}

// A complete answer is a successful result whatever its status; ok() is what separates 404 from
// 200. The error side is kept for exchanges that could not be completed.
TEST_F(HttpExchangeTest, ErrorStatusIsAnAnswerNotAFailure) {
  auto r = send(client(), get(url("/missing")));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->body, "nothing here");
}

// The server answers HEAD through its GET route and announces 1000 bytes that do not follow. The
// client must take the header as information and not wait for a body.
TEST_F(HttpExchangeTest, HeadGivesTheHeadersWithoutABody) {
  Request r = get(url("/file"));
  r.method = "HEAD";
  auto res = send(client(), r);
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("content-length"), "1000");
  EXPECT_EQ(res->body, "");
}

TEST_F(HttpExchangeTest, PostJsonSendsCompactJsonWithItsContentType) {
  nlohmann::json body{{"name", "Steve"}, {"count", 3}, {"nested", {{"ok", true}}}};
  auto r = run(client().post_json(url("/json"), body));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 201);
  auto reply = nlohmann::json::parse(r->body);
  EXPECT_EQ(reply["content_type"], "application/json");
  EXPECT_EQ(reply["accept"], "application/json");
  // Compares parsed values, so the order of keys in the text does not matter.
  EXPECT_EQ(reply["received"], body);
}

TEST_F(HttpExchangeTest, OtherMethodsAreSentAsGiven) {
  Request r = get(url("/item"));
  r.method = "DELETE";
  auto res = send(client(), r);
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "DELETE");
}

// Uses a scripted server to see the request head as raw text; a parsed request would hide the
// spelling of names and how an empty value is written.
TEST_F(HttpClientTest, DefaultAndRequestHeadersReachTheServer) {
  std::string head;
  std::mutex m;
  ScriptedServer server([&](Connection& c) {
    // Reading waits on the socket, so it is done before taking the lock, which then covers just
    // the copy.
    std::string h = c.read_head();
    {
      std::lock_guard lock(m);
      head = h;
    }
    c.send("HTTP/1.1 204 No Content\r\n\r\n");
  });
  ClientOptions options;
  options.user_agent = "test-agent/1";
  options.default_headers = {{"x-default", "d"}, {"X-Both", "from-client"}};
  Request r = get(server.url("/h"));
  r.headers = {{"x-both", "from-request"}, {"Authorization", "Bearer abc"}, {"X-Empty", ""}};
  auto res = send(client(options), r);
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(res->status, 204);

  std::lock_guard lock(m);
  std::vector<std::string> lines;
  // Splits the head at each CRLF and steps over the two separator bytes. The first line, "GET /h
  // HTTP/1.1", is 15 characters long, so `end` is 15 and the next search starts at 17. Text after
  // the last CRLF is dropped.
  for (std::size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines.push_back(head.substr(at, end - at));
  }
  auto has = [&](std::string_view line) { return std::count(lines.begin(), lines.end(), line); };
  EXPECT_EQ(lines.front(), "GET /h HTTP/1.1");
  EXPECT_EQ(has("x-default: d"), 1);
  // Client and request both set this header in different case. Names must be matched without
  // regard to case so that the request's value replaces the default instead of being sent beside
  // it.
  EXPECT_EQ(has("x-both: from-request"), 1);
  EXPECT_EQ(has("X-Both: from-client"), 0);
  EXPECT_EQ(has("Authorization: Bearer abc"), 1);
  // libcurl takes "Name:" with nothing after it as an order to leave that header out, so an empty
  // value needs special handling to reach the wire at all.
  EXPECT_EQ(has("X-Empty:"), 1);
  EXPECT_EQ(has("User-Agent: test-agent/1"), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Expect"); }), 0);
}

// With 1000 bytes stored and a start of 600, the answer covers offsets 600 to 999, which is 400
// bytes. The range is open-ended on the wire ("bytes=600-"), and the server cuts the content
// itself, since the handler supplies the full file.
TEST_F(HttpExchangeTest, RangeRequestGetsThePartialTail) {
  Request r = get(url("/file"));
  r.range_from = 600;
  auto res = send(client(), r);
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, file_.substr(600));
  EXPECT_EQ(res->header("content-range"), "bytes 600-999/1000");
  std::lock_guard lock(mutex_);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].get_header_value("Range"), "bytes=600-");
}

// The streams of one client reuse what earlier ones left (libcurl's handles): nothing of a request's own settings
// (a range, a header, a method, a time limit) reaches the next one.
TEST_F(HttpExchangeTest, StreamsOfOneClientCarryNothingOfEachOther) {
  fake_.server().Post("/file", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    seen_.push_back(req);
    res.set_content(file_, "application/octet-stream");
  });
  Client c = client();
  struct Step {
    const char* what;
    Request request;
    long status;
    std::string body;
  };
  auto with = [&](auto edit) {
    Request r = get(url("/file"));
    edit(r);
    return r;
  };
  // The order matters: plain requests follow the ones with special settings, so a setting left
  // behind on a reused handle would show in the step after it.
  const Step steps[] = {
      {"a range", with([](Request& r) { r.range_from = 600; }), 206, file_.substr(600)},
      {"plain after a range", get(url("/file")), 200, file_},
      {"a header and a post", with([](Request& r) {
         r.method = "POST";
         r.body = "payload";
         r.headers = {{"X-Once", "1"}};
       }),
       200, file_},
      {"a short time limit", with([](Request& r) { r.timeouts = Timeouts{10s, 60s, 5s}; }), 200, file_},
      {"plain after all of them", get(url("/file")), 200, file_},
  };
  for (const auto& step : steps) {
    auto d = testsupport::run_on(c.executor(), drain(c, step.request));
    ASSERT_TRUE(d.head) << step.what << ": " << d.head.error().to_string();
    EXPECT_EQ(d.head->status, step.status) << step.what;
    // Comparing inside EXPECT_TRUE keeps the bodies out of the failure message, which then shows
    // just the name of the step.
    EXPECT_TRUE(d.body() == step.body) << step.what;
  }
  std::lock_guard lock(mutex_);
  // Fatal on mismatch because the indexes below rely on it. It also shows that each step caused
  // exactly one request.
  ASSERT_EQ(seen_.size(), std::size(steps));
  EXPECT_EQ(seen_[0].get_header_value("Range"), "bytes=600-");
  // Steps 1, 3 and 4 set neither a range nor a header nor a method, so anything of the kind found
  // in them must have come from an earlier step.
  for (std::size_t i : {1u, 3u, 4u}) {
    EXPECT_EQ(seen_[i].method, "GET") << steps[i].what;
    EXPECT_FALSE(seen_[i].has_header("Range")) << steps[i].what;
    EXPECT_FALSE(seen_[i].has_header("X-Once")) << steps[i].what;
    EXPECT_EQ(seen_[i].body, "") << steps[i].what;
  }
  EXPECT_EQ(seen_[2].method, "POST");
  EXPECT_EQ(seen_[2].body, "payload");
  EXPECT_EQ(seen_[2].get_header_value("X-Once"), "1");
}

TEST_F(HttpExchangeTest, RedirectsAreFollowedUnlessTurnedOff) {
  auto followed = send(client(), get(url("/old")));
  ASSERT_TRUE(followed) << followed.error().to_string();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "world");
  EXPECT_EQ(followed->effective_url, url("/hello"));
  EXPECT_EQ(followed->header("x-thing"), "42");  // headers of the final answer only
  EXPECT_EQ(followed->header("location"), std::nullopt);

  Request r = get(url("/old"));
  r.follow_redirects = false;
  auto kept = send(client(), r);
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("location"), "/hello");

  // "/loop" redirects to itself, so following it has to end at some limit and be reported as a
  // redirect failure, not as the last 302 received.
  auto looping = send(client(), get(url("/loop")));
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().kind, ErrorKind::Redirect);
}

TEST_F(HttpExchangeTest, SameOriginRedirectsStayOnTheRequestsOrigin) {
  for (const char* path : {"/old", "/same-absolute"}) {
    Request r = get(url(path));
    r.same_origin_redirects = true;
    auto followed = send(client(), r);
    ASSERT_TRUE(followed) << path << ": " << followed.error().to_string();
    EXPECT_EQ(followed->body, "world") << path;
  }

  // "/elsewhere" points to "/file", the recording route, under another host name. An empty `seen_`
  // therefore proves that the second request, and the Authorization header with it, was not sent;
  // the error alone would not show that.
  Request r = get(url("/elsewhere"));
  r.headers = {{"Authorization", "Bearer secret"}};
  r.same_origin_redirects = true;
  auto refused = send(client(), r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Redirect);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(seen_.empty()) << "the other origin was reached";
}

TEST_F(HttpExchangeTest, BodyIsStreamedInPiecesOfAtMost256KiB) {
  // Four full pieces and five bytes over: the stream must deliver exactly five pieces, the first
  // four filled to kChunkSize however the data was split on its way, and the last with the
  // remaining 5 bytes.
  file_ = pattern(4 * kChunkSize + 5);
  auto d = run(drain(client(), get(url("/file"))));
  ASSERT_TRUE(d.head) << d.head.error().to_string();
  ASSERT_FALSE(d.error) << d.error->to_string();
  EXPECT_EQ(d.head->status, 200);
  // In streaming, the head carries status and headers while its body stays empty; the content
  // comes through next() alone.
  EXPECT_EQ(d.head->body, "");
  ASSERT_EQ(d.pieces.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(d.pieces[i].size(), kChunkSize);
  EXPECT_EQ(d.pieces[4].size(), 5u);
  EXPECT_TRUE(d.body() == file_);
}

// With no content, the first next() already reports the end. No empty piece is handed out, so a
// reader need not deal with one.
TEST_F(HttpExchangeTest, EmptyBodyStreamEndsAtOnce) {
  file_.clear();
  auto d = run(drain(client(), get(url("/file"))));
  ASSERT_TRUE(d.head) << d.head.error().to_string();
  EXPECT_EQ(d.head->status, 200);
  EXPECT_FALSE(d.error);
  EXPECT_TRUE(d.pieces.empty());
}

// The reader's own pauses hold the transfer back; they are not the server's silence.
TEST_F(HttpExchangeTest, SlowReaderIsNotCutByTheReadTimeout) {
  file_ = pattern(8 * kChunkSize);
  ClientOptions options;
  // Each 400ms pause is well over the 150ms read limit. Eight pieces and the final end-of-body
  // read make nine pauses, about 3.6 seconds, and the 0ms total sets no bound on that.
  options.timeouts = {10s, 150ms, 0ms};
  auto d = run(drain(client(options), get(url("/file")), 400ms));
  ASSERT_TRUE(d.head) << d.head.error().to_string();
  ASSERT_FALSE(d.error) << d.error->to_string();
  EXPECT_EQ(d.pieces.size(), 8u);
  EXPECT_TRUE(d.body() == file_);
}

TEST_F(HttpExchangeTest, StreamHandlerSeesHeadThenEveryPieceAndCanStop) {
  file_ = pattern(3 * kChunkSize);
  struct Collect : core::http::StreamHandler {
    bool on_headers(const Response& head) override {
      status = head.status;
      return true;
    }
    bool on_chunk(std::string_view piece) override {
      body.append(piece);
      // Returning false asks the client to stop. With stop_after at 1, the first piece gives 1 < 1
      // and ends the stream; with 100, the three pieces of this body do not reach the limit.
      return ++pieces < stop_after;
    }
    long status = 0;
    std::string body;
    int pieces = 0;
    int stop_after = 100;
  };
  Client c = client();
  Collect all;
  auto r = run(c.stream(get(url("/file")), all));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(all.status, 200);
  EXPECT_TRUE(all.body == file_);

  Collect first_only;
  first_only.stop_after = 1;
  auto stopped = run(c.stream(get(url("/file")), first_only));
  // Stopping from the handler is reported as Aborted and not as a short success, and the piece
  // count shows that on_chunk was not called again afterwards.
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ErrorKind::Aborted);
  EXPECT_EQ(first_only.pieces, 1);
}

TEST_F(HttpExchangeTest, ManyConcurrentRequestsAllComplete) {
  fake_.stop();
  testsupport::FakeHttpServer wide;
  // Must be set before start(), and the server takes ownership of the pool. A worker stays with a
  // connection while it is kept alive, so 32 threads leave room for the client's 16 connections.
  wide.server().new_task_queue = [] { return new httplib::ThreadPool(32); };
  wide.server().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // The number from the path comes back in the body, so an answer delivered to the wrong request
    // is noticed.
    res.set_content("body-" + req.matches[1].str(), "text/plain");
  });
  ASSERT_TRUE(wide.start());

  ClientOptions options;
  // Far fewer connections than the 200 requests, so most of them must wait for a free connection
  // and still complete.
  options.max_connections_per_host = 16;
  Client c = client(options);
  constexpr int kCount = 200;
  std::vector<std::future<Result<Response>>> results;
  // The requests are all started before the first result is collected; waiting inside this loop
  // would run them one after another.
  for (int i = 0; i < kCount; ++i) {
    results.push_back(asio::co_spawn(runtime_.executor(), c.send(get(wide.base_url() + "/n/" + std::to_string(i))),
                                     asio::use_future));
  }
  for (int i = 0; i < kCount; ++i) {
    auto r = results[i].get();
    ASSERT_TRUE(r) << i << ": " << r.error().to_string();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "body-" + std::to_string(i));
  }
}

// ---- requests refused before anything is sent ----------------------------------------------------

TEST_F(HttpExchangeTest, UnusableRequestsFailWithoutReachingTheServer) {
  struct Case {
    const char* what;
    Request request;
    ErrorKind kind;
  };
  // Starts from a request that would work and changes one thing, so the refusal can be put down to
  // that change alone.
  auto with = [&](auto edit) {
    Request r = get(url("/file"));
    edit(r);
    return r;
  };
  std::vector<Case> cases = {
      {"empty url", get(""), ErrorKind::InvalidUrl},
      {"not a url", get("not a url"), ErrorKind::InvalidUrl},
      {"other scheme", get("ftp://127.0.0.1:" + std::to_string(fake_.port()) + "/file"), ErrorKind::InvalidUrl},
      {"header injection in a value", with([](Request& r) { r.headers = {{"X-A", "1\r\nX-Injected: 1"}}; }),
       ErrorKind::InvalidRequest},
      {"line break in a name", with([](Request& r) { r.headers = {{"X-A\nB", "1"}}; }), ErrorKind::InvalidRequest},
      {"colon in a name", with([](Request& r) { r.headers = {{"X-A: B", "1"}}; }), ErrorKind::InvalidRequest},
      {"method with a blank", with([](Request& r) { r.method = "GET /x"; }), ErrorKind::InvalidRequest},
      {"empty method", with([](Request& r) { r.method = ""; }), ErrorKind::InvalidRequest},
  };
  Client c = client();
  for (auto& tc : cases) {
    auto r = send(c, tc.request);
    ASSERT_FALSE(r) << tc.what;
    EXPECT_EQ(r.error().kind, tc.kind) << tc.what;
    // The error carries the URL as the caller gave it, even when it is empty or cannot be parsed.
    EXPECT_EQ(r.error().url, tc.request.url) << tc.what;
    auto opened = run(c.open(tc.request));
    ASSERT_FALSE(opened) << tc.what;
    EXPECT_EQ(opened.error().kind, tc.kind) << tc.what;
  }
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectError) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which makes bind() choose a free one. getsockname() then writes the chosen
  // port into the same structure in network byte order, hence the ntohs() below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  auto r = send(client(), get(url));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Connect);
  EXPECT_EQ(r.error().url, url);
  EXPECT_NE(r.error().to_string().find("(url: " + url + ")"), std::string::npos) << r.error().to_string();
}

// ---- stalls and cut connections ------------------------------------------------------------------

constexpr std::string_view kPartialHead =
    "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nContent-Type: application/octet-stream\r\n\r\n";

TEST_F(HttpClientTest, ServerSilenceFailsWithAReadTimeout) {
  struct Case {
    const char* what;
    std::function<void(Connection&)> script;
    std::size_t bytes_before_error;
  };
  std::vector<Case> cases = {
      {"no answer at all",
       [](Connection& c) {
         c.read_head();
         // The connection has to stay open and silent: if it closed here, the client would see a
         // cut connection and not a timeout.
         c.hold();
       },
       0},
      {"stall in the middle of the body",
       [](Connection& c) {
         c.read_head();
         c.send(kPartialHead);
         // The head promises 100000 bytes, so after these 1000 the client is still waiting for
         // 99000.
         c.send(std::string(1000, 'x'));
         c.hold();
       },
       1000},
  };
  ClientOptions options;
  options.timeouts = {10s, 200ms, 0ms};
  Client c = client(options);
  for (auto& tc : cases) {
    ScriptedServer server(tc.script);
    // A collected request gives no partial body: even where 1000 bytes arrived, the result is the
    // timeout error.
    auto whole = send(c, get(server.url("/f")));
    ASSERT_FALSE(whole) << tc.what;
    EXPECT_EQ(whole.error().kind, ErrorKind::Timeout) << tc.what;

    auto d = run(drain(c, get(server.url("/f"))));
    // Zero here also means that no head arrived, so the failure comes from open(); otherwise
    // open() succeeds and the timeout surfaces from a later next().
    if (tc.bytes_before_error == 0) {
      ASSERT_FALSE(d.head) << tc.what;
      EXPECT_EQ(d.head.error().kind, ErrorKind::Timeout) << tc.what;
    } else {
      ASSERT_TRUE(d.head) << tc.what << ": " << d.head.error().to_string();
      ASSERT_TRUE(d.error) << tc.what;
      EXPECT_EQ(d.error->kind, ErrorKind::Timeout) << tc.what;
      EXPECT_EQ(d.body().size(), tc.bytes_before_error) << tc.what;  // what arrived is handed out first
    }
    server.release();
  }
}

TEST_F(HttpClientTest, SteadySlowBodyIsNotCutByTheReadTimeout) {
  constexpr int kBytes = 12;
  ScriptedServer server([](Connection& c) {
    c.read_head();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBytes) + "\r\n\r\n");
    for (int i = 0; i < kBytes; ++i) {
      std::this_thread::sleep_for(100ms);
      if (!c.send("z")) return;
    }
  });
  ClientOptions options;
  options.timeouts = {10s, 600ms, 0ms};  // the whole body takes twice as long as that
  auto r = send(client(options), get(server.url("/slow")));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->body, std::string(kBytes, 'z'));
}

TEST_F(HttpClientTest, ConnectionCutMidBodyIsAnIoErrorAfterTheBytesReceived) {
  ScriptedServer server([](Connection& c) {
    c.read_head();
    c.send(kPartialHead);
    c.send(std::string(777, 'x'));
  });  // the script returns: the connection closes
  auto d = run(drain(client(), get(server.url("/cut"))));
  ASSERT_TRUE(d.head) << d.head.error().to_string();
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->kind, ErrorKind::Io);
  EXPECT_EQ(d.body().size(), 777u);

  // Collecting the same response must fail as well: 777 of the 100000 announced bytes must not
  // pass for a complete body.
  auto whole = send(client(), get(server.url("/cut")));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind, ErrorKind::Io);
}

// A reader running on the client's own strand (as the download workers do) takes what has arrived without a trip
// through the queue, and may hand pieces back for their memory to hold later ones: the stream it sees is the same,
// back-pressure and a cut connection included.
TEST_F(HttpClientTest, ReaderOnTheClientsStrandSeesTheSameStream) {
  // Declared before the server because its handler holds a reference to this string; locals are
  // destroyed in reverse order, so the server goes first.
  const std::string big = pattern(4 * kChunkSize + 5);
  testsupport::FakeHttpServer files;
  files.server().Get("/big", [&big](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  files.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "application/octet-stream");
  });
  ASSERT_TRUE(files.start());
  ScriptedServer cut([](Connection& c) {
    c.read_head();
    c.send(kPartialHead);
    c.send(std::string(777, 'x'));
  });
  Client c = client();
  struct Case {
    std::string url;
    std::chrono::milliseconds pause;  // between pieces: the transfer pauses, then resumes on the next read
    std::size_t pieces;
    std::size_t bytes;
    // nullopt means the stream is expected to reach its regular end.
    std::optional<ErrorKind> error;
    bool recycle = false;
  };
  const Case cases[] = {
      {files.base_url() + "/big", 0ms, 5, big.size(), std::nullopt},
      {files.base_url() + "/big", 50ms, 5, big.size(), std::nullopt},
      {files.base_url() + "/big", 0ms, 5, big.size(), std::nullopt, true},
      {files.base_url() + "/big", 50ms, 5, big.size(), std::nullopt, true},
      {files.base_url() + "/empty", 0ms, 0, 0, std::nullopt},
      {cut.url("/cut"), 0ms, 1, 777, ErrorKind::Io},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url + " pause " + std::to_string(k.pause.count()) + (k.recycle ? " recycled" : ""));
    // Running on the client's own executor is the point of this test; the fixture's run() would
    // use the runtime's executor instead.
    auto d = testsupport::run_on(c.executor(), drain(c, get(k.url), k.pause, k.recycle));
    ASSERT_TRUE(d.head) << d.head.error().to_string();
    EXPECT_EQ(d.pieces.size(), k.pieces);
    EXPECT_EQ(d.body().size(), k.bytes);
    // Byte-for-byte comparison applies only to the "/big" cases; for the empty and cut ones, the
    // counts and the error kind are the check.
    if (k.bytes == big.size()) {
      EXPECT_TRUE(d.body() == big);
    }
    EXPECT_EQ(d.error ? std::optional<ErrorKind>(d.error->kind) : std::nullopt, k.error);
  }
}

TEST_F(HttpClientTest, TotalTimeoutBoundsAnExchangeThatKeepsTrickling) {
  ScriptedServer server([](Connection& c) {
    c.read_head();
    c.send(kPartialHead);
    // The wait doubles as the delay between bytes and ends early if the client hangs up. At one
    // byte per 50ms the announced 100000 bytes would take over an hour, and the read limit of 60
    // seconds would not be reached, so the 300ms total is what ends the exchange.
    while (c.send("t") && !c.wait_closed_by_peer(50ms)) {
    }
  });
  Request r = get(server.url("/trickle"));
  // These limits are set on the request and take the place of the client's own, which have no
  // total limit.
  r.timeouts = Timeouts{10s, 60s, 300ms};
  auto res = send(client(), r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::Timeout);
}

// ---- bodies beyond the request's limit ---------------------------------------------------------------

// A collected body past its limit ends the exchange with TooLarge instead of filling memory, whether the server
// announces the length or streams without end; the client then serves the next request as before.
TEST_F(HttpClientTest, CollectedBodyBeyondItsLimitIsTooLargeAndTheClientGoesOn) {
  constexpr std::size_t kLimit = 64 * 1024;
  struct Case {
    const char* what;
    std::function<void(Connection&)> script;
    bool fits;
  };
  auto endless_chunks = [](Connection& c) {
    c.read_head();
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Chunk sizes are hexadecimal: 4000 is 0x4000, or 16384 bytes. Four chunks make exactly the
    // 65536 byte limit and the fifth goes past it. No closing zero-length chunk is sent, so the
    // body has no end of its own.
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'e') + "\r\n";
    // Ends when a send fails, which happens once the client has dropped the connection.
    while (c.send(chunk)) {
    }
  };
  auto sized = [](std::size_t announced, std::size_t sent) {
    // Captures by value, since the script runs after sized() has returned and its parameters are
    // gone.
    return [announced, sent](Connection& c) {
      c.read_head();
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n");
      c.send(std::string(sent, 's'));
      // Keeps the connection open, so that a close by the server cannot be what ends the exchange;
      // the 30 seconds bound the wait.
      c.wait_closed_by_peer(30s);
    };
  };
  std::vector<Case> cases = {
      {"endless chunked body", endless_chunks, false},
      {"length announced beyond the limit", sized(100'000'000, 1000), false},
      {"length announced beyond 64 bits", [](Connection& c) {
         c.read_head();
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nabc");
         c.wait_closed_by_peer(30s);
       }, false},
      {"exactly the limit", sized(kLimit, kLimit), true},
  };
  NextServer next;
  Client c = client();
  for (auto& tc : cases) {
    ScriptedServer server(tc.script);
    Request r = get(server.url("/big"));
    r.max_body = kLimit;
    auto res = send(c, r);
    if (tc.fits) {
      ASSERT_TRUE(res) << tc.what << ": " << res.error().to_string();
      EXPECT_EQ(res->body.size(), kLimit) << tc.what;
    } else {
      ASSERT_FALSE(res) << tc.what;
      EXPECT_EQ(res.error().kind, ErrorKind::TooLarge) << tc.what;
      // The message must name the limit that was exceeded, here "65536".
      EXPECT_NE(res.error().to_string().find(std::to_string(kLimit)), std::string::npos) << tc.what;
    }
    // Sent through the same client straight after each case, so a handle or connection left in a
    // bad state by the aborted transfer would show here.
    auto after = send(c, get(next.url()));
    ASSERT_TRUE(after) << tc.what << ": " << after.error().to_string();
    EXPECT_EQ(after->body, "next") << tc.what;
  }
}

// A streamed body is the reader's to bound: the collection limit does not cut it.
TEST_F(HttpClientTest, StreamedBodyIsNotHeldToTheCollectionLimit) {
  ScriptedServer server([](Connection& c) {
    c.read_head();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n");
    c.send(std::string(300'000, 'b'));
  });
  Request r = get(server.url("/stream"));
  // The body is 300 times this limit and still arrives whole, because max_body applies to send()
  // and not to a stream that is read piece by piece.
  r.max_body = 1000;
  auto d = run(drain(client(), r));
  ASSERT_TRUE(d.head) << d.head.error().to_string();
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.body().size(), 300'000u);
}

// ---- cancellation --------------------------------------------------------------------------------

// Sends a head and part of the body, then waits for the client to hang up.
void partial_then_wait(Connection& c) {
  c.read_head();
  c.send(kPartialHead);
  c.send(std::string(500, 'x'));
  // The two notes let a test follow the exchange from outside: "sent" means part of the body is on
  // its way, and "closed" is recorded only if the client hangs up within 30 seconds.
  c.server().note("sent");
  if (c.wait_closed_by_peer(30s)) c.server().note("closed");
}

TEST_F(HttpClientTest, CancellingTheTokenEndsTheWaitAndHangsUp) {
  struct Case {
    const char* what;
    // Brings both ways of waiting to one signature. Client, request and token are taken by value,
    // so the coroutine's frame owns its copies while it is suspended.
    std::function<Task<Result<std::size_t>>(Client, Request, CancellationToken)> call;
  };
  std::vector<Case> cases = {
      {"waiting for the whole body",
       [](Client c, Request r, CancellationToken t) -> Task<Result<std::size_t>> {
         auto send = c.send(std::move(r), t);
         auto res = co_await std::move(send);
         if (!res) co_return std::unexpected(res.error());
         co_return res->body.size();
       }},
      {"waiting for the next piece",
       [](Client c, Request r, CancellationToken t) -> Task<Result<std::size_t>> {
         auto open = c.open(std::move(r));
         auto stream = co_await std::move(open);
         if (!stream) co_return std::unexpected(stream.error());
         // The token is given to this read alone, not to open(). The 500 bytes sent do not fill a
         // piece, so next() is still waiting when the cancellation comes.
         auto next = stream->next(t);
         auto piece = co_await std::move(next);
         if (!piece) co_return std::unexpected(piece.error());
         co_return *piece ? (*piece)->size() : 0;
       }},
  };
  Client c = client();
  for (auto& tc : cases) {
    ScriptedServer server(partial_then_wait);
    CancellationToken token;
    auto result = asio::co_spawn(runtime_.executor(), tc.call(c, get(server.url("/f")), token), asio::use_future);
    // Cancelling before this point could stop the request before it was sent, which is a different
    // case from interrupting a body under way.
    ASSERT_TRUE(server.wait_for_note("sent", 10s)) << tc.what;
    token.cancel();
    // A bounded wait comes before get(), which would block the whole test run if the cancellation
    // had no effect.
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << tc.what;
    auto r = result.get();
    ASSERT_FALSE(r) << tc.what;
    EXPECT_EQ(r.error().kind, ErrorKind::Aborted) << tc.what;
    // The client handle is still alive here, so the hang-up must come from the cancellation and
    // not from the client being destroyed.
    EXPECT_TRUE(server.wait_for_note("closed", 10s)) << tc.what << ": the transfer was not dropped";
  }
}

TEST_F(HttpClientTest, AlreadyCancelledTokenSendsNothing) {
  ScriptedServer server(partial_then_wait);
  CancellationToken token;
  token.cancel();
  Client c = client();
  auto r = send(c, get(server.url("/f")), token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Aborted);
  auto opened = run(c.open(get(server.url("/f")), token));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::Aborted);
  // Aborted alone could also follow a connection that was opened and dropped; the count shows that
  // neither call got as far as connecting.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClientTest, CancelledAwaitAbortsTheTransfer) {
  ScriptedServer server(partial_then_wait);
  CancellationToken other;
  Client c = client();
  auto raced = [](Client c, Request r, CancellationToken other) -> Task<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    // The || operator finishes with whichever side completes first and cancels the other. send()
    // is not given the token, so the only thing that can abort the transfer here is the
    // cancellation of its await.
    auto both = c.send(std::move(r)) || other.wait();
    auto v = co_await std::move(both);
    co_return v.index();
  };
  auto result = asio::co_spawn(runtime_.executor(), raced(c, get(server.url("/f")), other), asio::use_future);
  ASSERT_TRUE(server.wait_for_note("sent", 10s));
  other.cancel();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  // The index tells which side won: 0 would be send(), 1 is the wait on the token.
  EXPECT_EQ(result.get(), 1u);
  EXPECT_TRUE(server.wait_for_note("closed", 10s)) << "the transfer was not dropped";
}

TEST_F(HttpClientTest, DroppingAStreamHangsUp) {
  ScriptedServer server(partial_then_wait);
  Client c = client();
  // The stream is a local of the coroutine, so it is destroyed on return with the body still
  // unread. A failed open gives -1, which cannot be confused with a status.
  auto open_and_drop = [](Client c, Request r) -> Task<long> {
    auto open = c.open(std::move(r));
    auto stream = co_await std::move(open);
    co_return stream ? stream->status() : -1;
  };
  EXPECT_EQ(run(open_and_drop(c, get(server.url("/f")))), 200);
  // `c` outlives this check, so dropping the stream must by itself end the transfer.
  EXPECT_TRUE(server.wait_for_note("closed", 10s));
}

}  // namespace
