#pragma once
// An HTTP server on 127.0.0.1 with an ephemeral port, serving whatever routes a test declares, on its own thread.
//
//     testsupport::FakeHttpServer fake;
//     fake.server().Get("/v1/ping", [](const httplib::Request&, httplib::Response& res) {
//       res.set_content("pong", "text/plain");
//     });
//     ASSERT_TRUE(fake.start());
//     client.get(fake.base_url() + "/v1/ping");
//
// Routes and other server settings are declared before start(): the server's route tables are not safe to change
// while it is serving. Handlers run on the server's worker threads.

#include <atomic>
#include <string>
#include <thread>

#include <httplib.h>

namespace testsupport {

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();  // stops

  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  httplib::Server& server() { return server_; }

  // Binds 127.0.0.1 on a port chosen by the system with a wide accept queue (bind_loopback, which replaces any
  // socket options set on the server), starts serving on a thread of its own and returns once the
  // server accepts requests. Returns false (and records a test failure) when binding or serving fails; calling it
  // again while running does nothing and returns true.
  bool start();

  // Stops serving and joins the server's thread. Safe to call more than once, or without start().
  void stop();

  // The bound port; 0 before start().
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", without a trailing slash.
  std::string base_url() const;

 private:
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> listen_returned_{false};
  int port_ = 0;
};

}  // namespace testsupport
