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
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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
  size_t Size() const { return contexts_.size(); }

 private:
  // An io_context whose pending work can be destroyed before the context.
  struct Context : boost::asio::io_context {
    using io_context::io_context;
    using io_context::shutdown;
  };

  static void Run(Context& io, std::chrono::microseconds spin);

  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tavro::base
