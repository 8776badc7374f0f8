/*
 * Waits for a child to exit or be cancelled, and carries its output to a sink. Each pipe gets a
 * coroutine that reads chunks, cuts them into whole lines if asked, decodes them and calls its
 * sink. The coroutines run on one strand and share a RelayGroup, whose counter cancels `done` when
 * the last one ends; drain waits on that token and closes the pipes if the limit passes first.
 */
#include "core/process/process.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "core/text/utf8.hpp"

namespace core {

namespace detail {

// The relays of one child; `done` is cancelled once the last of them has ended.
struct RelayGroup {
  explicit RelayGroup(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}

  asio::strand<asio::any_io_executor> strand;
  std::vector<std::shared_ptr<asio::posix::stream_descriptor>> pipes;
  std::atomic<std::size_t> running{0};
  CancellationToken done;

  void finished_one() {
    // fetch_sub returns the count before the decrement, so 1 means this relay was the last.
    if (running.fetch_sub(1) == 1) done.cancel();
  }
};

}  // namespace detail

namespace {

std::string decoded(std::string_view bytes) { return text::to_utf8_lossy(bytes, text::Replacement::per_sequence); }

// The whole-line cut of one stream: bytes that no newline has ended yet, and whether the rest of an overlong
// line is being dropped.
class LineCutter {
 public:
  LineCutter(const OutputSink& sink, std::size_t max_line) : sink_(sink), max_line_(max_line) {}

  // With max_line 4, reading "abcdef" passes on "abcdef\n" and starts skipping; a following
  // "gh\nij" drops "gh\n" and keeps "ij" pending.
  void take(std::string_view bytes) {
    if (skipping_) {
      const std::size_t newline = bytes.find('\n');
      if (newline == std::string_view::npos) return;
      skipping_ = false;
      bytes.remove_prefix(newline + 1);
    }
    pending_.append(bytes);
    const std::size_t last = pending_.rfind('\n');
    if (last != std::string::npos) {
      sink_(decoded(std::string_view(pending_).substr(0, last + 1)));
      pending_.erase(0, last + 1);
    }
    // Only the unfinished tail is measured, since completed lines have just left the buffer; a
    // long line whose newline came in the same read goes out uncut.
    if (pending_.size() > max_line_) {
      pending_.push_back('\n');
      sink_(decoded(pending_));
      pending_.clear();
      skipping_ = true;
    }
  }

  void finish() {
    if (!pending_.empty()) sink_(decoded(pending_));
    pending_.clear();
  }

 private:
  const OutputSink& sink_;
  const std::size_t max_line_;
  std::string pending_;
  bool skipping_ = false;
};

// Parameters are taken by value because the coroutine runs on after the constructor that spawned
// it has returned.
Task<void> relay_output(std::shared_ptr<asio::posix::stream_descriptor> pipe, OutputSink sink, OutputCut cut) {
  std::vector<char> buffer(kOutputChunkBytes);
  std::optional<LineCutter> lines;
  if (cut.whole_lines) lines.emplace(sink, cut.max_line);
  for (;;) {
    asio::error_code ec;
    const std::size_t n =
        co_await pipe->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      const std::string_view bytes(buffer.data(), n);
      if (lines) {
        lines->take(bytes);
      } else {
        sink(decoded(bytes));
      }
    }
    // Bytes are handled before the error is looked at; end of stream and a failed read both arrive
    // as `ec`.
    if (ec || n == 0) break;
  }
  if (lines) lines->finish();
  asio::error_code ignored;
  pipe->close(ignored);
}

}  // namespace

Task<ChildExit> wait_or_kill(platform::Process& child, const CancellationToken& cancel) {
  using namespace asio::experimental::awaitable_operators;
  auto exit_wait = child.async_wait();
  auto cancel_wait = cancel.wait();
  auto first = co_await (std::move(exit_wait) || std::move(cancel_wait));
  if (first.index() == 0) {
    ChildExit end{std::move(std::get<0>(first)), false};
    co_return end;
  }
  // A failed kill request changes nothing: the wait below still sees the end of the child.
  [[maybe_unused]] const std::error_code ignored = child.terminate();
  auto code = co_await child.async_wait();
  ChildExit end{std::move(code), true};
  co_return end;
}

OutputRelays::OutputRelays(asio::any_io_executor executor, platform::Process& child, OutputSink sink, OutputCut cut)
    : group_(std::make_shared<detail::RelayGroup>(std::move(executor))) {
  platform::OwnedFd pipes[] = {child.take_stdout(), child.take_stderr()};
  for (auto& fd : pipes) {
    if (!fd) continue;
    try {
      group_->pipes.push_back(std::make_shared<asio::posix::stream_descriptor>(group_->strand, fd.get()));
      fd.release();
    } catch (const std::exception&) {
      // The descriptor is closed with `fd`; its output is lost, the child goes on.
    }
  }
  // Set before any relay is spawned, so one that ends early cannot bring the count to zero while
  // another is still to start.
  group_->running.store(group_->pipes.size());
  // Without pipes no relay would cancel `done`, and drain would sit out its whole limit.
  if (group_->pipes.empty()) group_->done.cancel();
  for (const auto& pipe : group_->pipes) {
    // The completion handler holds the group, keeping strand and counter alive after OutputRelays
    // is destroyed, and counts the relay as ended even when its sink threw.
    asio::co_spawn(group_->strand, relay_output(pipe, sink, cut),
                   [group = group_](std::exception_ptr) { group->finished_one(); });
  }
}

OutputRelays::OutputRelays(OutputRelays&&) noexcept = default;
OutputRelays& OutputRelays::operator=(OutputRelays&&) noexcept = default;
OutputRelays::~OutputRelays() = default;

Task<void> OutputRelays::drain(Clock& clock, std::chrono::nanoseconds limit) {
  // The local copy keeps the group alive across the suspensions below; it is null after a move,
  // which leaves nothing to wait for.
  const std::shared_ptr<detail::RelayGroup> group = group_;
  if (!group) co_return;
  const bool expired = co_await clock.sleep_for(limit, group->done);
  if (expired) {
    // The relays' pending reads complete at once. Closed on the strand, where the relays use the pipes.
    asio::dispatch(group->strand, [group] {
      for (const auto& pipe : group->pipes) {
        asio::error_code ignored;
        pipe->close(ignored);
      }
    });
    co_await group->done.wait();
  }
}

}  // namespace core
