/*
 * Passes values from any number of senders to one receiver through a ChannelState that both ends
 * share and that keeps its fields behind one lock. A sent value goes straight to a waiting receive
 * operation when one accepts it, otherwise into the queue; a receive looks in the queue first and
 * waits only when it is empty and the channel is still open. The last sender leaving, or the
 * receiver closing, ends the waiting receives with nullopt. The sender count therefore has to
 * follow the copies, moves and destruction of Sender exactly.
 */
#pragma once

// Template definitions of channel.hpp.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "core/lock/lock.hpp"
#include "core/runtime/detail/pending.hpp"

namespace core::detail {

template <class T>
class ChannelState {
 public:
  using RecvOp = Completion<asio::error_code, std::optional<T>>;

  struct Inner {
    std::deque<T> queue;
    // Starts at 1 for the Sender that make_channel() builds, whose private constructor does not
    // count itself.
    std::size_t senders = 1;
    bool receiver_alive = true;
    // Receivers waiting for a value; the queue is empty while any is waiting.
    std::deque<std::shared_ptr<RecvOp>> waiters;
  };

  bool send(T& v) {
    auto g = lock_or_recover(inner_);
    if (!g->receiver_alive) return false;
    // complete_with() runs the lambda only for a pending operation, so `v` is still whole after a
    // refusal: with two abandoned waiters ahead of a live one, the third receives it.
    while (!g->waiters.empty()) {
      auto w = std::move(g->waiters.front());
      g->waiters.pop_front();
      // A waiter abandoned by its (shut down) context does not take the value.
      if (w->complete_with([&] {
            return std::tuple<asio::error_code, std::optional<T>>(asio::error_code{},
                                                                  std::move(v));
          })) {
        return true;
      }
    }
    g->queue.push_back(std::move(v));
    return true;
  }

  bool receiver_gone() {
    auto g = lock_or_recover(inner_);
    return !g->receiver_alive;
  }

  void add_sender() {
    auto g = lock_or_recover(inner_);
    ++g->senders;
  }

  void drop_sender() {
    std::deque<std::shared_ptr<RecvOp>> waiters;
    {
      auto g = lock_or_recover(inner_);
      // With two senders the first drop goes from 2 to 1 and returns; the second reaches 0 and
      // ends the waiters. Values still queued stay for later receives.
      if (--g->senders != 0) return;
      waiters.swap(g->waiters);
    }
    for (auto& w : waiters) w->complete(asio::error_code{}, std::nullopt);
  }

  void close_receiver() {
    std::deque<T> dropped;
    std::deque<std::shared_ptr<RecvOp>> waiters;
    {
      auto g = lock_or_recover(inner_);
      g->receiver_alive = false;
      dropped.swap(g->queue);
      waiters.swap(g->waiters);
    }
    for (auto& w : waiters) w->complete(asio::error_code{}, std::nullopt);
    // Queued values are destroyed here, outside the lock.
  }

  std::optional<T> try_recv() {
    std::optional<T> v;
    auto g = lock_or_recover(inner_);
    if (!g->queue.empty()) {
      v.emplace(std::move(g->queue.front()));
      g->queue.pop_front();
    }
    return v;
  }

  // Hands `op` the next value, the end of the channel, or queues it as a waiter.
  void start_recv(const std::shared_ptr<RecvOp>& op) {
    auto g = lock_or_recover(inner_);
    if (!g->queue.empty()) {
      // The front is popped only after the operation took it; if the operation was already
      // finished, the value stays first in line for the next receive.
      if (op->complete_with([&] {
            return std::tuple<asio::error_code, std::optional<T>>(asio::error_code{},
                                                                  std::move(g->queue.front()));
          })) {
        g->queue.pop_front();
      }
      return;
    }
    // Checked after the queue, so with two values left and no senders, two receives get values and
    // the third gets nullopt.
    if (g->senders == 0 || !g->receiver_alive) {
      op->complete(asio::error_code{}, std::nullopt);
      return;
    }
    g->waiters.push_back(op);
  }

  // Withdraws a waiter; false when it was already served.
  bool withdraw(const std::shared_ptr<RecvOp>& op) {
    auto g = lock_or_recover(inner_);
    auto it = std::find(g->waiters.begin(), g->waiters.end(), op);
    // Absent means another path already took the operation out and decides its result, so the
    // caller must not complete it as aborted.
    if (it == g->waiters.end()) return false;
    g->waiters.erase(it);
    return true;
  }

 private:
  // Locked before a Completion's own lock, because send() and start_recv() complete operations
  // while holding it; keep that order.
  Guarded<Inner> inner_;
};

template <class T>
Task<std::optional<T>> channel_recv(std::shared_ptr<ChannelState<T>> state) {
  if (!state) co_return std::nullopt;
  using RecvOp = typename ChannelState<T>::RecvOp;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(asio::error_code, std::optional<T>)>(
      [&state](auto handler) {
        auto op = RecvOp::create(std::move(handler),
                                 [state](const std::shared_ptr<RecvOp>& self) {
                                   if (state->withdraw(self)) {
                                     self->complete(asio::error::operation_aborted, std::nullopt);
                                   }
                                 });
        state->start_recv(op);
      },
      asio::use_awaitable);
}

}  // namespace core::detail

namespace core {

template <class T>
Sender<T>::Sender(const Sender& other) : state_(other.state_) {
  if (state_) state_->add_sender();
}

// The count stays as it is: the moved-from handle is left null, and its drop() does nothing.
template <class T>
Sender<T>::Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}

template <class T>
Sender<T>& Sender<T>::operator=(const Sender& other) {
  if (this != &other) {
    // Counted before the old state is released: between two handles of one channel the count goes
    // 2, 3, 2 and never touches zero.
    if (other.state_) other.state_->add_sender();
    drop();
    state_ = other.state_;
  }
  return *this;
}

template <class T>
Sender<T>& Sender<T>::operator=(Sender&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
Sender<T>::~Sender() {
  drop();
}

template <class T>
void Sender<T>::drop() {
  // Emptying `state_` first makes a repeated drop harmless, while the local keeps the state alive
  // through the call.
  if (auto state = std::move(state_)) state->drop_sender();
}

template <class T>
bool Sender<T>::send(T v) const {
  if (!state_) return false;
  return state_->send(v);
}

template <class T>
bool Sender<T>::is_closed() const {
  return !state_ || state_->receiver_gone();
}

template <class T>
Receiver<T>& Receiver<T>::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
Receiver<T>::~Receiver() {
  close();
}

template <class T>
void Receiver<T>::close() {
  if (auto state = std::move(state_)) state->close_receiver();
}

template <class T>
Task<std::optional<T>> Receiver<T>::recv() {
  // Not a coroutine itself: the awaitable owns the channel state, not this Receiver.
  return detail::channel_recv<T>(state_);
}

template <class T>
std::optional<T> Receiver<T>::try_recv() {
  // nullopt here does not tell an empty channel from an ended one.
  if (!state_) return std::nullopt;
  return state_->try_recv();
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace core
