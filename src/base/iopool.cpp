#include "base/iopool.h"

#include <algorithm>

#include <sched.h>

namespace tavro::base {

IoPool::IoPool(int threads, std::chrono::microseconds spin) {
  int n = std::max(1, threads);
  for (int i = 0; i < n; ++i) {
    // Concurrency hint 1: each io_context is run by exactly one thread, which
    // lets Asio take its single-thread paths.
    contexts_.push_back(std::make_unique<Context>(1));
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  contexts_.push_back(std::make_unique<Context>(1));
  blocking_ = contexts_.back().get();
  work_.push_back(boost::asio::make_work_guard(*blocking_));
  for (auto& c : contexts_) {
    // The blocking thread sleeps between its rare jobs.
    const auto threadSpin = c.get() == blocking_ ? std::chrono::microseconds::zero() : spin;
    threads_.emplace_back([io = c.get(), threadSpin] { Run(*io, threadSpin); });
  }
}

void IoPool::Run(Context& io, std::chrono::microseconds spin) {
  if (spin <= std::chrono::microseconds::zero()) {
    io.run();
    return;
  }
  using clock = std::chrono::steady_clock;
  auto lastWork = clock::now();
  while (!io.stopped()) {
    // poll_one runs one ready handler, or asks the reactor without waiting.
    if (io.poll_one() > 0) {
      lastWork = clock::now();
      continue;
    }
    if (clock::now() - lastWork < spin) {
      // Lets a thread waiting for this CPU (often the very peer we wait for)
      // run first.
      sched_yield();
      continue;
    }
    if (io.run_one() == 0) break;
    lastWork = clock::now();
  }
}

void IoPool::Stop() {
  work_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  for (auto& c : contexts_) c->shutdown();
}

std::vector<boost::asio::any_io_executor> IoPool::Executors() const {
  std::vector<boost::asio::any_io_executor> out;
  out.reserve(contexts_.size());
  for (const auto& c : contexts_) {
    if (c.get() != blocking_) out.push_back(c->get_executor());
  }
  return out;
}

}  // namespace tavro::base
