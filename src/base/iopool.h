// I/O threads that each run an io_context of their own. A connection handed to
// one of them keeps all its I/O (and the origin connections it opens) on that
// thread, which saves a thread hand-over per I/O wait compared with one
// io_context run by several threads.
//
// A thread that runs out of work may keep polling for a while before it
// sleeps (`spin`). Being awake when the next event comes saves a sleep and a
// wake-up, which lowers the latency of a busy connection a little, but every
// microsecond of waiting is then spent on the CPU: on a machine with few cores
// the polling takes time from the very peers it waits for, and on a laptop it
// is battery. So the threads sleep at once unless told otherwise; the
// benchmarks can compare.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavro::base {

class IoPool {
 public:
  // How long a thread keeps polling after its last piece of work.
  static constexpr std::chrono::microseconds kDefaultSpin{0};

  // Starts `threads` threads (at least 1); `spin` 0 sleeps at once.
  explicit IoPool(int threads, std::chrono::microseconds spin = kDefaultSpin);
  // Stops every io_context, joins the threads and destroys the handlers not
  // run yet, on every io_context before any is destroyed: a waiting task on
  // one thread may own a socket of another's. I/O objects that outlive Stop
  // may still be closed and destroyed until the pool itself goes.
  void Stop();
  ~IoPool() { Stop(); }
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The io_context of the first thread, for listeners and other long-lived
  // objects.
  boost::asio::io_context& Primary() { return *contexts_.front(); }
  // One executor per thread, for spreading connections over the threads.
  std::vector<boost::asio::any_io_executor> Executors() const;
  size_t Size() const { return contexts_.size() - 1; }
  // A thread of its own for work that may block (files): an I/O thread
  // never waits on a disk. Stop lets a job under way finish.
  boost::asio::any_io_executor Blocking() const { return blocking_->get_executor(); }

 private:
  // An io_context whose pending work can be destroyed before the context.
  struct Context : boost::asio::io_context {
    using io_context::io_context;
    using io_context::shutdown;
  };

  static void Run(Context& io, std::chrono::microseconds spin);

  // The I/O threads' contexts, then the blocking one (not in Executors()).
  std::vector<std::unique_ptr<Context>> contexts_;
  Context* blocking_ = nullptr;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Runs fn() on `blocking` (an IoPool's Blocking()) and resumes the caller on
// its own executor with the result (default-constructible). Without a
// `blocking` executor (no pool yet) fn runs on the caller's.
template <typename F>
auto RunBlocking(boost::asio::any_io_executor blocking, F fn) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
      [](auto handler, boost::asio::any_io_executor blocking, F fn) {
        auto caller = boost::asio::get_associated_executor(handler);
        if (!blocking) blocking = caller;
        boost::asio::post(blocking, [handler = std::move(handler), fn = std::move(fn), caller]() mutable {
          R result = fn();
          boost::asio::post(caller, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      boost::asio::use_awaitable, std::move(blocking), std::move(fn));
}

}  // namespace tavro::base
