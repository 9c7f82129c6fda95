#include "base/iopool.h"

#include <algorithm>

namespace tavro::base {

IoPool::IoPool(int threads) {
  int n = std::max(1, threads);
  for (int i = 0; i < n; ++i) {
    // Concurrency hint 1: each io_context is run by exactly one thread, which
    // lets Asio take its single-thread paths.
    contexts_.push_back(std::make_unique<Context>(1));
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  for (auto& c : contexts_) threads_.emplace_back([io = c.get()] { io->run(); });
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
  for (const auto& c : contexts_) out.push_back(c->get_executor());
  return out;
}

}  // namespace tavro::base
