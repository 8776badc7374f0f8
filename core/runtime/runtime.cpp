#include "core/runtime/runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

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

unsigned shared_runtime_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw, 1U, 4U);
}

std::size_t page_size() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

}  // namespace

namespace detail {

void report_detached_failure(std::exception_ptr ep) noexcept {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    spdlog::error("[runtime] tache detachee terminee par une exception : {}", e.what());
  } catch (...) {
    spdlog::error("[runtime] tache detachee terminee par une exception inconnue");
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Runtime

Runtime::Runtime(unsigned threads)
    : context_(static_cast<int>(std::max(threads, 1U))), work_(asio::make_work_guard(context_)) {
  const unsigned count = std::max(threads, 1U);
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([this] { run_context(context_, "un thread du runtime"); });
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

asio::io_context& Runtime::context() { return context_; }

asio::any_io_executor Runtime::executor() { return context_.get_executor(); }

void Runtime::stop() { context_.stop(); }

Runtime& shared_runtime() {
  static Runtime runtime(shared_runtime_threads());
  return runtime;
}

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
  // Linux limits thread names to 15 bytes.
  const std::string short_name = self->name_.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), short_name.c_str());
  run_context(self->context_, self->name_);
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

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4U, std::thread::hardware_concurrency()));
  return pool;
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
