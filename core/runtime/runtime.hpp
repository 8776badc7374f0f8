#pragma once

// Async runtimes of the launcher: the shared runtime (one io_context run by a small pool of
// threads), private runtimes (an io_context on a thread of its own) and the blocking pool.
//
// The waits of this module (run_blocking, channels, semaphores, cancellation tokens, races)
// belong to the awaiting coroutine's execution context: when that context is destroyed while
// they are pending, the suspended coroutines are destroyed with it, and wake-ups arriving later
// (a send, a permit, a blocking job ending) do nothing.

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <pthread.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace core {

template <class T = void>
using Task = asio::awaitable<T>;

// Compiler pitfall (GCC 12): inside a coroutine, a temporary of aggregate type -- which includes
// every lambda with captures -- that appears in a full-expression containing co_await is
// destroyed twice when it has a non-trivial destructor (shared_ptr, string, executor captures...).
// Name such objects before awaiting:
//     auto job = [path = std::move(path)] { return hash_file(path); };   // not inline
//     auto digest = co_await core::run_blocking(std::move(job));
// Capture-less lambdas and lambdas capturing only references or trivial values are safe inline.

// An io_context run by `threads` threads (at least one). A work guard keeps it running while idle.
class Runtime {
 public:
  explicit Runtime(unsigned threads);
  ~Runtime();  // stops the context and joins its threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context();
  asio::any_io_executor executor();
  // Makes every thread leave the context soon; pending work is discarded when the runtime is
  // destroyed.
  void stop();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The process-wide shared async runtime, created on first use with min(4, hardware) threads.
Runtime& shared_runtime();

// An io_context run by one thread of its own. `stack_bytes` sets the thread's stack size
// (0 keeps the system default; other values are rounded up to what the system accepts).
// Must not be destroyed from its own thread.
class PrivateRuntime {
 public:
  explicit PrivateRuntime(std::string name, std::size_t stack_bytes = 0);
  ~PrivateRuntime();  // stop() + join()
  PrivateRuntime(const PrivateRuntime&) = delete;
  PrivateRuntime& operator=(const PrivateRuntime&) = delete;

  asio::io_context& context();
  asio::any_io_executor executor();
  void stop();
  // Waits for the thread to end (it ends after stop()). Calling it from the runtime's own thread
  // returns at once.
  void join();

  const std::string& name() const { return name_; }
  // False when the thread could not be created (logged); the context is then never run.
  bool started() const;

 private:
  static void* thread_main(void* self);

  std::string name_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  pthread_t thread_{};
  bool started_ = false;
  std::once_flag join_once_;
};

// The process-wide pool for blocking work (hashing, archives, file walks), created on first use
// with max(4, hardware) threads. Bounds on such work are semaphores, not the pool's size.
asio::thread_pool& blocking_pool();

// Runs `f` on blocking_pool() and resumes the awaiting coroutine on its own executor with the
// result. An exception thrown by `f` is rethrown to the awaiting coroutine. A running job cannot
// be interrupted: raced against a token, it is abandoned and its result dropped.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F f);

// Calls `job(i)` for every i in [0, count) on the calling thread and on up to `helpers` threads of
// blocking_pool() at once, and returns once every call has returned. For blocking work cut into many
// small pieces (the metadata of thousands of files): no piece makes a trip through an executor. The
// calling thread works through the indices too, so calling this from a thread of the blocking pool never
// waits for a piece that no thread runs. The first exception thrown by `job` is rethrown after every call
// has returned (the other indices still run).
void parallel_for(std::size_t count, std::size_t helpers, const std::function<void(std::size_t)>& job);

// co_spawn(ex, make_task(), detached), except that an exception escaping the task is logged and
// swallowed. `make_task` is a callable returning a Task (kept alive while the task runs) or a
// Task itself.
template <class F>
void spawn_detached(asio::any_io_executor ex, F&& make_task);

}  // namespace core

#include "core/runtime/detail/runtime_impl.hpp"
