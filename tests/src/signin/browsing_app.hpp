#pragma once
// An application whose UI thread is a thread of the test's, and whose windows browse for real: a window loads its
// first address over HTTP and follows each redirect, asking its navigation filter before every step, as the web
// engine does. What the "player" does in the window is set per test.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "src/dispatch/handles.hpp"
#include "tests/src/signin/signin_test_doubles.hpp"
#include "tests/support/window_stub.hpp"

namespace testsupport {

class BrowsingApp final : public AppHandleStub {
 public:
  enum class Player {
    SignsIn,        // follows the pages to the redirect
    ClosesWindow,   // closes the window before signing in
  };

  class BrowsingWindow final : public WindowStub {
   public:
    explicit BrowsingWindow(platform::shell::WindowOptions options)
        : WindowStub(options.label), options(std::move(options)) {}
    bool is_open() const override { return open; }
    Result<> close() override {
      if (!open) return std::unexpected(platform::shell::window_closed());
      open = false;
      for (const auto& h : handlers) h(platform::shell::WindowEvent{platform::shell::WindowEventKind::Destroyed});
      return {};
    }
    void on_event(std::function<void(const platform::shell::WindowEvent&)> handler) override {
      handlers.push_back(std::move(handler));
    }
    platform::shell::WindowOptions options;
    bool open = true;
    std::vector<std::string> visited;  // every address the filter let through
    std::vector<std::function<void(const platform::shell::WindowEvent&)>> handlers;
  };

  BrowsingApp() : ui_([this] { loop(); }) {}
  ~BrowsingApp() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    ui_.join();
  }

  std::shared_ptr<app::Window> get_window(std::string_view label) override {
    for (const auto& w : windows) {
      if (w->label() == label && w->open) return w;
    }
    return nullptr;
  }
  app::WindowResult<std::shared_ptr<app::Window>> create_window(platform::shell::WindowOptions options) override {
    auto window = std::make_shared<BrowsingWindow>(std::move(options));
    windows.push_back(window);
    // The page loads on a later turn of the loop, as in the engine.
    (void)run_on_ui_thread([window, this](app::AppHandle&) { browse(*window); });
    return window;
  }
  bool run_on_ui_thread(std::function<void(app::AppHandle&)> job) override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || refuse_jobs) return false;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
    return true;
  }
  bool on_ui_thread() const override { return std::this_thread::get_id() == ui_.get_id(); }

  // Set before the sign-in starts; read on the UI thread.
  Player player = Player::SignsIn;
  // Every job refused, as by an application that is ending.
  std::atomic<bool> refuse_jobs{false};
  // Rewrites each redirect's address before the filter sees it (a page that forges a redirect).
  std::function<std::string(std::string)> tamper;
  // Touched on the UI thread only (and by the test once the sign-in has ended).
  std::vector<std::shared_ptr<BrowsingWindow>> windows;

 private:
  void browse(BrowsingWindow& window) {
    if (player == Player::ClosesWindow) {
      (void)window.close();
      return;
    }
    std::string url = window.options.url;
    for (int hop = 0; hop < 10 && window.open; ++hop) {
      if (!window.options.navigation_filter(url)) return;
      window.visited.push_back(url);
      const auto scheme_end = url.find("://");
      const auto path_start = url.find('/', scheme_end + 3);
      httplib::Client client(url.substr(0, path_start));
      auto response = client.Get(url.substr(path_start));
      if (!response || response->status < 300 || response->status > 399) return;  // a page: the player waits
      std::string next = response->get_header_value("Location");
      url = tamper ? tamper(std::move(next)) : std::move(next);
    }
  }

  void loop() {
    for (;;) {
      std::function<void(app::AppHandle&)> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job(*this);
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void(app::AppHandle&)>> jobs_;
  bool stopping_ = false;
  std::thread ui_;
};

}  // namespace testsupport
