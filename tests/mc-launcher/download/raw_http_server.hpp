/*
 * Plays a scripted HTTP peer for the download tests. start() binds a free loopback port and runs
 * accept_loop(), which gives each accepted socket a thread in serve(); that thread cuts request
 * heads out of the byte stream, records them and calls the handler with a RawConnection to answer
 * through. Handlers can block on a Gate, and the stopping flag shared by the server, its
 * connections and those waits releases them again. stop(), also run by the destructor, ends the
 * acceptor first and then the workers, so whatever a handler captures by reference must outlive
 * the server.
 */
#pragma once
// A loopback HTTP/1.1 server whose handlers write the raw response bytes themselves, so a test can send any
// header (odd Content-Length values), cut a body short, or stall mid-transfer. One thread per connection;
// keep-alive connections serve one request after another until the handler closes or the client leaves.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// A one-way gate handlers can wait on; opening it releases every waiter.
class Gate {
 public:
  // The gate stays open, so a wait that begins after this call returns at once. The flag is set
  // under the mutex so that a waiter cannot miss it between its check and its sleep.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True once opened; false when `stop` became true first (polled every few milliseconds).
  bool wait(const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    while (!open_) {
      if (stop.load()) return false;
      // Nothing notifies this condition variable when `stop` changes, so the sleep is bounded and
      // the flag is read again after at most about 5 ms.
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case

  // Compares exactly and returns the first match; parse() lowers the stored names, so the argument
  // must be lower case too.
  std::optional<std::string> header(std::string_view lower_name) const {
    for (const auto& [n, v] : headers) {
      if (n == lower_name) return v;
    }
    return std::nullopt;
  }
};

// Borrows the socket: serve() makes one of these for each request, and finish() is what closes the
// descriptor.
class RawConnection {
 public:
  RawConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a connection the client has left into an error return
      // instead of a SIGPIPE that would end the test process. A send may take only part of the
      // bytes, hence the loop.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Ends the connection after this handler (the client sees the socket close).
  void close_after() { close_ = true; }
  bool closing() const { return close_; }
  // Waits until the gate opens or the server stops.
  bool wait(Gate& gate) { return gate.wait(stopping_); }
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  // Read by serve() after the handler returns, so a handler may set it before it sends anything.
  bool close_ = false;
};

// "HTTP/1.1 <status> X\r\n<headers>\r\n" with the given header lines (each "Name: value").
inline std::string response_head(int status, const std::vector<std::string>& header_lines) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& h : header_lines) out += h + "\r\n";
  out += "\r\n";
  return out;
}

// Adds the length of `body` after the extra lines; a handler that needs a false or absent length
// builds its reply from response_head() instead.
inline std::string full_response(int status, std::string_view body, std::vector<std::string> extra = {}) {
  extra.push_back("Content-Length: " + std::to_string(body.size()));
  return response_head(status, extra) + std::string(body);
}

class RawHttpServer {
 public:
  using Handler = std::function<void(const RawRequest&, RawConnection&)>;

  explicit RawHttpServer(Handler handler) : handler_(std::move(handler)) {}
  ~RawHttpServer() { stop(); }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  void start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname() reads back below; port() and
    // base_url() are therefore meaningful only after start().
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listen_fd_, 128);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  void stop() {
    // The exchange makes a second call return at once, as when the destructor follows an explicit
    // stop().
    if (stopping_.exchange(true)) return;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    // Once the acceptor has ended, no client or worker can be added, so the two lists below are
    // complete.
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      // Wakes workers blocked in recv() on idle keep-alive connections; without it the joins below
      // could wait for ever. The descriptors are only shut down here, because each worker closes
      // its own.
      for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the mutex, since every worker needs it in finish() before it can end.
    for (auto& t : workers_) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Requests seen so far, in arrival order.
  std::vector<RawRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice the stopping flag even when no client connects.
      if (::poll(&p, 1, 20) < 0 || stopping_) return;
      if ((p.revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Held across both additions, so a worker that ends quickly cannot look for its descriptor
      // in finish() before it is listed.
      std::lock_guard lock(mutex_);
      client_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return finish(fd);
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      RawRequest req = parse(buffer.substr(0, end));
      // Bytes after the blank line stay for the next request. No request body is read, so this
      // suits requests without one, such as GET and HEAD.
      buffer.erase(0, end + 4);
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a request whose answer is still held back at a gate
        // is already counted.
        requests_.push_back(req);
      }
      RawConnection conn(fd, stopping_);
      handler_(req, conn);
      if (conn.closing() || stopping_) return finish(fd);
    }
  }

  void finish(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    // Removing and closing under one lock keeps stop() from shutting down a descriptor number that
    // the system has already given to something else.
    std::lock_guard lock(mutex_);
    client_fds_.erase(std::remove(client_fds_.begin(), client_fds_.end(), fd), client_fds_.end());
    ::close(fd);
  }

  static RawRequest parse(std::string_view head) {
    RawRequest req;
    auto line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = std::string(first.substr(0, sp1));
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
    // characters from position 4: "/a".
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
    while (!head.empty()) {
      auto e = head.find("\r\n");
      std::string_view line = head.substr(0, e);
      // The last header line has no line end, because serve() cut the head at the blank line; the
      // npos case consumes it and ends the loop.
      head.remove_prefix(e == std::string_view::npos ? head.size() : e + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.emplace_back(std::move(name), std::string(value));
    }
    return req;
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> client_fds_;
  std::vector<std::thread> workers_;
  std::vector<RawRequest> requests_;
};

}  // namespace testsupport
