/*
 * Checks how a channel carries values from its senders to its receiver, and how each side learns
 * that the other has gone. Receiving coroutines run on a runtime while the test thread or worker
 * threads send, and futures or promises bring the results back. A receive loop ends only once the
 * last sender is destroyed, so the tests give up their own senders before waiting for it. Where a
 * receive has to be pending already, drain runs between the spawn and the next step.
 */
#include "core/runtime/channel.hpp"

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "tests/core/runtime/test_helpers.hpp"
#include "tests/support/run_on.hpp"

namespace {

// Rethrows the stored exception to look at its type and code: a system_error carrying
// operation_aborted gives true, while any other exception is swallowed and gives false.
bool is_aborted(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

using runtime_test::drain;
using runtime_test::spawn_future;
using testsupport::run_on;

TEST(Channel, DeliversEverythingSentFromManyThreadsInPerSenderOrder) {
  core::Runtime runtime(2);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  auto [tx, rx] = core::make_channel<std::pair<int, int>>();
  auto received = spawn_future(runtime.executor(), [rx = std::move(rx)]() mutable
                               -> core::Task<std::vector<std::pair<int, int>>> {
    std::vector<std::pair<int, int>> all;
    while (auto v = co_await rx.recv()) all.push_back(*v);
    co_return all;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([sender = tx, t] {
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(sender.send({t, i}));
    });
  }
  tx = core::Sender<std::pair<int, int>>{};  // only the threads' copies are left
  for (auto& th : threads) th.join();

  const auto all = received.get();  // ends once the last sender is gone
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::map<int, int> next;
  // Only the order within one sender is checked, since threads may interleave freely: (0,0),
  // (3,0), (0,1) passes, but (0,1) ahead of (0,0) fails. A sender's first lookup in the map
  // creates a 0, which is the index expected first.
  for (const auto& [t, i] : all) {
    EXPECT_EQ(i, next[t]) << "sender " << t;
    next[t] = i + 1;
  }
}

TEST(Channel, RecvDrainsTheQueueBeforeReportingTheEnd) {
  core::PrivateRuntime runtime("canal");
  auto [tx, rx] = core::make_channel<std::string>();
  auto copy = tx;
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(copy.send("b"));
  tx = core::Sender<std::string>{};
  EXPECT_EQ(rx.try_recv(), "a");
  // One sender is left: a pending receive waits for it.
  auto pending = spawn_future(runtime.executor(), [&rx]() -> core::Task<std::vector<std::string>> {
    std::vector<std::string> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  });
  drain(runtime.executor());
  // A zero timeout only polls. The loop may already have taken "b", but it cannot finish while
  // copy is alive.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(copy.send("c"));
  { auto last = std::move(copy); }  // the last sender goes away
  EXPECT_EQ(pending.get(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_EQ(run_on(runtime.executor(), rx.recv()), std::nullopt);
}

TEST(Channel, ReceiverGoneClosesTheChannelAndDropsQueuedValues) {
  core::PrivateRuntime runtime("canal");
  auto [tx, rx] = core::make_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  EXPECT_TRUE(tx.send(value));
  EXPECT_FALSE(tx.is_closed());
  // One count is the local pointer, the other the copy waiting in the queue.
  EXPECT_EQ(value.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(value.use_count(), 1);  // the queued copy went with the receiver
  EXPECT_FALSE(tx.send(value));
  EXPECT_EQ(value.use_count(), 1);  // and a late send is dropped, not kept
  EXPECT_FALSE(rx.try_recv());      // moved-from receiver is closed
  EXPECT_EQ(run_on(runtime.executor(), rx.recv()), std::nullopt);
  core::Sender<std::shared_ptr<int>> empty;
  EXPECT_TRUE(empty.is_closed());
  EXPECT_FALSE(empty.send(value));
}

TEST(Channel, PendingRecvCancelledThroughItsSlotTakesNoValue) {
  core::PrivateRuntime runtime("canal");
  auto ex = runtime.executor();
  auto [tx, rx] = core::make_channel<int>();
  asio::cancellation_signal signal;
  std::promise<bool> aborted;  // decided on the runtime thread
  asio::co_spawn(ex, rx.recv(),
                 asio::bind_cancellation_slot(signal.slot(),
                                              [&](std::exception_ptr ep, std::optional<int> v) {
                                                EXPECT_EQ(v, std::nullopt);
                                                aborted.set_value(is_aborted(ep));
                                              }));
  drain(ex);
  // Asio's cancellation signals are not thread-safe, so emit is posted to the runtime thread,
  // where the receive is suspended.
  asio::post(ex, [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(aborted.get_future().get());
  // Sent after the cancelled receive has completed; had that receive stayed registered, it could
  // swallow the 4 and try_recv would find nothing.
  EXPECT_TRUE(tx.send(4));
  EXPECT_EQ(rx.try_recv(), 4);
}

}  // namespace
