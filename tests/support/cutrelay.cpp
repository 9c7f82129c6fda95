/*
 * Relays TCP connections through coroutines that share one strand on the relay's own thread. The
 * accept loop copies the current settings for each new connection and spawns a coroutine that
 * connects to the target and runs two pumps side by side; the first pump to end brings down both.
 * Only the pump towards the client counts bytes and applies the cut. The mutex guards the settings
 * alone, while the stop context is set before the thread starts and is what ends the coroutines.
 */
#include "support/cutrelay.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/context.h"
#include "base/context_asio.h"

namespace tavro::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

struct CutRelay::State {
  std::mutex mu;
  CutSettings settings;
  base::Context stop;
  base::CancelFunc stopNow;
};

namespace {

// Errors come back as the first tuple element instead of being thrown, so each loop can end with a
// plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> pumpUp(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
    if (wec) co_return;
  }
}

// Towards the client, with the cut. Returning ends the connection.
asio::awaitable<void> pumpDown(tcp::socket& from, tcp::socket& to, CutSettings cut, base::Context stop,
                               std::atomic<uint64_t>* interrupted) {
  std::array<char, 16384> buf;
  uint64_t sent = 0;
  for (;;) {
    // Checked before reading, so `after` = 0 interrupts the connection without passing a byte.
    if (cut.mode != CutMode::kPass && sent >= cut.after) {
      ++*interrupted;
      // A stalled connection stays open and silent until the client leaves
      // (which ends pumpUp) or the relay stops.
      if (cut.mode == CutMode::kStall) co_await base::WaitDone(stop);
      co_return;
    }
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
    size_t m = n;
    // With `after` = 20000 and full reads of 16384 bytes, the second read passes only 20000 -
    // 16384 = 3616 bytes, and the next turn makes the cut. The subtraction can't wrap, since sent
    // < after here.
    if (cut.mode != CutMode::kPass) m = static_cast<size_t>(std::min<uint64_t>(n, cut.after - sent));
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), m), kTuple);
    if (wec) co_return;
    sent += m;
  }
}

asio::awaitable<void> relayConn(std::shared_ptr<CutRelay::State> st, tcp::socket client, tcp::endpoint target,
                                CutSettings cut, std::atomic<uint64_t>* interrupted) {
  tcp::socket upstream(client.get_executor());
  base::CancelOnDone guardClient(st->stop, client);
  base::CancelOnDone guardUp(st->stop, upstream);
  auto [ec] = co_await upstream.async_connect(target, kTuple);
  if (ec) co_return;
  auto up = pumpUp(client, upstream);
  auto down = pumpDown(upstream, client, cut, st->stop, interrupted);
  // The first pump to return cancels the other, and both have finished before this resumes, so
  // their references to the sockets stay valid.
  co_await (std::move(up) || std::move(down));
  boost::system::error_code ignored;
  client.close(ignored);
  upstream.close(ignored);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<CutRelay::State> st, tcp::acceptor acceptor, tcp::endpoint target,
                                 std::atomic<uint64_t>* accepted, std::atomic<uint64_t>* interrupted) {
  base::CancelOnDone guard(st->stop, acceptor);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    ++*accepted;
    CutSettings cut;
    {
      std::lock_guard lock(st->mu);
      cut = st->settings;
    }
    // Taken before the move, because the order in which the call's arguments are evaluated is
    // unspecified.
    auto ex = sock.get_executor();
    asio::co_spawn(ex, relayConn(st, std::move(sock), target, cut, interrupted), asio::detached);
  }
}

}  // namespace

CutRelay::CutRelay(tcp::endpoint target, CutSettings settings) : state_(std::make_shared<State>()) {
  state_->settings = settings;
  auto [stop, stopNow] = base::WithCancel(base::Context());
  state_->stop = stop;
  state_->stopNow = std::move(stopNow);

  tcp::acceptor acceptor(asio::make_strand(io_));
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(local.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(local);
  acceptor.listen();
  // Port 0 lets the system choose, so the real port is known only after the bind.
  endpoint_ = acceptor.local_endpoint();
  asio::co_spawn(acceptor.get_executor(), acceptLoop(state_, std::move(acceptor), target, &accepted_, &interrupted_),
                 asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

CutRelay::~CutRelay() { Stop(); }

void CutRelay::Set(CutSettings settings) {
  std::lock_guard lock(state_->mu);
  state_->settings = settings;
}

void CutRelay::Stop() {
  state_->stopNow();
  // run() returns when no work is left, so the join depends on the cancellation above. A repeated
  // call finds the thread already joined.
  if (thread_.joinable()) thread_.join();
}

}  // namespace tavro::testing
