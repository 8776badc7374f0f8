#pragma once

// Completion handlers held outside of their io_context (waiters of channels, semaphores,
// cancellation tokens, jobs of the blocking pool).
//
// A Completion owns the handler of one suspended operation. Completing it posts the handler to
// its own executor; any thread may complete it, and only the first completion counts. Every
// pending Completion is also registered with its executor's execution context: when that context
// shuts down, the handlers still pending are destroyed there (while the context's services are
// still alive), and later completions do nothing. So a waiter whose runtime is gone is never
// posted to a dead context.

#include <functional>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

#include "core/lock/lock.hpp"

namespace core::detail {

class PendingOp {
 public:
  virtual ~PendingOp() = default;
  // Destroys the stored handler without running it (context shutdown).
  virtual void abandon() noexcept = 0;
};

// Registry of the pending operations whose handlers belong to one execution context.
class PendingOps final : public asio::execution_context::service {
 public:
  using key_type = PendingOps;
  static asio::execution_context::id id;

  explicit PendingOps(asio::execution_context& ctx);
  ~PendingOps() override;

  // False once the context is shutting down.
  bool add(std::shared_ptr<PendingOp> op);
  // The registry's reference, for the caller to drop outside of any lock.
  std::shared_ptr<PendingOp> remove(const PendingOp* op);

 private:
  void shutdown() override;

  struct Registry {
    bool down = false;
    std::unordered_map<const PendingOp*, std::shared_ptr<PendingOp>> ops;
  };
  Guarded<Registry> registry_;
};

template <class... Args>
class Completion final : public PendingOp, public std::enable_shared_from_this<Completion<Args...>> {
  struct Private {};

 public:
  using Ptr = std::shared_ptr<Completion>;

  // Takes the handler of an async operation.
  template <class Handler>
  static Ptr create(Handler&& handler) {
    return create(std::forward<Handler>(handler), nullptr);
  }

  // As above; when the handler's cancellation slot is connected, a cancellation emitted on it
  // calls `on_cancel(ptr)` (in the context of the emitter, as asio requires of slot handlers).
  // `on_cancel` is expected to withdraw the operation and complete it with an "aborted" result.
  template <class Handler, class OnCancel>
  static Ptr create(Handler&& handler, OnCancel on_cancel) {
    auto self = std::make_shared<Completion>(Private{});
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if constexpr (!std::is_same_v<OnCancel, std::nullptr_t>) {
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<Completion>(self),
                     on_cancel = std::move(on_cancel)](asio::cancellation_type type) mutable {
          if (type == asio::cancellation_type::none) return;
          if (auto op = weak.lock()) on_cancel(op);
        });
      }
    }
    auto& ops = asio::use_service<PendingOps>(asio::query(ex, asio::execution::context));
    {
      auto g = lock_or_recover(self->inner_);
      g->ops = &ops;
      g->fn = [h = std::forward<Handler>(handler), ex, slot](std::shared_ptr<void> keep,
                                                             Args... args) mutable {
        // `keep` (e.g. a cancellation registration) is released on the handler's executor, never
        // under a lock held by whoever completes the operation: a registration's destruction
        // waits for its callback, which may need that lock.
        asio::post(ex, [h = std::move(h), slot, keep = std::move(keep),
                        ... args = std::move(args)]() mutable {
          if (slot.is_connected()) slot.clear();
          keep.reset();
          std::move(h)(std::move(args)...);
        });
      };
    }
    if (!ops.add(self)) {
      auto g = lock_or_recover(self->inner_);
      g->ops = nullptr;
    }
    return self;
  }

  explicit Completion(Private) {}

  // Posts the handler with `args`. False (and `args` dropped) when already completed or abandoned.
  bool complete(Args... args) {
    return complete_with([&] { return std::tuple<Args...>(std::move(args)...); });
  }

  // As complete(), but the arguments are made by `make()` (returning std::tuple<Args...>) only
  // when the operation is still pending, so a value is never lost to a finished operation.
  template <class Make>
  bool complete_with(Make&& make) {
    std::shared_ptr<PendingOp> registered;
    {
      auto g = lock_or_recover(inner_);
      if (g->phase != Phase::Pending) return false;
      g->phase = Phase::Done;
      auto fn = std::move(g->fn);
      // Posted under the lock: the context's shutdown waits for it before tearing down.
      std::apply(fn, std::tuple_cat(std::make_tuple(std::move(g->keep)),
                                    std::forward<Make>(make)()));
      if (g->ops != nullptr) registered = g->ops->remove(this);
      g->ops = nullptr;
    }
    // `registered` (possibly the last reference to *this) goes here.
    return true;
  }

  bool done() const {
    auto g = lock_or_recover(inner_);
    return g->phase != Phase::Pending;
  }

  // Keeps `object` alive until the operation's handler runs or is abandoned.
  void attach(std::shared_ptr<void> object) {
    {
      auto g = lock_or_recover(inner_);
      if (g->phase == Phase::Pending) {
        g->keep = std::move(object);
        return;
      }
    }
    object.reset();  // released outside the lock
  }

  void abandon() noexcept override {
    std::move_only_function<void(std::shared_ptr<void>, Args...)> fn;
    std::shared_ptr<void> keep;
    {
      auto g = lock_or_recover(inner_);
      if (g->phase != Phase::Pending) return;
      g->phase = Phase::Dead;
      fn = std::move(g->fn);
      keep = std::move(g->keep);
      g->ops = nullptr;
    }
    // The handler (and the suspended coroutine it owns) is destroyed here, outside the lock.
  }

 private:
  enum class Phase { Pending, Done, Dead };
  struct Inner {
    Phase phase = Phase::Pending;
    std::move_only_function<void(std::shared_ptr<void>, Args...)> fn;
    std::shared_ptr<void> keep;
    PendingOps* ops = nullptr;
  };
  mutable Guarded<Inner> inner_;
};

}  // namespace core::detail
