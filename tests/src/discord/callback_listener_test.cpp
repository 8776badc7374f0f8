// The loopback responder of a Discord link: request lines to the exact bytes answered and to how the wait ends,
// the state that only this link's callback carries, request lines cut anywhere, the size limit, connections that
// close or say nothing, and the query reader.

#include "src/discord/callback_listener.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "tests/support/fake_browser.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/fake_clock.hpp"

namespace {

using app::discord::discord_callback_server;
using app::discord::query_param;
using app::discord::LinkError;
using Outcome = std::expected<std::string, LinkError>;
using namespace std::chrono_literals;

// Every run started by serve() expects this state, 32 hex digits long. The table test's "another
// state" row differs from it only in the last digit, and its "a longer state" row only by one
// digit added, so a prefix or partial comparison would fail there.
constexpr const char* kState = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string kNotFound(app::discord::kNotFoundResponse);

// A whole request: its request line, one header and the blank line that ends the head.
std::string callback(const std::string& query) {
  return "GET /discord/callback?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}
// Puts the state last, behind an "&", so `query` needs at least one pair of its own; rows with
// nothing else to say pass a filler such as "x=1".
std::string with_state(const std::string& query) { return query + "&state=" + kState; }

// A client socket of the test's own, for requests cut as the test wants.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Without TCP_NODELAY the kernel may hold back small writes and join them, and the
    // byte-by-byte test would then send fewer, larger pieces.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const timeval limit{.tv_sec = 20, .tv_usec = 0};  // a test that goes wrong fails instead of hanging
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Loops because one ::send may take only part of the bytes. MSG_NOSIGNAL turns a write to a
  // closed connection into an error instead of a SIGPIPE that would end the test program; the
  // error is dropped here, and the test judges by what read_all() returns.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  // Everything until the other side closes.
  std::string read_all() {
    // Both a close (0) and an error (-1), such as a reset or the 20-second limit, end the loop,
    // and whatever came before is still returned.
    std::string out;
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd_, buffer, sizeof(buffer), 0)) > 0) out.append(buffer, static_cast<std::size_t>(got));
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Each test drives one listener on the shared runtime. serve() starts a run whose outcome lands in
// `run_`, result() takes it out, and serve() may then be called again on the same acceptor and
// port.
class CallbackListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { listen(); }

  void TearDown() override {
    // A run a failed test left waiting ends with its listener.
    if (run_.valid() && run_.wait_for(0s) != std::future_status::ready) {
      // The close is posted to the acceptor's executor because the run is using the acceptor there
      // and asio objects are not safe to share between threads. The wait that follows matters too:
      // the run refers to `acceptor_` and `clock_`, which are destroyed after this.
      asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
      run_.wait();
    }
  }

  void listen() {
    acceptor_.open(asio::ip::tcp::v4());
    // Port 0 lets the system pick a free one, read back below, so tests running side by side do
    // not collide.
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
  }

  void serve(std::chrono::milliseconds line_wait = app::discord::kRequestLineWait) {
    app::discord::CallbackWait wait;
    wait.state = kState;
    // The run measures time on the fake clock, so a request line's wait runs out only when a test
    // advances it.
    wait.clock = &clock_;
    wait.request_line_wait = line_wait;
    run_ =
        asio::co_spawn(acceptor_.get_executor(), discord_callback_server(acceptor_, std::move(wait)), asio::use_future);
  }
  // Blocks until the run ends. get() also leaves `run_` invalid, which TearDown and the table test
  // read as "no run is going on", so call it once for each serve().
  Outcome result() { return run_.get(); }
  // Needs a valid `run_`, so it must not be called after result().
  bool running() { return run_.wait_for(0s) == std::future_status::timeout; }
  std::string exchange(const std::string& request) { return testsupport::FakeBrowser::exchange(port_, request); }

  // The run goes on: a genuine callback still ends it.
  void expect_still_waiting() {
    ASSERT_TRUE(running());
    EXPECT_EQ(exchange(callback(with_state("code=final"))), app::discord::success_response());
    EXPECT_EQ(result(), Outcome("final"));
  }

  asio::ip::tcp::acceptor acceptor_{core::shared_runtime().executor()};
  int port_ = 0;
  testsupport::FakeClock clock_;
  std::future<Outcome> run_;
};

TEST_F(CallbackListenerTest, TheSuccessPageIsTheExact198BytesAfterItsHead) {
  EXPECT_EQ(app::discord::kSuccessPage.size(), 198u);
  // Pins the length of the 404 answer, which other tests compare only with the constant itself.
  EXPECT_EQ(kNotFound.size(), 64u);
  // The head is spelled out here, so a page whose length changes fails until the 198 in
  // Content-Length is changed with it.
  EXPECT_EQ(
      app::discord::success_response(),
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 198\r\nConnection: close\r\n\r\n" +
          std::string(app::discord::kSuccessPage));
}

// Rows share a run for as long as they are answered 404: the first ten go to one run, which the
// eleventh ends with "abc". Each later row ends its own run, so the loop starts a new one for the
// next.
TEST_F(CallbackListenerTest, RequestLinesToTheBytesAnsweredAndTheOutcome) {
  struct Case {
    const char* what;
    std::string request;
    std::optional<Outcome> ends;  // nullopt: answered 404 and the wait goes on
  };
  // Begins with the space that separates the target from the version, so a row's target must not
  // end with one.
  const std::string headers = " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
  const Case cases[] = {
      {"another path", "GET /favicon.ico" + headers, std::nullopt},
      {"the path in another case", "GET /Discord/callback?" + with_state("code=a") + headers, std::nullopt},
      {"a trailing slash", "GET /discord/callback/?" + with_state("code=a") + headers, std::nullopt},
      {"an absolute target", "GET http://127.0.0.1:51789/discord/callback?" + with_state("code=a") + headers,
       std::nullopt},
      {"no state: a forged callback", "GET /discord/callback?code=a" + headers, std::nullopt},
      {"another state", "GET /discord/callback?code=a&state=0f1e2d3c4b5a69788796a5b4c3d2e1f1" + headers, std::nullopt},
      {"a longer state", "GET /discord/callback?" + with_state("code=a") + "0" + headers, std::nullopt},
      {"no query", "GET /discord/callback" + headers, std::nullopt},
      {"no target", "GET\r\n\r\n", std::nullopt},
      {"an empty line", "\r\n", std::nullopt},
      {"the callback with its code", "GET /discord/callback?" + with_state("code=abc") + headers, Outcome("abc")},
      {"any method, code decoded", "POST /discord/callback?state=" + std::string(kState) + "&code=a%2Bb+c" + headers,
       Outcome("a+b c")},
      {"runs of white space", "  GET \t /discord/callback?" + with_state("code=x") + "   HTTP/1.1\r\n\r\n",
       Outcome("x")},
      {"refused on Discord's page", "GET /discord/callback?error=access_denied&" + with_state("x=1") + headers,
       Outcome(std::unexpected(LinkError{LinkError::Kind::NoCode, "no code in callback"}))},
      {"an empty first code", "GET /discord/callback?code=&code=p&" + with_state("y=2") + headers,
       Outcome(std::unexpected(LinkError{LinkError::Kind::NoCode, "no code in callback"}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!run_.valid()) serve();
    // The page shown depends on the path and the state alone: a callback with the right state but
    // no usable code still gets the success page, and only the outcome says NoCode.
    EXPECT_EQ(exchange(c.request), c.ends ? app::discord::success_response() : kNotFound);
    if (c.ends) {
      EXPECT_EQ(result(), *c.ends);
    } else {
      EXPECT_TRUE(running());
    }
  }
  // Holds only while the last row has an outcome; a 404 row added at the end would leave its run
  // waiting.
  EXPECT_FALSE(run_.valid()) << "the table ends with a run that ended";
}

TEST_F(CallbackListenerTest, ARequestLineIsAssembledWhereverItIsCut) {
  const std::string request = callback(with_state("code=abc"));
  serve();
  {
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    for (char c : request) client.send(std::string_view(&c, 1));
    EXPECT_EQ(client.read_all(), app::discord::success_response());
  }
  EXPECT_EQ(result(), Outcome("abc"));

  serve();
  {
    RawClient client(port_);
    // The first cut falls between the CR and the LF of the request line, so the line end itself
    // arrives in two pieces.
    const auto cr = request.find('\r');
    client.send(request.substr(0, cr + 1));
    client.send(request.substr(cr + 1));
    EXPECT_EQ(client.read_all(), app::discord::success_response());
  }
  EXPECT_EQ(result(), Outcome("abc"));
}

TEST_F(CallbackListenerTest, UpTo16384BytesAreReadOnAndOneMoreDropsTheConnection) {
  const std::string start = "GET /discord/callback?" + with_state("code=abc") + "&pad=";
  serve();
  {
    RawClient client(port_);
    // The start is 74 bytes long, so 16310 bytes of padding make exactly 16384. The line end comes
    // on top of that, which shows that the limit does not count it.
    client.send(start + std::string(16384 - start.size(), 'p'));
    client.send("\r\n\r\n");
    EXPECT_EQ(client.read_all(), app::discord::success_response());
  }
  EXPECT_EQ(result(), Outcome("abc"));

  serve();
  {
    RawClient client(port_);
    // One byte over and no line end: the connection has to be dropped on size alone, without
    // waiting for the line to finish.
    client.send(start + std::string(16385 - start.size(), 'p'));
    EXPECT_EQ(client.read_all(), "") << "closed without an answer";
  }
  expect_still_waiting();
}

TEST_F(CallbackListenerTest, AConnectionThatSaysNothingInTimeOrClosesIsDroppedAndTheWaitGoesOn) {
  serve();
  RawClient silent(port_);
  // The clock may move only once the run is sleeping on it. Advanced earlier, the wait would start
  // from the later time and never run out.
  ASSERT_TRUE(clock_.wait_for_sleepers(1)) << "the silent connection's wait";
  {
    RawClient closes_at_once(port_);  // waits in the queue, then closes at once
    ASSERT_TRUE(closes_at_once.connected());
  }
  // Exactly the limit is enough to end the silent connection's wait.
  clock_.advance(app::discord::kRequestLineWait);
  EXPECT_EQ(silent.read_all(), "");
  expect_still_waiting();
}

TEST_F(CallbackListenerTest, AnAcceptThatFailsEndsTheWait) {
  // Opened but never bound or listening, so the accept fails at once instead of waiting for a
  // client.
  asio::ip::tcp::acceptor not_listening(core::shared_runtime().executor());
  not_listening.open(asio::ip::tcp::v4());
  app::discord::CallbackWait wait;
  wait.state = kState;
  auto run = asio::co_spawn(not_listening.get_executor(), discord_callback_server(not_listening, std::move(wait)),
                            asio::use_future);
  const Outcome outcome = run.get();
  EXPECT_THAT(outcome, testsupport::FailsWith(LinkError::Kind::Listener));
  // Only the prefix is checked, as the rest is the system's own error text.
  EXPECT_THAT(outcome.error().message, testing::StartsWith("loopback accept: "));
}

TEST(QueryParam, DecodesTheFirstPairWithTheKey) {
  struct Case {
    std::string query;
    std::optional<std::string> value;
  };
  // The key is compared undecoded and in its exact case, so "%6B" is not "k". A pair without "="
  // is passed over, while "k=" counts as found and empty. A "%" without two hex digits stays as it
  // is: in "%%41" the first one stays and "%41" becomes "A". Decoded bytes that are not UTF-8,
  // such as FF, become U+FFFD.
  const Case cases[] = {
      {"x=1&k=p&k=q", "p"},
      {"k=a+b", "a b"},
      {"k=a%2Bb", "a+b"},
      {"k=%41%62", "Ab"},
      {"k=%zz", "%zz"},
      {"k=%4", "%4"},
      {"k=%", "%"},
      {"k=%%41", "%A"},
      {"k=%C3%A9", "\xC3\xA9"},
      {"k=%FF", "\xEF\xBF\xBD"},
      {"k=a=b", "a=b"},
      {"K=p", std::nullopt},
      {"%6B=p", std::nullopt},
      {"k&k=p", "p"},
      {"k=&k=p", ""},
      {"", std::nullopt},
      {"kk=1&k=2", "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.query, "k"), c.value) << c.query;
}

}  // namespace
