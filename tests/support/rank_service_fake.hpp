#pragma once
// Loopback stand-ins for the two services of the rank checks, each on a server of its own:
//   the rank service      POST /auth/challenge -> 200 {"serverId": "challenge-<n>"} (a new id each time)
//                         POST /has-rank       -> 200 {"has": <whether the rank was granted>}
//   the session server    POST /session/minecraft/join -> 204
// Tests change any answer (status and raw body), stall the challenge (no answer until the end of the fake or
// release()), and read every request with its headers and body.
//
//     testsupport::RankServiceFake ranks;
//     ranks.grant("vip");
//     ASSERT_TRUE(ranks.start());
//     settings.service_base = ranks.service_base();
//     settings.join_url = ranks.join_url();

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_http_server.hpp"
#include "tests/support/recorded_request.hpp"

namespace testsupport {

class RankServiceFake {
 public:
  RankServiceFake();
  ~RankServiceFake();
  RankServiceFake(const RankServiceFake&) = delete;
  RankServiceFake& operator=(const RankServiceFake&) = delete;

  bool start();
  void stop();

  std::string service_base() const;  // the rank service, no trailing '/'
  std::string join_url() const;      // <session server>/session/minecraft/join

  // The rank service answers has-rank {"has": true} for these names.
  void grant(const std::string& rank);
  // Replaces an answer: the challenge's, the join's, or the rank question's for one rank name.
  void answer_challenge(int status, std::string body);
  void answer_join(int status, std::string body = {});
  void answer_rank(const std::string& rank, int status, std::string body);
  // The join answers with a redirect to `location`.
  void redirect_join(std::string location, int status = 307);
  // Challenge requests wait unanswered until release().
  void stall_challenge();
  void release();

  using Request = RecordedRequest;
  // Requests to the rank service / to the session server, in arrival order.
  std::vector<Request> service_requests() const;
  std::vector<Request> session_requests() const;
  std::size_t request_count() const;  // both

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;
  };
  static void reply(httplib::Response& res, const Answer& answer);

  FakeHttpServer service_;
  FakeHttpServer session_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool closing_ = false;
  bool stall_ = false;
  int challenges_ = 0;
  std::optional<Answer> challenge_;
  Answer join_{204, {}, {}};
  std::set<std::string> granted_;
  std::map<std::string, Answer> ranks_;
  std::vector<Request> service_log_;
  std::vector<Request> session_log_;
};

}  // namespace testsupport
