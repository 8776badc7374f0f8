#include "core/runtime/runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/posix/c_callback.hpp"

namespace core {

namespace {

// Runs `ctx` until it is stopped. A handler that throws is logged and the loop goes on: one
// faulty task must not end the thread (and with it the process).
void run_context(asio::io_context& ctx, std::string_view who) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      spdlog::error("[runtime] exception non geree sur {} : {}", who, e.what());
    } catch (...) {
      spdlog::error("[runtime] exception non geree sur {}", who);
    }
  }
}

// The Runtimes object of the running program, if any.
std::atomic<Runtimes*> g_runtimes{nullptr};

Runtimes& current_runtimes() {
  Runtimes* runtimes = g_runtimes.load(std::memory_order_acquire);
  if (runtimes == nullptr) {
    std::fprintf(stderr, "[runtime] no core::Runtimes is alive: the program's entry must own its runtimes\n");
    std::abort();
  }
  return *runtimes;
}

std::size_t page_size() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Runtime

Runtime::Runtime(unsigned threads, std::string name)
    : context_(static_cast<int>(std::max(threads, 1U))), work_(asio::make_work_guard(context_)) {
  const unsigned count = std::max(threads, 1U);
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([this, thread_name = fmt::format("{}-{}", name, i).substr(0, 15)] {
      ::pthread_setname_np(::pthread_self(), thread_name.c_str());
      run_context(context_, "un thread du runtime");
    });
  }
}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::join() {
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

asio::io_context& Runtime::context() { return context_; }

asio::any_io_executor Runtime::executor() { return context_.get_executor(); }

void Runtime::stop() { context_.stop(); }

void Runtime::finish() { work_.reset(); }

Runtime& shared_runtime() { return current_runtimes().shared(); }

// ---------------------------------------------------------------------------------------------
// PrivateRuntime

PrivateRuntime::PrivateRuntime(std::string name, std::size_t stack_bytes)
    : name_(std::move(name)), work_(asio::make_work_guard(context_)) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) {
    spdlog::error("[runtime] thread {} : attributs impossibles ({})", name_, std::strerror(rc));
    return;
  }
  if (stack_bytes != 0) {
    // The system wants at least PTHREAD_STACK_MIN, in whole pages.
    const std::size_t page = page_size();
    std::size_t size = std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN);
    size = (size + page - 1) / page * page;
    if (int rc = ::pthread_attr_setstacksize(&attr, size); rc != 0) {
      spdlog::error("[runtime] thread {} : taille de pile {} refusee ({})", name_, size,
                    std::strerror(rc));
    }
  }
  const int rc = ::pthread_create(&thread_, &attr, &PrivateRuntime::thread_main, this);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    spdlog::error("[runtime] thread {} : creation impossible ({})", name_, std::strerror(rc));
    return;
  }
  started_ = true;
}

PrivateRuntime::~PrivateRuntime() {
  stop();
  join();
}

void* PrivateRuntime::thread_main(void* arg) {
  auto* self = static_cast<PrivateRuntime*>(arg);
  // A thread's start function is called from C: nothing may be thrown out of it.
  platform::guard_c_callback("private runtime thread", [self] {
    // Linux limits thread names to 15 bytes.
    const std::string short_name = self->name_.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), short_name.c_str());
    run_context(self->context_, self->name_);
  });
  return nullptr;
}

asio::io_context& PrivateRuntime::context() { return context_; }

asio::any_io_executor PrivateRuntime::executor() { return context_.get_executor(); }

void PrivateRuntime::stop() { context_.stop(); }

void PrivateRuntime::join() {
  if (!started_) return;
  if (::pthread_equal(::pthread_self(), thread_) != 0) return;
  std::call_once(join_once_, [this] { ::pthread_join(thread_, nullptr); });
}

bool PrivateRuntime::started() const { return started_; }

// ---------------------------------------------------------------------------------------------
// Blocking pool

asio::io_context& blocking_pool() { return current_runtimes().blocking(); }

std::vector<asio::any_io_executor> io_lane_executors() { return current_runtimes().io_lanes(); }

// ---------------------------------------------------------------------------------------------
// Runtimes

struct Runtimes::Lanes {
  std::once_flag started;
  std::vector<std::unique_ptr<PrivateRuntime>> runtimes;
};

Runtimes::Sizes Runtimes::default_sizes() {
  const unsigned hw = std::max(1U, std::thread::hardware_concurrency());
  return Sizes{.shared_threads = std::clamp(hw, 1U, 4U),
               .blocking_threads = std::max(4U, hw),
               .io_lanes = std::clamp(hw, 1U, kMaxIoLanes)};
}

Runtimes::Runtimes(Sizes sizes)
    : sizes_(sizes),
      shared_(std::make_unique<Runtime>(sizes.shared_threads)),
      blocking_(std::make_unique<Runtime>(sizes.blocking_threads, "corv-pool")),
      lanes_(std::make_unique<Lanes>()) {
  Runtimes* expected = nullptr;
  if (!g_runtimes.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) {
    std::fprintf(stderr, "[runtime] a second core::Runtimes was created while one is alive\n");
    std::abort();
  }
}

Runtimes::~Runtimes() {
  // Nothing new may reach them from here on.
  g_runtimes.store(nullptr, std::memory_order_release);
  // The threads of the shared runtime and of the lanes end first, so no coroutine hands the pool new
  // jobs; then the jobs already running finish, while the contexts their completions go to (and the
  // coroutine frames they may point into) still exist. The contexts go last.
  shared_->stop();
  for (auto& lane : lanes_->runtimes) lane->stop();
  shared_->join();
  for (auto& lane : lanes_->runtimes) lane->join();
  blocking_->finish();
  blocking_->join();
  blocking_.reset();
  lanes_.reset();
  shared_.reset();
}

Runtime& Runtimes::shared() { return *shared_; }

asio::io_context& Runtimes::blocking() { return blocking_->context(); }

std::vector<asio::any_io_executor> Runtimes::io_lanes() {
  std::call_once(lanes_->started, [this] {
    for (unsigned i = 0; i < std::max(1U, sizes_.io_lanes); ++i) {
      lanes_->runtimes.push_back(std::make_unique<PrivateRuntime>(fmt::format("mcl-dl-{}", i)));
    }
  });
  std::vector<asio::any_io_executor> executors;
  for (const auto& lane : lanes_->runtimes) executors.push_back(lane->executor());
  return executors;
}

namespace {

struct ParallelFor {
  ParallelFor(std::size_t n, const std::function<void(std::size_t)>& f) : count(n), job(&f) {}
  const std::size_t count;
  const std::function<void(std::size_t)>* job;  // called only for indices taken before the last one ends
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // written by the first failing call, read after every call has returned

  void work() {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        (*job)(i);
      } catch (...) {
        if (!failed.exchange(true)) error = std::current_exception();
      }
      if (finished.fetch_add(1) + 1 == count) finished.notify_all();
    }
  }
};

}  // namespace

void parallel_for(std::size_t count, std::size_t helpers, const std::function<void(std::size_t)>& job) {
  if (count == 0) return;
  auto state = std::make_shared<ParallelFor>(count, job);
  // A helper that starts after every index was taken leaves at once: it never touches `job`.
  for (std::size_t h = 0; h < std::min(helpers, count - 1); ++h) {
    asio::post(blocking_pool(), [state] { state->work(); });
  }
  state->work();
  for (std::size_t seen = state->finished.load(); seen != count; seen = state->finished.load()) {
    state->finished.wait(seen);
  }
  if (state->error) std::rethrow_exception(state->error);
}

}  // namespace core
