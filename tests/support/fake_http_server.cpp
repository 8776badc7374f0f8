#include "tests/support/fake_http_server.hpp"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/loopback_listen.hpp"

namespace testsupport {

FakeHttpServer::FakeHttpServer() = default;

FakeHttpServer::~FakeHttpServer() { stop(); }

bool FakeHttpServer::start() {
  if (thread_.joinable()) return true;
  const int port = bind_loopback(server_);
  if (port <= 0) {
    ADD_FAILURE() << "FakeHttpServer: cannot bind 127.0.0.1";
    return false;
  }
  port_ = port;
  listen_returned_.store(false);
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    listen_returned_.store(true);
  });
  // stop() only takes effect once the server is running, so wait for that (or for the thread to give up).
  while (!server_.is_running() && !listen_returned_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_.is_running()) {
    thread_.join();
    port_ = 0;
    ADD_FAILURE() << "FakeHttpServer: the server stopped right after starting";
    return false;
  }
  return true;
}

void FakeHttpServer::stop() {
  if (!thread_.joinable()) return;
  // start() returned only once the server was running, so this closes the listening socket and the serving
  // loop ends (its worker threads are joined before listen_after_bind() returns).
  server_.stop();
  thread_.join();
}

std::string FakeHttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace testsupport
