#pragma once
// Child processes awaited on the runtime: the end of a child raced against a cancellation token, and its
// output pipes relayed as text, drained for a bounded time once it has ended.
//
//     auto child = platform::spawn(spec);                            // standard output and error piped
//     core::OutputRelays output(executor, *child, sink);
//     core::ChildExit end = co_await core::wait_or_kill(*child, token);
//     co_await output.drain(clock, drain_limit);
//     if (end.cancelled) ...                                         // the caller's own "aborted"
//
// Nothing here holds a thread while a child runs: its end is watched by the executor's reactor
// (platform::Process::async_wait) and its pipes are read asynchronously, so any number of children can be
// awaited at once without taking threads from the runtime or the blocking pool.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "platform/process/process.hpp"

namespace core {

// How an awaited child ended.
struct ChildExit {
  // The exit code as platform::Process reports it (the child's own code; 1 after a kill of ours; 128 + N
  // after any other signal N), or the error of the wait.
  std::expected<int, std::error_code> code;
  // The token ended the wait: the child was killed, and `code` is the code of that end.
  bool cancelled = false;
};

// Waits for the end of `child`, or for `cancel`: then kills the child and waits for the end of the kill. The
// child has been reaped when this returns (unless the wait itself failed), so it never stays a zombie.
// `child` must stay alive and in place until this returns.
Task<ChildExit> wait_or_kill(platform::Process& child, const CancellationToken& cancel);

// Bytes read from a pipe at once; each read is one call of the sink.
inline constexpr std::size_t kOutputChunkBytes = 8192;

// Takes a child's output one read at a time (at most kOutputChunkBytes bytes), decoded as UTF-8 with every
// ill-formed sequence replaced by U+FFFD. Chunks are neither split nor joined, so a character cut by a chunk
// boundary comes out as replacement characters.
using OutputSink = std::function<void(std::string)>;

namespace detail {
struct RelayGroup;
}

// How each relay cuts what it passes on.
struct OutputCut {
  // False: one call of the sink per read, as read. True: each relay passes on whole lines only (one call for
  // the lines one read completed, newlines kept), so lines of two streams never mix; what follows the last
  // newline of a stream is passed on when that stream ends. A line that grows past `max_line` bytes without a
  // newline is passed on as what was read of it followed by a newline, and the rest of it, up to and including
  // its newline, is dropped: a relay never holds more than `max_line` + kOutputChunkBytes bytes.
  bool whole_lines = false;
  std::size_t max_line = 65536;
};

// Reads a child's output pipes until each reaches end of stream or fails, each with a task and a copy of the
// sink of its own. The sink is called on a strand of `executor`, never concurrently. Destroying the object
// leaves the relays running until their pipes end.
class OutputRelays {
 public:
  // Takes the child's standard output pipe, then its standard error pipe (a stream that was not piped is
  // skipped). A pipe that cannot be watched is closed and its output lost; the child goes on.
  OutputRelays(asio::any_io_executor executor, platform::Process& child, OutputSink sink, OutputCut cut = {});
  OutputRelays(OutputRelays&&) noexcept;
  OutputRelays& operator=(OutputRelays&&) noexcept;
  ~OutputRelays();

  // Waits until every relay has ended, for at most `limit` on `clock`; then closes the pipes still open
  // (whatever the child's own children still write there is lost) and waits for their relays to end.
  Task<void> drain(Clock& clock, std::chrono::nanoseconds limit);

 private:
  std::shared_ptr<detail::RelayGroup> group_;
};

}  // namespace core
