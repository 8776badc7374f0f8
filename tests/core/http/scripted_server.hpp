#pragma once
// A loopback TCP server for the behaviours a well-mannered HTTP server cannot show: stalling in the
// middle of a body, cutting a connection, watching the client hang up. Every accepted connection
// runs the test's script on a thread of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httptest {

class ScriptedServer;

class Connection {
 public:
  Connection(ScriptedServer& server, int fd) : server_(server), fd_(fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The request line and headers, up to the blank line; empty when the client went away first.
  std::string read_head();
  // Sends everything; false when the client is gone.
  bool send(std::string_view bytes);
  // Blocks until ScriptedServer::release() or the server stops.
  void hold();
  // True once the client closed the connection, false when `limit` passed first (or the server stops).
  bool wait_closed_by_peer(std::chrono::milliseconds limit);
  ScriptedServer& server() { return server_; }

 private:
  ScriptedServer& server_;
  int fd_;
};

class ScriptedServer {
 public:
  using Script = std::function<void(Connection&)>;

  explicit ScriptedServer(Script script);
  ~ScriptedServer();  // releases held scripts, closes every connection, joins every thread
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  void release();
  bool stopping() const { return stopping_.load(); }

  // A small event log the scripts write to and tests wait on.
  void note(std::string event);
  bool wait_for_note(std::string_view event, std::chrono::milliseconds limit);
  int connections() const { return connections_.load(); }

 private:
  friend class Connection;
  void accept_loop();

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<std::string> notes_;
  std::vector<std::thread> workers_;
};

}  // namespace httptest
