#include "core/runtime/cancellation.hpp"

#include <optional>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime/detail/pending.hpp"

namespace core {

struct CancellationToken::State {
  std::stop_source source;
  // For a child: cancels `source` when the parent is cancelled. Destroying the child's state
  // unregisters it from the parent.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

void CancellationToken::cancel() const { state_->source.request_stop(); }

bool CancellationToken::is_cancelled() const { return state_->source.stop_requested(); }

CancellationToken CancellationToken::child() const {
  auto state = std::make_shared<State>();
  state->parent_link.emplace(state_->source.get_token(),
                             [source = state->source]() mutable { source.request_stop(); });
  return CancellationToken(std::move(state));
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
  // The callback may end its own registration while it runs (completing an operation releases
  // the operation's registration); the function object is kept alive through the call.
  auto shared_fn = std::make_shared<std::function<void()>>(std::move(fn));
  std::function<void()> call = [shared_fn] {
    auto keep = shared_fn;
    (*keep)();
  };
  return CancelRegistration(
      std::make_unique<CancelRegistration::Callback>(state_->source.get_token(), std::move(call)));
}

namespace {

Task<void> token_wait(CancellationToken token) {
  if (token.is_cancelled()) co_return;
  using Op = detail::Completion<asio::error_code>;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code)>(
      [&token](auto handler) {
        auto op = Op::create(std::move(handler), [](const std::shared_ptr<Op>& self) {
          self->complete(asio::error::operation_aborted);
        });
        auto registration = token.on_cancel([op] { op->complete(asio::error_code{}); });
        op->attach(std::make_shared<CancelRegistration>(std::move(registration)));
      },
      asio::use_awaitable);
}

}  // namespace

Task<void> CancellationToken::wait() const {
  // Not a coroutine itself: the awaitable owns a copy of the token.
  return token_wait(*this);
}

Task<bool> race(const CancellationToken& token, Task<void> task) {
  return detail::race_impl<void>(token, std::move(task));
}

}  // namespace core
