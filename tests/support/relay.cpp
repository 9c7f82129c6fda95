#include "support/relay.h"

#include <array>
#include <deque>
#include <string>
#include <variant>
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

// Bytes read from one side, on their way to the other after the link's
// delay. The reader waits while too much is in flight; the writer waits for
// each chunk's time. Both run on the connection's strand.
struct DelayLine {
  explicit DelayLine(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()), room(ex, asio::steady_timer::time_point::max()) {}
  struct Chunk {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
  };
  static constexpr size_t kMaxInFlight = 16 << 20;
  std::deque<Chunk> chunks;
  size_t inFlight = 0;
  bool ended = false;  // the reading side is done
  asio::steady_timer wake;  // cancelled when a chunk comes or the reader ends
  asio::steady_timer room;  // cancelled when the writer took a chunk
};

// What happens to the bytes towards the client, and when.
struct Limits {
  std::optional<uint64_t> at;  // bytes after which the connection is cut
  enum { kNone, kClose, kReset, kStall } how = kNone;
  std::chrono::milliseconds stallFor{0};  // a stall that ends
};

Limits limitsOf(const RelaySettings& s) {
  Limits l;
  auto consider = [&l](const std::optional<uint64_t>& at, decltype(l.how) how) {
    if (at && (!l.at || *at < *l.at)) {
      l.at = at;
      l.how = how;
    }
  };
  consider(s.closeAfter, Limits::kClose);
  consider(s.stallAfter, Limits::kStall);
  consider(s.resetAfter, Limits::kReset);
  if (l.how == Limits::kStall) l.stallFor = s.stallFor;
  return l;
}

asio::awaitable<void> readInto(tcp::socket& from, DelayLine& line, std::chrono::milliseconds delay,
                               const bool& stalled) {
  std::array<char, 16384> buf;
  for (;;) {
    while (line.inFlight >= DelayLine::kMaxInFlight) {
      line.room.expires_at(asio::steady_timer::time_point::max());
      co_await line.room.async_wait(kToken);
    }
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kToken);
    if (ec) break;
    if (stalled) continue;  // read and dropped, so that the peer's leaving is still noticed
    line.chunks.push_back({std::chrono::steady_clock::now() + delay, std::string(buf.data(), n)});
    line.inFlight += n;
    line.wake.cancel();
  }
  line.ended = true;
  line.wake.cancel();
  // The writer drains the line and ends the pair.
  co_await waitForever();
}

// Writes what comes through `line` to `to` once it is due. `limits` apply to
// the bytes towards the client; returns how the connection is to end.
asio::awaitable<decltype(Limits::how)> writeFrom(DelayLine& line, tcp::socket& to, Limits limits, Relay::State* st,
                                                 std::chrono::milliseconds answerDelay, bool& stalled) {
  uint64_t passed = 0;
  bool first = true;
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    while (line.chunks.empty() && !line.ended) {
      line.wake.expires_at(asio::steady_timer::time_point::max());
      co_await line.wake.async_wait(kToken);
    }
    if (line.chunks.empty()) co_return Limits::kNone;
    DelayLine::Chunk chunk = std::move(line.chunks.front());
    line.chunks.pop_front();
    line.inFlight -= chunk.bytes.size();
    line.room.cancel();
    auto due = chunk.due;
    if (first && answerDelay.count() > 0) due = std::max(due, std::chrono::steady_clock::now() + answerDelay);
    first = false;
    if (due > std::chrono::steady_clock::now()) {
      t.expires_at(due);
      co_await t.async_wait(kToken);
    }
    size_t take = chunk.bytes.size();
    if (limits.at) take = static_cast<size_t>(std::min<uint64_t>(take, *limits.at - std::min(*limits.at, passed)));
    if (take > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(chunk.bytes.data(), take), kToken);
      if (wec) co_return Limits::kNone;
      passed += wn;
      if (st) st->toClients += wn;
    }
    if (limits.at && passed >= *limits.at) {
      ++st->interrupted;
      if (limits.how == Limits::kStall && limits.stallFor.count() > 0) {
        // A freeze that ends: the rest of this chunk, and all after it, go on.
        t.expires_after(limits.stallFor);
        co_await t.async_wait(kToken);
        limits = Limits{};
        if (take < chunk.bytes.size()) {
          auto [wec, wn] = co_await asio::async_write(to, asio::buffer(chunk.bytes.data() + take, chunk.bytes.size() - take), kToken);
          if (wec) co_return Limits::kNone;
          passed += wn;
          if (st) st->toClients += wn;
        }
        continue;
      }
      if (limits.how == Limits::kStall) {
        stalled = true;
        co_await waitForever();
      }
      co_return limits.how;
    }
  }
}

// Target to client; returns how the connection is to end.
asio::awaitable<decltype(Limits::how)> pumpDown(tcp::socket& target, tcp::socket& client, RelaySettings s,
                                                Relay::State& st, bool& stalled) {
  DelayLine line(co_await asio::this_coro::executor);
  // The reader never ends the pair: what it read still goes out after the
  // target closed.
  auto how = co_await (readInto(target, line, s.delay, stalled) ||
                       writeFrom(line, client, limitsOf(s), &st, s.answerDelay, stalled));
  co_return how.index() == 1 ? std::get<1>(how) : Limits::kNone;
}

// Client to target. Once the connection has stalled, the client's bytes are
// read and dropped.
asio::awaitable<void> pumpUp(tcp::socket& client, tcp::socket& target, RelaySettings s, bool& stalled) {
  DelayLine line(co_await asio::this_coro::executor);
  bool never = false;
  co_await (readInto(client, line, s.delay, stalled) ||
            writeFrom(line, target, Limits{}, nullptr, std::chrono::milliseconds(0), never));
}

asio::awaitable<void> relayOne(tcp::socket client, std::shared_ptr<Relay::State> st) {
  RelaySettings s;
  {
    std::lock_guard lock(st->mu);
    s = st->settings;
  }
  tcp::socket target(co_await asio::this_coro::executor);
  auto [ec] = co_await target.async_connect(st->target, kToken);
  boost::system::error_code ignored;
  if (!ec) {
    bool stalled = false;
    auto ended = co_await (pumpUp(client, target, s, stalled) || pumpDown(target, client, s, *st, stalled));
    if (ended.index() == 1 && std::get<1>(ended) == Limits::kReset) {
      // Closing with a zero linger time sends a reset instead of a FIN.
      client.set_option(asio::socket_base::linger(true, 0), ignored);
      client.close(ignored);
    }
  }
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
      if (!st->acceptor.is_open()) co_return;
      continue;
    }
    // Open first: whoever sees a connection counted as accepted sees it
    // open until it ends, so waiting for `accepted` and then for idle
    // cannot find it idle before it was ever open.
    ++st->open;
    ++st->accepted;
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
