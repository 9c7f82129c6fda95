#include "base/memreturn.h"

#include <atomic>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavro::base {

namespace {

std::atomic<int64_t> live{0};
// The most connections open at once since memory was last returned.
std::atomic<int64_t> peak{0};
std::atomic<bool> pending{false};
std::atomic<int64_t> returns{0};

void returnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  returns.fetch_add(1, std::memory_order_relaxed);
}

// Clears `pending` when the wait ends, also when its handler is destroyed
// unrun (its io_context went away), so a later burst is still noticed.
struct pendingReturn {
  ~pendingReturn() {
    peak.store(live.load());
    pending.store(false);
  }
};

}  // namespace

LiveConnection::LiveConnection(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {
  int64_t now = live.fetch_add(1) + 1;
  int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

LiveConnection::~LiveConnection() {
  int64_t now = live.fetch_sub(1) - 1;
  int64_t top = peak.load();
  if (top - now < kBurstConnections || now > top / 2) return;
  if (pending.exchange(true)) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex_, kBurstSettle);
  timer->async_wait([timer, done = std::make_shared<pendingReturn>()](boost::system::error_code ec) {
    if (!ec) returnFreeMemory();
  });
}

int64_t LiveConnections() { return live.load(); }
int64_t MemoryReturns() { return returns.load(); }

}  // namespace tavro::base
