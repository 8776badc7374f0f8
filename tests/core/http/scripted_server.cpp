/*
 * Accepts loopback TCP connections on one thread and runs the script for each on a worker thread,
 * which talks to the client through a Connection. Waits for incoming bytes go through wait_fd and
 * hold sleeps on changed_; both give up once stopping_ is set, and the destructor relies on that
 * when it joins the threads. mutex_ guards released_ and notes_, and changed_ announces changes to
 * either.
 */
#include "tests/core/http/scripted_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace httptest {

namespace {

constexpr int kPollSliceMs = 20;

// Waits for `events` on `fd` in short slices so that a stopping server is noticed.
bool wait_fd(const ScriptedServer& server, int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (!server.stopping()) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, kPollSliceMs);
    // A hangup or socket error also makes poll return a positive count, so the caller's recv tells
    // data from a closed connection.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    // Checked after the poll, so even an expired deadline gets one look at the socket, and a wait
    // can overrun by about one slice.
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

}  // namespace

Connection::~Connection() { ::close(fd_); }

std::string Connection::read_head() {
  std::string head;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Searches the whole buffer each time because the blank line may be split across two recv calls.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!wait_fd(server_, fd_, POLLIN, deadline)) return {};
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return {};
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Connection::hold() {
  std::unique_lock lock(server_.mutex_);
  // released_ is never reset, so a hold that begins after release() returns at once.
  server_.changed_.wait(lock, [&] { return server_.released_ || server_.stopping_.load(); });
}

bool Connection::wait_closed_by_peer(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!wait_fd(server_, fd_, POLLIN, deadline)) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  {
    // Setting the flag under the mutex keeps hold from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  changed_.notify_all();
  // The acceptor goes first because it appends to workers_; after this join the vector no longer
  // changes.
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

std::string ScriptedServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void ScriptedServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

void ScriptedServer::note(std::string event) {
  {
    std::lock_guard lock(mutex_);
    notes_.push_back(std::move(event));
  }
  changed_.notify_all();
}

bool ScriptedServer::wait_for_note(std::string_view event, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return std::find(notes_.begin(), notes_.end(), event) != notes_.end(); });
}

void ScriptedServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollSliceMs) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.fetch_add(1);
    workers_.emplace_back([this, fd] {
      // Lives on the worker's stack, so the socket closes as soon as the script returns.
      Connection c(*this, fd);
      script_(c);
    });
  }
}

}  // namespace httptest
