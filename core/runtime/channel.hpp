#pragma once

// Unbounded multi-producer, single-consumer channel. send() never blocks; values sent after the
// receiver is gone are dropped.

#include <memory>
#include <optional>
#include <utility>

#include "core/runtime/runtime.hpp"

namespace core {

namespace detail {
template <class T>
class ChannelState;
}

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;  // closed sender
  Sender(const Sender& other);
  Sender(Sender&& other) noexcept;
  Sender& operator=(const Sender& other);
  Sender& operator=(Sender&& other) noexcept;
  ~Sender();

  // Queues `v`; false (and `v` dropped) once the receiver is gone.
  bool send(T v) const;
  // True once the receiver is gone.
  bool is_closed() const;

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  void drop();
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // closed receiver
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();  // closes the channel: later sends return false

  // The next value in send order; nullopt once every sender is gone and the queue is drained.
  // Completes on the awaiting coroutine's executor. Cancelling the awaiting operation
  // (cancellation slot) ends it with asio::error::operation_aborted without taking a value.
  Task<std::optional<T>> recv();
  // The next value when one is queued right now.
  std::optional<T> try_recv();

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  void close();
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

}  // namespace core

#include "core/runtime/detail/channel_impl.hpp"
