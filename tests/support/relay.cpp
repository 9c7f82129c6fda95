/*
 * Forwards loopback TCP connections to a target while delaying, cutting or stalling the answer.
 * One thread serves the io_context; the accept loop gives each connection a strand and a
 * coroutine, which copies the settings and runs one pump per direction until either ends. The
 * coroutines hold the shared state, so it lives as long as they do. Counters are atomics that
 * other threads can read at any time, and drops in the open count are also signalled through a
 * condition variable, so that a caller can sleep until it reaches zero.
 */
#include "support/relay.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tavro::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

struct Relay::State {
  explicit State(asio::io_context& io, tcp::endpoint t, RelaySettings s)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), target(t), settings(s) {}

  tcp::acceptor acceptor;
  tcp::endpoint target;

  std::mutex mu;
  RelaySettings settings;  // guarded by mu

  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> open{0};
  std::atomic<uint64_t> toClients{0};
  std::atomic<uint64_t> interrupted{0};
  std::mutex idleMu;
  std::condition_variable idle;

  void closed() {
    // Decrementing under the lock keeps WaitIdle from missing the wake-up between testing the
    // count and going to sleep.
    std::lock_guard lock(idleMu);
    --open;
    idle.notify_all();
  }
};

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Waits until cancelled (by the other direction ending).
asio::awaitable<void> waitForever() {
  // The timer is set too far ahead to expire; cancellation completes the wait with an error that
  // kToken returns as a value, so nothing is thrown.
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(kToken);
}

// Client to target. Once the connection has stalled, the client's bytes are
// read and dropped, so that its leaving is still noticed.
asio::awaitable<void> pumpUp(tcp::socket& client, tcp::socket& target, const bool& stalled) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kToken);
    if (ec) co_return;
    if (stalled) continue;
    auto [wec, wn] = co_await asio::async_write(target, asio::buffer(buf.data(), n), kToken);
    if (wec) co_return;
  }
}

// Target to client, with the delay and the byte limits of the settings.
asio::awaitable<void> pumpDown(tcp::socket& target, tcp::socket& client, RelaySettings s, Relay::State& st,
                               bool& stalled) {
  std::array<char, 16384> buf;
  uint64_t passed = 0;
  bool first = true;
  for (;;) {
    auto [ec, n] = co_await target.async_read_some(asio::buffer(buf), kToken);
    if (ec) co_return;
    // The delay starts when the first bytes arrive, not at connect. The client leaving meanwhile
    // cancels the timer and ends the pump.
    if (first && s.answerDelay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, s.answerDelay);
      auto [tec] = co_await t.async_wait(kToken);
      if (tec) co_return;
    }
    first = false;
    std::optional<uint64_t> limit = s.closeAfter;
    // The smaller limit applies, and closeAfter wins a tie: closeAfter 300 with stallAfter 100
    // gives 100.
    if (s.stallAfter && (!limit || *s.stallAfter < *limit)) limit = s.stallAfter;
    size_t take = n;
    // With a limit of 100 and reads of 60 and 500 bytes, take is 60, then 40. The inner min keeps
    // the subtraction from wrapping.
    if (limit) take = static_cast<size_t>(std::min<uint64_t>(n, *limit - std::min(*limit, passed)));
    if (take > 0) {
      auto [wec, wn] = co_await asio::async_write(client, asio::buffer(buf.data(), take), kToken);
      if (wec) co_return;
      passed += wn;
      st.toClients += wn;
    }
    if (limit && passed >= *limit) {
      ++st.interrupted;
      if (s.closeAfter && passed >= *s.closeAfter) co_return;  // closing: both sockets go with the frame
      stalled = true;
      // Staying suspended keeps the pair of pumps alive until pumpUp sees the client leave.
      co_await waitForever();
      co_return;
    }
  }
}

asio::awaitable<void> relayOne(tcp::socket client, std::shared_ptr<Relay::State> st) {
  RelaySettings s;
  {
    std::lock_guard lock(st->mu);
    s = st->settings;
  }
  tcp::socket target(co_await asio::this_coro::executor);
  auto [ec] = co_await target.async_connect(st->target, kToken);
  // A failed connect falls through to the same clean-up, so that closed() balances the accept
  // loop's increment.
  if (!ec) {
    bool stalled = false;
    // Both pumps share `stalled` without a lock because they run on this connection's strand, and
    // both have finished before this frame goes on.
    co_await (pumpUp(client, target, stalled) || pumpDown(target, client, s, *st, stalled));
  }
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_both, ignored);
  client.close(ignored);
  target.close(ignored);
  st->closed();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Relay::State> st) {
  for (;;) {
    tcp::socket sock(asio::make_strand(st->acceptor.get_executor()));
    auto [ec] = co_await st->acceptor.async_accept(sock, kToken);
    if (ec) {
      // A closed acceptor ends the loop; after other errors it accepts again.
      if (!st->acceptor.is_open()) co_return;
      continue;
    }
    ++st->accepted;
    ++st->open;
    auto ex = sock.get_executor();
    asio::co_spawn(ex, relayOne(std::move(sock), st), asio::detached);
  }
}

}  // namespace

Relay::Relay(tcp::endpoint target, RelaySettings settings)
    : state_(std::make_shared<State>(io_, target, settings)) {
  endpoint_ = state_->acceptor.local_endpoint();
  asio::co_spawn(asio::make_strand(io_), acceptLoop(state_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

// The thread must be joined before the members go, since destroying a joinable std::thread
// terminates the process.
Relay::~Relay() { Stop(); }

std::string Relay::address() const { return endpoint_.address().to_string() + ":" + std::to_string(endpoint_.port()); }

std::string Relay::url(std::string_view scheme) const { return std::string(scheme) + "://" + address(); }

void Relay::Set(RelaySettings settings) {
  std::lock_guard lock(state_->mu);
  state_->settings = settings;
}

uint64_t Relay::accepted() const { return state_->accepted.load(); }
uint64_t Relay::open() const { return state_->open.load(); }
uint64_t Relay::bytesToClients() const { return state_->toClients.load(); }
uint64_t Relay::interrupted() const { return state_->interrupted.load(); }

bool Relay::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->idleMu);
  // The predicate is tested again when the limit passes, so the result reflects the count and not
  // the timeout.
  return state_->idle.wait_for(lock, limit, [&] { return state_->open.load() == 0; });
}

void Relay::Stop() {
  if (!thread_.joinable()) return;
  // Connections end with the io_context: stopping it and destroying the
  // pending coroutines closes every socket they own.
  asio::post(io_, [st = state_] {
    boost::system::error_code ignored;
    st->acceptor.close(ignored);
  });
  io_.stop();
  thread_.join();
}

}  // namespace tavro::testing
