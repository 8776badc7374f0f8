#include "tests/support/fake_http_server.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/loopback_listen.hpp"

namespace testsupport {

namespace {

struct Serving {
  std::mutex mutex;
  FakeHttpServer::Profile profile;
  int next_port = 0;
};

Serving& serving() {
  static Serving instance;
  return instance;
}

}  // namespace

void FakeHttpServer::serve_all_as(Profile profile) {
  auto& s = serving();
  std::lock_guard lock(s.mutex);
  s.next_port = profile.first_port;
  s.profile = std::move(profile);
}

FakeHttpServer::FakeHttpServer() {
  auto& s = serving();
  std::lock_guard lock(s.mutex);
  if (!s.profile.cert_file.empty() && !s.profile.key_file.empty()) {
    server_ = std::make_unique<httplib::SSLServer>(s.profile.cert_file.c_str(), s.profile.key_file.c_str());
    tls_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (s.next_port > 0) wanted_port_ = s.next_port++;
}

FakeHttpServer::~FakeHttpServer() { stop(); }

bool FakeHttpServer::start() {
  if (thread_.joinable()) return true;
  if (!server_->is_valid()) {
    ADD_FAILURE() << "FakeHttpServer: the server cannot be made (certificate or key unreadable?)";
    return false;
  }
  const int port = bind_loopback(*server_, wanted_port_);
  if (port <= 0) {
    ADD_FAILURE() << "FakeHttpServer: cannot bind 127.0.0.1" << (wanted_port_ > 0 ? " on the port asked" : "");
    return false;
  }
  port_ = port;
  listen_returned_.store(false);
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listen_returned_.store(true);
  });
  // stop() only takes effect once the server is running, so wait for that (or for the thread to give up).
  while (!server_->is_running() && !listen_returned_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) {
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
  server_->stop();
  thread_.join();
}

std::string FakeHttpServer::base_url() const { return fmt::format("{}://127.0.0.1:{}", scheme(), port_); }

}  // namespace testsupport
