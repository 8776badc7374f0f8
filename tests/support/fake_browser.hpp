#pragma once
// A stand-in for the player's web browser during a Discord link: the launcher hands it Discord's authorize address
// (through the opener seam), and, as if the player had agreed on Discord's page, it requests the callback on the
// loopback port of the address's redirect URI, with the `state` of the address.
//
//     testsupport::FakeBrowser browser;                           // visits "code=fake-code&state={state}"
//     browser.set_visits({"code=x", "code=y&state={state}"});     // a forged callback first, then the real one
//     settings.open_browser = browser.opener();
//     ... the link ...
//     EXPECT_EQ(browser.addresses().at(0), "https://discord.test/oauth2/authorize?client_id=...");
//     EXPECT_THAT(browser.responses().at(0), testing::StartsWith("HTTP/1.1 404"));
//
// Each visit is one connection with one request line (GET /discord/callback?<query> HTTP/1.1, then a Host header
// and an empty line); "{state}" in a query stands for the address's state. The visits run in order on a thread of
// their own, after the opener has returned; each response is read whole and recorded.

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/event_recorder.hpp"

namespace testsupport {

class FakeBrowser {
 public:
  using Opener = std::function<std::expected<void, std::string>(const std::string& address)>;

  FakeBrowser() = default;
  ~FakeBrowser();
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  // The queries to request, in order (before the opener is called).
  void set_visits(std::vector<std::string> queries);
  // The opener fails with this text (and visits nothing); nullopt: it opens again.
  void fail_with(std::optional<std::string> reason);

  // The seam the link calls; it stays valid as long as this browser.
  Opener opener();

  std::vector<std::string> addresses() const { return addresses_.snapshot(); }
  // The bytes each visit got back, in order (empty for a connection closed without an answer).
  std::vector<std::string> responses() const { return responses_.snapshot(); }
  bool wait_for_responses(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return responses_.wait_for_count(count, timeout);
  }

  // The `state` and the port of an authorize address; nullopt when it has none.
  static std::optional<std::string> state_of(const std::string& address);
  static std::optional<int> port_of(const std::string& address);
  // Sends `request` to 127.0.0.1:`port` on a new connection and returns every byte of the answer.
  static std::string exchange(int port, const std::string& request);

 private:
  std::mutex mutex_;
  std::vector<std::string> visits_{"code=fake-code&state={state}"};
  std::optional<std::string> failure_;
  std::vector<std::thread> threads_;
  EventRecorder<std::string> addresses_;
  EventRecorder<std::string> responses_;
};

}  // namespace testsupport
