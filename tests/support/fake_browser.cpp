/*
 * Stands in for a browser that is told to open an address: it records the address, reads a
 * loopback port and a state from it, and sends the prepared callback requests to that port. The
 * requests run on a background thread, so the opener returns without waiting for the answers,
 * which are collected separately. Visits and failure are read when the opener is called, so set
 * them before. The opener refers to this object and must not be called after its destruction.
 */
#include "tests/support/fake_browser.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

namespace {

// Replaces each mark and continues behind the inserted text: "code=a&state={state}" with state
// "s1" gives "code=a&state=s1".
std::string replace_state(std::string query, const std::string& state) {
  const std::string mark = "{state}";
  for (auto at = query.find(mark); at != std::string::npos; at = query.find(mark, at + state.size())) {
    query.replace(at, mark.size(), state);
  }
  return query;
}

}  // namespace

// The threads push into members of this object, so they are joined before those go. The join is
// made without the lock, as it lasts until the pending exchanges end.
FakeBrowser::~FakeBrowser() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void FakeBrowser::set_visits(std::vector<std::string> queries) {
  std::lock_guard lock(mutex_);
  visits_ = std::move(queries);
}

void FakeBrowser::fail_with(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(reason);
}

FakeBrowser::Opener FakeBrowser::opener() {
  return [this](const std::string& address) -> std::expected<void, std::string> {
    addresses_.push(address);
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    const auto port = port_of(address);
    const std::string state = state_of(address).value_or("");
    // An address without a port counts as opened, but no visit follows.
    if (!port) return {};
    std::vector<std::string> requests;
    for (const auto& query : visits_) {
      requests.push_back("GET /discord/callback?" + replace_state(query, state) +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: fake-browser\r\n\r\n");
    }
    threads_.emplace_back([this, port = *port, requests = std::move(requests)] {
      // One after another, each on its own connection, so the responses keep the order of the
      // visits.
      for (const auto& request : requests) responses_.push(exchange(port, request));
    });
    return {};
  };
}

std::optional<std::string> FakeBrowser::state_of(const std::string& address) {
  const auto at = address.find("&state=");
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + 7;
  // The 7 skips "&state=". If no further '&' follows, the length is huge and substr stops at the
  // end. The value is not percent-decoded.
  return address.substr(start, address.find('&', start) - start);
}

// The port is looked for behind an encoded colon, as in an address carried inside a query. stoi
// stops at the first non-digit, so "5000%2Fdiscord" gives 5000; it throws if there is no number or
// it overflows.
std::optional<int> FakeBrowser::port_of(const std::string& address) {
  const std::string mark = "127.0.0.1%3A";
  const auto at = address.find(mark);
  if (at == std::string::npos) return std::nullopt;
  try {
    return std::stoi(address.substr(at + mark.size()));
  } catch (...) {
    return std::nullopt;
  }
}

// Reads until the peer closes, so the server has to close the connection for this to return. A
// failed connect gives an empty answer, which is still recorded.
std::string FakeBrowser::exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    std::size_t done = 0;
    while (done < request.size()) {
      // May send only part, hence the loop. MSG_NOSIGNAL turns a closed peer into an error instead
      // of a SIGPIPE that would end the test program.
      const ssize_t sent = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) break;
      done += static_cast<std::size_t>(sent);
    }
    char buffer[4096];
    while (true) {
      const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace testsupport
