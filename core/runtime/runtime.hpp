#pragma once

// Async runtimes of the launcher: the shared runtime (one io_context run by a small pool of
// threads), private runtimes (an io_context on a thread of its own), the blocking pool and the I/O
// lanes. The program's entry owns the process-wide ones through one Runtimes object, which starts
// them and, when it goes, stops them and joins every thread before the entry returns: none of them
// is a static that outlives main().
//
// The waits of this module (run_blocking, channels, semaphores, cancellation tokens, races)
// belong to the awaiting coroutine's execution context: when that context is destroyed while
// they are pending, the suspended coroutines are destroyed with it, and wake-ups arriving later
// (a send, a permit, a blocking job ending) do nothing.

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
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
// A second one: a co_return as the whole body of an `if` whose condition awaits, inside a loop,
//     for (;;) { if (!co_await clock.sleep_for(pause, token)) co_return; ... }
// resumes a frame that was already freed. Await into a named value first, then test it.
// Not the compiler's, but it follows from the first: the initiation given to async_initiate captures
// the coroutine's locals by reference, and it runs once the coroutine is suspended. As soon as it has
// handed the handler over (queued a waiter, posted a job, spawned a task), the operation may complete
// on another thread, and the coroutine resume, end and be freed, before the initiation returns. Copy
// into the initiation's own locals what it still needs after the hand-over.

// An io_context run by `threads` threads (at least one), named "<name>-<i>" (15 bytes at most). A work
// guard keeps it running while idle.
class Runtime {
 public:
  explicit Runtime(unsigned threads, std::string name = "corv-rt");
  ~Runtime();  // stops the context and joins its threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context();
  asio::any_io_executor executor();
  // Makes every thread leave the context soon; pending work is discarded when the runtime is
  // destroyed.
  void stop();
  // Lets the threads end once the work queued or running is done (no new work may come).
  void finish();
  // Waits for the threads to end (they end after stop() or finish()). Not from one of them.
  void join();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The shared async runtime of the running program (see Runtimes).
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

// The pool for blocking work (hashing, archives, file walks, store saves) of the running program
// (see Runtimes): an io_context run by threads of its own ("corv-pool-<i>"). Bounds on such work are
// semaphores, not the pool's size.
asio::io_context& blocking_pool();

// The I/O lanes of the running program (see Runtimes): a few threads of their own, each running an
// io_context, for transfer-heavy work that one thread cannot carry (download batches spread their
// workers over them). Started on first use.
std::vector<asio::any_io_executor> io_lane_executors();

// The process-wide runtimes of one run of a program, owned by its entry (run(), the main() of a test
// program or of a benchmark) for as long as it runs:
//
//     int main() {
//       core::Runtimes runtimes;            // first: everything after it may use them
//       ...                                 // the program's own shutdown drains its tasks here
//     }                                     // stops the shared runtime, the lanes, the blocking pool
//
// While it lives, shared_runtime(), blocking_pool() and io_lane_executors() are its own; using them
// with no Runtimes alive is a programming error that ends the program with a message. One at a time.
//
// Destroying it stops the shared runtime and the lanes (a coroutine still suspended there never
// resumes: owners drain their task scopes before), joins their threads, waits for the jobs running
// on the blocking pool and joins its threads; their io_contexts go last, taking the handlers still
// queued with them.
class Runtimes {
 public:
  struct Sizes {
    unsigned shared_threads;    // default: min(4, hardware)
    unsigned blocking_threads;  // default: max(4, hardware)
    unsigned io_lanes;          // default: hardware, from 1 to kMaxIoLanes
  };
  // A download batch runs at most 30 connections; two per lane, as in a curl process with two transfers, keeps
  // each lane's thread ahead of its sockets. Lanes that a batch does not use stay asleep.
  static constexpr unsigned kMaxIoLanes = 16;
  static Sizes default_sizes();

  explicit Runtimes(Sizes sizes = default_sizes());
  ~Runtimes();
  Runtimes(const Runtimes&) = delete;
  Runtimes& operator=(const Runtimes&) = delete;

  Runtime& shared();
  asio::io_context& blocking();
  std::vector<asio::any_io_executor> io_lanes();

 private:
  struct Lanes;
  const Sizes sizes_;
  std::unique_ptr<Runtime> shared_;
  std::unique_ptr<Runtime> blocking_;
  std::unique_ptr<Lanes> lanes_;
};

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

// Tasks are started through a TaskScope (task_scope.hpp), which their owner cancels and drains.

}  // namespace core

#include "core/runtime/detail/runtime_impl.hpp"
