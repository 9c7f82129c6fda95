// Screenshots of sites' front pages for the sites page: a headless run of the
// product's Chromium that browses through the bridge's own proxy, so a
// picture comes through the same verified path as ordinary browsing. Results
// are cached in memory (pictures 30 minutes, failures 2 minutes) and at most
// two browsers run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"

namespace tavro::pages {

// One headless run may take this long (below the caller's own deadline).
inline constexpr std::chrono::seconds previewDeadline{25};
// How long a cached picture, and a cached failure, is reused.
inline constexpr std::chrono::minutes previewFresh{30};
inline constexpr std::chrono::minutes previewFailFresh{2};
// A picture larger than this counts as no picture.
inline constexpr size_t maxPreviewBytes = 8 * 1024 * 1024;
// The cache is emptied when it holds this many names.
inline constexpr size_t previewCacheNames = 256;
// Headless browsers running at the same time.
inline constexpr int previewSlots = 2;

// The headless browser's arguments for one picture of https://<name>/.
// Besides the screenshot itself they keep the run inside the zones: every
// request goes to the bridge's proxy, loopback and link-local included, and
// WebRTC gets no UDP path around the proxy. `asRoot` adds --no-sandbox, which
// Chromium insists on when run as root.
std::vector<std::string> previewArgs(const std::string& profile, const std::string& shot, const std::string& proxy,
                                     const std::string& spki, const std::string& name, bool asRoot);

// A counting gate for coroutines: Acquire waits for one of `n` places or for
// the caller's context to end, whichever comes first. Waiters are served in
// arrival order.
class slotGate {
 public:
  explicit slotGate(int n) : free_(n) {}
  // Empty when a place is held (give it back with Release), else ctx.Err().
  boost::asio::awaitable<base::Error> Acquire(const base::Context& ctx);
  void Release();

 private:
  struct waiter;
  std::mutex mu_;
  int free_;
  std::deque<std::shared_ptr<waiter>> waiters_;
};

// One cached result: a picture, or the error that came instead.
struct previewShot {
  std::string png;
  base::Error err;
  std::chrono::system_clock::time_point at;
};

class Previewer {
 public:
  // Path of the Chromium executable run headless.
  std::string Browser;
  // host:port of the bridge's proxy listener.
  std::string Proxy;
  // The in-app authority's SPKI digests joined with ",".
  std::string SPKI;
  // The clock of the cache; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> Now;

  // A cached or fresh picture of https://<name>/. A run that ends because the
  // caller left is not cached.
  boost::asio::awaitable<base::Result<std::string>> Shot(const base::Context& ctx, const std::string& name);
  // One headless run, without cache or slot.
  boost::asio::awaitable<base::Result<std::string>> take(const base::Context& ctx, const std::string& name) const;

 private:
  std::chrono::system_clock::time_point now() const;

  std::mutex mu;
  std::map<std::string, previewShot> cache;
  std::unique_ptr<slotGate> slots;
  std::once_flag once;
};

}  // namespace tavro::pages
