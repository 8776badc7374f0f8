/*
 * Answers the rank and session requests from state that a test can change while the servers run.
 * The constructor registers the handlers, which run on the HTTP servers' threads and share the
 * answers, flags and logs with the test's calls under one mutex. Each handler logs its request
 * first and picks the answer afterwards, so a changed answer applies from the next reply on.
 */
#include "tests/support/rank_service_fake.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace testsupport {

RankServiceFake::RankServiceFake() {
  service_.server().Post("/auth/challenge", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    service_log_.push_back(RecordedRequest::of(req));
    // Waiting gives up the mutex, so other requests and the test's calls go on meanwhile. The
    // request is already logged, and the answer is chosen only after the wait, so one set during
    // the stall is used.
    if (stall_) released_.wait(lock, [&] { return closing_ || !stall_; });
    // The counter also rises when a fixed answer is sent: after two of those, the next generated
    // id would be "challenge-3".
    const std::string fresh_id = "challenge-" + std::to_string(++challenges_);
    const Answer answer = challenge_.value_or(Answer{200, nlohmann::json{{"serverId", fresh_id}}.dump(), {}});
    reply(res, answer);
  });
  service_.server().Post("/has-rank", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    service_log_.push_back(RecordedRequest::of(req));
    // Parsing without exceptions turns a malformed body into a non-object, which then counts as
    // the empty rank name.
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    const std::string rank = body.is_object() && body.contains("rank") && body["rank"].is_string()
                                 ? body["rank"].get<std::string>()
                                 : std::string();
    // A fixed answer for a rank wins over a grant of it.
    if (const auto it = ranks_.find(rank); it != ranks_.end()) {
      reply(res, it->second);
      return;
    }
    reply(res, Answer{200, nlohmann::json{{"has", granted_.contains(rank)}}.dump(), {}});
  });
  session_.server().Post("/session/minecraft/join", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    session_log_.push_back(RecordedRequest::of(req));
    reply(res, join_);
  });
}

RankServiceFake::~RankServiceFake() { stop(); }

bool RankServiceFake::start() { return service_.start() && session_.start(); }

void RankServiceFake::stop() {
  {
    // Set under the mutex, so a handler between testing its condition and falling asleep cannot
    // miss the wake-up. The stalled handlers are woken before the servers stop, since they would
    // otherwise keep waiting.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  released_.notify_all();
  service_.stop();
  session_.stop();
}

std::string RankServiceFake::service_base() const { return service_.base_url(); }
std::string RankServiceFake::join_url() const { return session_.base_url() + "/session/minecraft/join"; }

void RankServiceFake::grant(const std::string& rank) {
  std::lock_guard lock(mutex_);
  granted_.insert(rank);
}

void RankServiceFake::answer_challenge(int status, std::string body) {
  std::lock_guard lock(mutex_);
  challenge_ = Answer{status, std::move(body), {}};
}

void RankServiceFake::answer_join(int status, std::string body) {
  std::lock_guard lock(mutex_);
  join_ = Answer{status, std::move(body), {}};
}

void RankServiceFake::answer_rank(const std::string& rank, int status, std::string body) {
  std::lock_guard lock(mutex_);
  ranks_[rank] = Answer{status, std::move(body), {}};
}

void RankServiceFake::redirect_join(std::string location, int status) {
  std::lock_guard lock(mutex_);
  join_ = Answer{status, {}, std::move(location)};
}

void RankServiceFake::stall_challenge() {
  std::lock_guard lock(mutex_);
  stall_ = true;
}

void RankServiceFake::release() {
  {
    std::lock_guard lock(mutex_);
    stall_ = false;
  }
  released_.notify_all();
}

std::vector<RankServiceFake::Request> RankServiceFake::service_requests() const {
  // The log is copied under the lock, so the caller's list stays unchanged as requests arrive.
  std::lock_guard lock(mutex_);
  return service_log_;
}

std::vector<RankServiceFake::Request> RankServiceFake::session_requests() const {
  std::lock_guard lock(mutex_);
  return session_log_;
}

std::size_t RankServiceFake::request_count() const {
  std::lock_guard lock(mutex_);
  return service_log_.size() + session_log_.size();
}

// Called with the mutex held, because the answer may be a reference into the shared state.
void RankServiceFake::reply(httplib::Response& res, const Answer& answer) {
  res.status = answer.status;
  if (!answer.location.empty()) res.set_header("Location", answer.location);
  if (!answer.body.empty()) res.set_content(answer.body, "application/json");
}

}  // namespace testsupport
