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
//
// A program that stands the fakes up for people rather than tests (the development services) calls
// serve_all_as() once, before it makes any fake: every server made afterwards then speaks https with the given
// certificate, and the servers take consecutive ports from a fixed first one, so that the addresses are the same
// at every start.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace testsupport {

class FakeHttpServer {
 public:
  struct Profile {
    std::string cert_file;  // PEM certificate (chain) and its key: https when both are set
    std::string key_file;
    int first_port = 0;     // 0: a port the system picks, for each server
  };
  // Sets how the servers made from now on serve. Not for tests: they keep plain http on picked ports.
  static void serve_all_as(Profile profile);

  FakeHttpServer();
  ~FakeHttpServer();  // stops

  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  httplib::Server& server() { return *server_; }

  // Binds 127.0.0.1 on a port chosen by the system with a wide accept queue (bind_loopback, which replaces any
  // socket options set on the server), starts serving on a thread of its own and returns once the
  // server accepts requests. Returns false (and records a test failure) when binding or serving fails; calling it
  // again while running does nothing and returns true.
  bool start();

  // Stops serving and joins the server's thread. Safe to call more than once, or without start().
  void stop();

  // The bound port; 0 before start().
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" ("https://..." under a certificate), without a trailing slash.
  std::string base_url() const;
  // "http" or "https".
  const char* scheme() const { return tls_ ? "https" : "http"; }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int wanted_port_ = 0;
  std::thread thread_;
  std::atomic<bool> listen_returned_{false};
  int port_ = 0;
};

}  // namespace testsupport
