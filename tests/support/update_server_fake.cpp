/*
 * Answers feed and package requests from state that the test may change while the server runs.
 * Handlers on the server's threads and the test's thread share that state under one mutex; one
 * condition variable wakes waiting responses, the other wakes a test waiting for a request. A
 * waiting response remembers the generation it began in and goes on when release() raises the
 * number or stop() sets the closing flag. A hold set again right after a release therefore does
 * not catch the responses just freed.
 */
#include "tests/support/update_server_fake.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace testsupport {

namespace {

constexpr std::string_view kPackagePrefix = "/packages/";
// Pieces of a package: several progress events even for a small one.
constexpr std::size_t kPiece = 16 * 1024;

}  // namespace

UpdateServerFake::UpdateServerFake() {
  // A held or stalled response occupies a pool thread while it waits, so the pool needs spare
  // threads to serve other requests meanwhile. The server takes ownership of the returned pool.
  server_.server().new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_.server().Get("/updates/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
    // Recorded before any wait, so a test can see that a request has arrived and then release it.
    // It must also come before the lock below, since record() takes the same mutex.
    record(req);
    std::unique_lock lock(mutex_);
    if (feed_flood_) return send_flood(res, *feed_flood_, generation_);
    if (hold_feed_) wait_released(lock, generation_);
    // Read after the wait: a feed set while the request was held is the one it gets.
    res.status = feed_status_;
    if (feed_status_ != 404 || !feed_.empty()) res.set_content(feed_, "application/json");
  });
  server_.server().Get(R"(/packages/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // "/packages/app.bin" gives "app.bin".
    const std::string file = req.path.substr(kPackagePrefix.size());
    std::unique_lock lock(mutex_);
    // Taken before the hold, so a release during it also counts for the later waits of this
    // response.
    const std::size_t generation = generation_;
    if (held_packages_.contains(file)) wait_released(lock, generation);
    if (const auto flood = package_floods_.find(file); flood != package_floods_.end()) {
      return send_flood(res, flood->second, generation);
    }
    const auto it = packages_.find(file);
    if (it == packages_.end()) {
      res.status = 404;
      return;
    }
    // The provider runs after this handler has returned and given up the lock. Sharing its own
    // copy keeps the bytes valid even if put_package() replaces the entry meanwhile.
    auto bytes = std::make_shared<const std::string>(it->second.bytes);
    // Decided once per response: a release ends the wait of a stalled package but does not make it
    // send its second half.
    const bool stall = stalled_packages_.contains(file);
    // One piece from `offset`; false ends the response (a stalled package after its first half, once released).
    auto provider = [this, bytes, stall, generation](std::size_t offset, httplib::DataSink& sink) {
      // A stalled package of 40000 bytes ends at 20000: pieces of 16384 and 3616 bytes go out,
      // then the next call waits and returns false.
      const std::size_t end = stall ? bytes->size() / 2 : bytes->size();
      if (offset >= end) {
        std::unique_lock held(mutex_);
        wait_released(held, generation);
        return false;
      }
      return sink.write(bytes->data() + offset, std::min(end - offset, kPiece));
    };
    if (it->second.length == Length::Announced) {
      // The full size is announced even for a stalled package, so the client can tell that the
      // body was cut short.
      res.set_content_provider(bytes->size(), "application/octet-stream",
                               [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return provider(offset, sink);
                               });
    } else {
      res.set_chunked_content_provider(
          "application/octet-stream", [provider, bytes, stall](std::size_t offset, httplib::DataSink& sink) {
            // Without an announced length, done() marks a complete body. A stalled package skips
            // it and ends through the provider's false.
            if (!stall && offset == bytes->size()) {
              sink.done();
              return true;
            }
            return provider(offset, sink);
          });
    }
  });
}

UpdateServerFake::~UpdateServerFake() { stop(); }

// Called with the mutex held, but it just installs the provider, which takes the lock itself on
// later calls.
void UpdateServerFake::send_flood(httplib::Response& res, Flood flood, std::size_t generation) {
  // At least one byte, since an empty piece would send nothing.
  auto piece = std::make_shared<const std::string>(std::max<std::size_t>(flood.piece, 1), 'f');
  res.set_chunked_content_provider(
      "application/octet-stream", [this, piece, flood, generation](std::size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mutex_);
        auto over = [&] { return closing_ || generation_ != generation; };
        // The pause ends early on a release or stop, so even a long one does not delay them.
        if (flood.pause.count() > 0) released_.wait_for(lock, flood.pause, over);
        if (over()) return false;
        // A write can block on a slow client; holding the mutex meanwhile would stall the other
        // handlers and the test.
        lock.unlock();
        return sink.write(piece->data(), piece->size());
      });
}

void UpdateServerFake::flood_feed(std::size_t piece, std::chrono::milliseconds pause) {
  std::lock_guard lock(mutex_);
  feed_flood_ = Flood{piece, pause};
}

void UpdateServerFake::flood_package(const std::string& file, std::size_t piece, std::chrono::milliseconds pause) {
  std::lock_guard lock(mutex_);
  package_floods_[file] = Flood{piece, pause};
}

bool UpdateServerFake::start() { return server_.start(); }

void UpdateServerFake::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set and announced before the server is stopped, so that waiting handlers can leave their
    // threads. It is not reset, so later waits return at once.
    closing_ = true;
  }
  released_.notify_all();
  server_.stop();
}

std::string UpdateServerFake::base_url() const { return server_.base_url(); }
std::string UpdateServerFake::feed_url() const { return base_url() + "/updates/latest.json"; }
std::string UpdateServerFake::package_url(std::string_view file) const {
  return base_url() + std::string(kPackagePrefix) + std::string(file);
}

void UpdateServerFake::set_feed(const nlohmann::json& feed) { set_feed_text(feed.dump()); }

void UpdateServerFake::set_feed_text(std::string text, int status) {
  std::lock_guard lock(mutex_);
  feed_ = std::move(text);
  feed_status_ = status;
}

void UpdateServerFake::hold_feed() {
  std::lock_guard lock(mutex_);
  hold_feed_ = true;
}

void UpdateServerFake::put_package(const std::string& file, std::string bytes, Length length) {
  std::lock_guard lock(mutex_);
  packages_[file] = Package{std::move(bytes), length};
}

void UpdateServerFake::hold_package(const std::string& file) {
  std::lock_guard lock(mutex_);
  held_packages_.insert(file);
}

void UpdateServerFake::stall_package(const std::string& file) {
  std::lock_guard lock(mutex_);
  stalled_packages_.insert(file);
}

void UpdateServerFake::release() {
  {
    std::lock_guard lock(mutex_);
    hold_feed_ = false;
    held_packages_.clear();
    stalled_packages_.clear();
    feed_flood_.reset();
    package_floods_.clear();
    ++generation_;
  }
  released_.notify_all();
}

// The caller must hold the lock; it is given up during the wait and held again on return. An
// already outdated generation returns immediately.
void UpdateServerFake::wait_released(std::unique_lock<std::mutex>& lock, std::size_t generation) {
  released_.wait(lock, [&] { return closing_ || generation_ != generation; });
}

void UpdateServerFake::record(const httplib::Request& req) {
  {
    std::lock_guard lock(mutex_);
    log_.push_back(RecordedRequest::of(req));
  }
  requested_.notify_all();
}

std::vector<UpdateServerFake::Request> UpdateServerFake::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t UpdateServerFake::count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(log_.begin(), log_.end(), [&](const Request& r) { return r.path == path; }));
}

// Counts the whole log, so requests that arrived before this call count too and may satisfy it at
// once.
bool UpdateServerFake::wait_for_request(std::string_view path, std::size_t times,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return requested_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(),
                                                  [&](const Request& r) { return r.path == path; })) >= times;
  });
}

}  // namespace testsupport
