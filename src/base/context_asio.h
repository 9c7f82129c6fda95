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
// While alive, runs `abort` on the executor `ex` once `ctx` ends (at once if
// it already has). `ex` must be the strand that owns the I/O being aborted, so
// `abort` never runs concurrently with that I/O, nor after the guard is gone.
class AbortOnDone {
 public:
  AbortOnDone(const Context& ctx, const boost::asio::any_io_executor& ex, std::function<void()> abort)
      : abort_(std::make_shared<std::function<void()>>(std::move(abort))) {
    std::weak_ptr<std::function<void()>> weak = abort_;
    reg_ = ctx.AfterDone([weak, ex] {
      boost::asio::post(ex, [weak] {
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

// Completes once `ctx` is done, or when its own cancellation slot fires. The
// wait is a timer of the io_context, so a coroutine waiting here is destroyed
// with the io_context like any other pending operation.
inline boost::asio::awaitable<void> WaitDone(const Context& ctx) {
  if (ctx.Done()) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, boost::asio::steady_timer::time_point::max());
  AbortOnDone wake(ctx, ex, [&timer] { timer.cancel(); });
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Runs `op` until it finishes or `ctx` ends; in the latter case `op` is
// cancelled (terminal) and the result is ctx.Err().
template <typename T>
boost::asio::awaitable<Result<T>> RunUnder(const Context& ctx, boost::asio::awaitable<Result<T>> op) {
  if (ctx.Done()) co_return Fail(ctx.Err());
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || WaitDone(ctx));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return Fail(ctx.Err());
}

inline boost::asio::awaitable<Error> RunUnder(const Context& ctx, boost::asio::awaitable<Error> op) {
  if (ctx.Done()) co_return ctx.Err();
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || WaitDone(ctx));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return ctx.Err();
}

// Waits for `d` or until `ctx` ends; returns ctx.Err() when it ended first.
inline boost::asio::awaitable<Error> Sleep(const Context& ctx, Clock::duration d) {
  if (ctx.Done()) co_return ctx.Err();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, d);
  AbortOnDone wake(ctx, ex, [&timer] { timer.cancel(); });
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec && ctx.Done()) co_return ctx.Err();
  co_return Error();
}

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
