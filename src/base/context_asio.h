// Binding a Context to Asio operations.
//
// Rule of the house: every coroutine runs on a strand (co_spawn(make_strand(...)))
// and I/O objects are created with the coroutine's executor. Context callbacks
// then post onto that strand, so cancellation never races with completion.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "base/context.h"

namespace tavro::base {

namespace asio = boost::asio;

namespace detail {

template <typename Handler>
struct DoneWaitOp : std::enable_shared_from_this<DoneWaitOp<Handler>> {
  explicit DoneWaitOp(Handler h) : handler(std::move(h)) {}
  std::mutex mu;
  std::optional<Handler> handler;
  Registration reg;

  void Complete(boost::system::error_code ec) {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mu);
      if (handler) {
        h.emplace(std::move(*handler));
        handler.reset();
      }
    }
    if (!h) return;
    auto ex = asio::get_associated_executor(*h);
    auto self = this->shared_from_this();
    asio::post(ex, [self, h = std::move(*h), ec]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      Registration reg;
      {
        std::lock_guard lock(self->mu);
        reg = std::move(self->reg);
      }
      reg.Reset();
      std::move(h)(ec);
    });
  }
};

}  // namespace detail

// Completes (with no error) when `ctx` is done, or with operation_aborted when
// the operation's own cancellation slot fires.
template <typename Token>
auto AsyncWaitDone(const Context& ctx, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [ctx](auto handler) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<detail::DoneWaitOp<H>>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([op](asio::cancellation_type) { op->Complete(asio::error::operation_aborted); });
        }
        Registration reg = ctx.AfterDone([op] { op->Complete({}); });
        std::lock_guard lock(op->mu);
        op->reg = std::move(reg);
      },
      token);
}

inline asio::awaitable<void> WaitDone(const Context& ctx) {
  co_await AsyncWaitDone(ctx, asio::as_tuple(asio::use_awaitable));
}

// Runs `op` until it finishes or `ctx` ends; in the latter case `op` is
// cancelled (terminal) and the result is ctx.Err().
template <typename T>
asio::awaitable<Result<T>> RunUnder(const Context& ctx, asio::awaitable<Result<T>> op) {
  if (ctx.Done()) co_return Fail(ctx.Err());
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || WaitDone(ctx));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return Fail(ctx.Err());
}

inline asio::awaitable<Error> RunUnder(const Context& ctx, asio::awaitable<Error> op) {
  if (ctx.Done()) co_return ctx.Err();
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || WaitDone(ctx));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return ctx.Err();
}

// Waits for `d` or until `ctx` ends; returns ctx.Err() when it ended first.
inline asio::awaitable<Error> Sleep(const Context& ctx, Clock::duration d) {
  if (ctx.Done()) co_return ctx.Err();
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || WaitDone(ctx));
  if (r.index() == 0) co_return Error();
  co_return ctx.Err();
}

// While alive, runs `abort` on the executor `ex` once `ctx` ends (at once if
// it already has). `ex` must be the strand that owns the I/O being aborted, so
// `abort` never runs concurrently with that I/O, nor after the guard is gone.
class AbortOnDone {
 public:
  AbortOnDone(const Context& ctx, const asio::any_io_executor& ex, std::function<void()> abort)
      : abort_(std::make_shared<std::function<void()>>(std::move(abort))) {
    std::weak_ptr<std::function<void()>> weak = abort_;
    reg_ = ctx.AfterDone([weak, ex] {
      asio::post(ex, [weak] {
        if (auto abort = weak.lock()) (*abort)();
      });
    });
  }
  ~AbortOnDone() {
    reg_.Reset();  // waits for a callback that is posting right now
    abort_.reset();
  }
  AbortOnDone(const AbortOnDone&) = delete;
  AbortOnDone& operator=(const AbortOnDone&) = delete;

 private:
  std::shared_ptr<std::function<void()>> abort_;
  Registration reg_;
};

// While alive, cancels the I/O object's pending operations when `ctx` ends.
// With `close` set it closes the object instead, which also fails the later
// steps of a multi-step operation (a TLS handshake, a composed read) that a
// plain cancel would miss. The object must use the coroutine's strand.
template <typename IoObject>
class CancelOnDone {
 public:
  CancelOnDone(const Context& ctx, IoObject& io, bool close = false)
      : guard_(ctx, io.get_executor(), [&io, close] {
          boost::system::error_code ignored;
          if constexpr (requires { io.close(ignored); }) {
            if (close) {
              io.close(ignored);
              return;
            }
          }
          try {
            io.cancel();
          } catch (...) {
            // a closed object has nothing left to cancel
          }
        }) {}

 private:
  AbortOnDone guard_;
};

}  // namespace tavro::base
