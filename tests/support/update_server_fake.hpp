#pragma once
// A loopback stand-in for the update server: the feed at "/updates/latest.json" and packages at
// "/packages/<file>".
//
//     testsupport::UpdateServerFake updates;
//     updates.put_package("AmbervaleMC-1.1.0", bytes);
//     updates.set_feed({{"version", "1.1.0"}, {"platforms", {{"linux-x86_64",
//                       {{"url", updates.package_url("AmbervaleMC-1.1.0")}, {"signature", signer.sign(bytes)}}}}}});
//     ASSERT_TRUE(updates.start());
//
// The feed answers 404 until set. A package is sent in pieces, with its Content-Length or without (chunked); a
// file not put answers 404. The feed can be held unanswered, a package held before its first byte or stalled
// after its first half, until released (or the end of the fake). Every request is recorded with its headers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_http_server.hpp"
#include "tests/support/recorded_request.hpp"

namespace testsupport {

class UpdateServerFake {
 public:
  UpdateServerFake();
  ~UpdateServerFake();  // releases what is held, then stops
  UpdateServerFake(const UpdateServerFake&) = delete;
  UpdateServerFake& operator=(const UpdateServerFake&) = delete;

  bool start();
  void stop();

  std::string base_url() const;
  std::string feed_url() const;                          // <base>/updates/latest.json
  std::string package_url(std::string_view file) const;  // <base>/packages/<file>

  void set_feed(const nlohmann::json& feed);
  void set_feed_text(std::string text, int status = 200);
  // Feed requests wait unanswered until release().
  void hold_feed();

  enum class Length { Announced, Unannounced };
  void put_package(const std::string& file, std::string bytes, Length length = Length::Announced);
  // The package's response waits before its head until release().
  void hold_package(const std::string& file);
  // The package's first half goes out, then silence until release(), then the connection closes.
  void stall_package(const std::string& file);
  // The feed, or a package, answers 200 with a body without end (chunked): pieces of `piece` bytes, each after
  // `pause`, until release(), the client hangs up or the fake stops.
  void flood_feed(std::size_t piece, std::chrono::milliseconds pause = {});
  void flood_package(const std::string& file, std::size_t piece, std::chrono::milliseconds pause = {});
  // Answers what is held and serves normally from now on.
  void release();

  using Request = RecordedRequest;
  std::vector<Request> requests() const;
  std::size_t count(std::string_view path) const;
  // True once `path` was requested (at least `times` times); false when `timeout` passed first.
  bool wait_for_request(std::string_view path, std::size_t times = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Package {
    std::string bytes;
    Length length = Length::Announced;
  };
  struct Flood {
    std::size_t piece = 1;
    std::chrono::milliseconds pause{0};
  };
  void send_flood(httplib::Response& res, Flood flood, std::size_t generation);

  void record(const httplib::Request& req);
  void wait_released(std::unique_lock<std::mutex>& lock, std::size_t generation);

  FakeHttpServer server_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  mutable std::condition_variable requested_;
  bool closing_ = false;
  std::size_t generation_ = 0;
  bool hold_feed_ = false;
  int feed_status_ = 404;
  std::string feed_;
  std::map<std::string, Package> packages_;
  std::set<std::string> held_packages_;
  std::set<std::string> stalled_packages_;
  std::optional<Flood> feed_flood_;
  std::map<std::string, Flood> package_floods_;
  std::vector<Request> log_;
};

}  // namespace testsupport
