#include "base/http/pool.h"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <algorithm>
#include <vector>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>

#include "base/context_asio.h"
#include "base/gofmt.h"
#include "base/http/wire.h"
#include "base/hostport.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace tavro::base::http {

namespace {

// Size of the buffer that carries a request body to the origin.
constexpr size_t kUploadChunk = 64 * 1024;
// Interim (1xx) answers skipped before the final one.
constexpr int kMaxInterim = 16;

// The io_context an executor belongs to.
const void* ContextOf(const asio::any_io_executor& ex) { return &asio::query(ex, asio::execution::context); }

// Where a request's cancel goes: the connection it uses and the strand of the
// task that last used it.
struct CancelTarget {
  std::mutex mu;
  Conn* conn = nullptr;
  asio::any_io_executor ex;
};

// Watches a newly made connection afresh, for input only. The event loop
// keeps watching a socket for writability once a wait asked for it (the
// connect did), and then each wait for an answer on a writable socket wakes
// its thread once before the answer comes. The connection stays on its
// thread; one that cannot be watched again is closed.
void WatchForInput(Conn& conn) {
  const asio::any_io_executor ex = conn.Socket().get_executor();
  if (conn.MoveTo(ex)) conn.Close();
}

struct PooledConn {
  PooledConn(ConnPtr c, std::string k)
      : conn(std::move(c)), key(std::move(k)), home(ContextOf(conn->Socket().get_executor())) {}
  ConnPtr conn;
  beast::flat_buffer buf;
  std::string key;
  // The io_context whose reactor watches the socket.
  const void* home;
  // When the connection last went idle.
  std::chrono::steady_clock::time_point idleSince;
  // Made by the first request, for every request on the connection: a
  // connection is kept only when no cancel of an earlier request can come.
  std::shared_ptr<CancelTarget> cancelTarget;
};
using PooledPtr = std::unique_ptr<PooledConn>;

// Whether an idle connection is still usable: the origin has not closed it
// meanwhile. A plain connection with unasked-for bytes is broken. On a TLS
// connection, the waiting records are taken into the TLS layer: handshake
// messages (session tickets, which come in application-data records under
// TLS 1.3, often only after the connection was put here) are fine; anything
// else (a close_notify alert, data) means the origin is done.
// `askSocket` false trusts a socket without asking it: for a connection idle
// only a moment, taken by a request that goes again on a new connection when
// the origin turns out to have closed this one.
bool StillOpen(PooledConn& pc, bool askSocket) {
  // Input already taken in with the last answer (a close_notify that came
  // right behind it, say) counts like input waiting in the socket.
  if (pc.buf.size() > 0 || pc.conn->HasUnreadInput()) return false;
  auto& s = pc.conn->Socket();
  if (!s.is_open()) return false;
  if (!askSocket) return true;
  unsigned char b[1];
  ssize_t n = ::recv(s.native_handle(), b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (!pc.conn->Secure()) return false;
  return !pc.conn->PollInput();
}

// Cancels a connection's I/O when the request's context ends. The cancel is
// posted to the strand of the task that last used the connection (the body
// may be read on another strand than the one that sent the request).
class CtxBinding {
 public:
  CtxBinding() = default;
  CtxBinding(const Context& ctx, PooledConn& pc, const asio::any_io_executor& ex) {
    if (!pc.cancelTarget) pc.cancelTarget = std::make_shared<CancelTarget>();
    sh_ = pc.cancelTarget;
    {
      std::lock_guard lock(sh_->mu);
      sh_->conn = pc.conn.get();
      sh_->ex = ex;
    }
    reg_ = ctx.AfterDone([sh = sh_] {
      asio::any_io_executor target;
      {
        std::lock_guard lock(sh->mu);
        target = sh->ex;
      }
      asio::post(target, [sh] {
        std::lock_guard lock(sh->mu);
        if (sh->conn) sh->conn->Cancel();
      });
    });
  }
  // Moves the cancel to the strand of the calling task.
  void UseExecutor(const asio::any_io_executor& ex) {
    if (!sh_) return;
    std::lock_guard lock(sh_->mu);
    if (sh_->ex != ex) sh_->ex = ex;
  }
  // Ends the binding; false when a cancel may already be on its way (the
  // connection must then not be reused).
  bool Release() {
    if (!sh_) return true;
    bool clean = reg_.Reset();
    {
      std::lock_guard lock(sh_->mu);
      sh_->conn = nullptr;
    }
    sh_.reset();
    return clean;
  }

 private:
  std::shared_ptr<CancelTarget> sh_;
  Registration reg_;
};

asio::awaitable<Result<ConnPtr>> DialTCP(const Context& ctx, std::string address) {
  std::string_view hostPart, portPart;
  if (!SplitHostPort(address, &hostPart, &portPart)) {
    co_return Fail(Errorf("dial tcp %s: missing port in address", address));
  }
  const std::string host(hostPart), port(portPart);
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  tcp::resolver::results_type results;
  {
    CancelOnDone guard(ctx, resolver);
    auto [ec, r] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (ctx.Done()) co_return Fail(ctx.Err());
    if (ec) co_return Fail(Errorf("dial tcp %s: %v", address, FromAsio(ec)));
    results = std::move(r);
  }
  tcp::socket sock(ex);
  CancelOnDone guard(ctx, sock);
  auto [ec, ep] = co_await asio::async_connect(sock, results, asio::as_tuple(asio::use_awaitable));
  if (ctx.Done()) co_return Fail(ctx.Err());
  if (ec) co_return Fail(Errorf("dial tcp %s: %v", address, FromAsio(ec)));
  co_return MakeConn(std::move(sock));
}

bool Idempotent(bhttp::verb m) {
  return m == bhttp::verb::get || m == bhttp::verb::head || m == bhttp::verb::options ||
         m == bhttp::verb::trace || m == bhttp::verb::put || m == bhttp::verb::delete_;
}

bool MayHaveBody(bhttp::verb m) {
  return m == bhttp::verb::post || m == bhttp::verb::put || m == bhttp::verb::patch;
}

struct SendResult {
  Error err;              // the connection failed while sending
  Error bodyErr;          // the request body could not be read (or had the wrong length)
  bool sentAny = false;   // something reached the connection
  bool bodyRead = false;  // bytes were taken from the request body
};

// Sends the head and the body of a request that has one; the head leaves
// together with the first body bytes.
asio::awaitable<SendResult> SendRequest(Conn& c, const std::string& head, Request& req) {
  SendResult out;
  const bool chunked = !req.content_length;
  const size_t chunkSize =
      chunked ? kUploadChunk : static_cast<size_t>(std::clamp<uint64_t>(*req.content_length, 1, kUploadChunk));
  std::unique_ptr<char[]> chunk(new char[chunkSize]);
  const uint64_t declared = req.content_length.value_or(0);
  uint64_t sent = 0;
  char sizeLine[24];
  for (;;) {
    size_t want = chunkSize;
    if (!chunked) {
      if (sent == declared) break;
      want = static_cast<size_t>(std::min<uint64_t>(want, declared - sent));
    }
    auto n = co_await req.body->Read(asio::buffer(chunk.get(), want));
    if (!n) {
      if (!n.error().Is(ErrEOF)) {
        out.bodyErr = n.error();
        co_return out;
      }
      break;
    }
    if (*n == 0) continue;
    out.bodyRead = true;
    std::array<asio::const_buffer, 4> bufs;
    size_t k = 0;
    if (!out.sentAny) bufs[k++] = asio::buffer(head);
    if (chunked) bufs[k++] = asio::buffer(sizeLine, ChunkSizeLine(sizeLine, *n));
    bufs[k++] = asio::buffer(chunk.get(), *n);
    if (chunked) bufs[k++] = asio::buffer("\r\n", 2);
    if (Error err = co_await c.Write(std::span<const asio::const_buffer>(bufs.data(), k))) {
      out.err = err;
      co_return out;
    }
    out.sentAny = true;
    sent += *n;
  }
  req.body->Close();
  if (!chunked && sent < declared) {
    out.bodyErr = Errorf("http: ContentLength=%d with Body length %d", declared, sent);
    co_return out;
  }
  std::array<asio::const_buffer, 2> bufs;
  size_t k = 0;
  if (!out.sentAny) bufs[k++] = asio::buffer(head);
  if (chunked) bufs[k++] = asio::buffer("0\r\n\r\n", 5);
  if (k > 0) {
    out.err = co_await c.Write(std::span<const asio::const_buffer>(bufs.data(), k));
    if (!out.err) out.sentAny = true;
  }
  co_return out;
}

}  // namespace

struct PoolTransport::Pool {
  explicit Pool(PoolOptions o) : opts(std::move(o)) {}
  PoolOptions opts;
  mutable std::mutex mu;
  // Idle connections per key, oldest first. A key's entry stays when its
  // list empties (an empty list holds no memory), so the next request to the
  // same origin allocates nothing here; entries of other origins that emptied
  // go when the map grows.
  // (Looked up by a view, so a request's key need not be a string of its own.)
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>()(k); }
  };
  using IdleMap = std::unordered_map<std::string, std::vector<PooledPtr>, KeyHash, std::equal_to<>>;
  IdleMap idle;
  static constexpr size_t kMaxKeys = 64;
  // A connection idle for less than this is taken without asking its socket
  // whether the origin closed it, by requests that may go again (the check
  // is a system call on every request of a busy page; an origin that closes
  // a connection within a moment of answering on it is rare, and the request
  // then goes again on a new one).
  static constexpr auto kFresh = std::chrono::milliseconds(10);

  // The most recently used idle connection that is still open, preferably
  // one watched by the caller's io_context (`home`), which saves moving it
  // there.
  PooledPtr Take(std::string_view key, const void* home, bool mayRetry) {
    std::vector<PooledPtr> dead;
    PooledPtr found;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto& q = it->second;
      while (!q.empty()) {
        size_t pick = q.size() - 1;
        for (size_t i = q.size(); i-- > 0;) {
          if (q[i]->home == home) {
            pick = i;
            break;
          }
        }
        PooledPtr pc = std::move(q[pick]);
        q.erase(q.begin() + static_cast<std::ptrdiff_t>(pick));
        const bool fresh = mayRetry && std::chrono::steady_clock::now() - pc->idleSince < kFresh;
        if (StillOpen(*pc, !fresh)) {
          found = std::move(pc);
          break;
        }
        dead.push_back(std::move(pc));
      }
    }
    for (auto& pc : dead) pc->conn->Close();
    return found;
  }

  void Put(PooledPtr pc) {
    {
      std::lock_guard lock(mu);
      auto it = idle.find(pc->key);
      if (it == idle.end()) {
        if (idle.size() >= kMaxKeys) std::erase_if(idle, [](const auto& e) { return e.second.empty(); });
        it = idle.emplace(pc->key, std::vector<PooledPtr>()).first;
      }
      auto& q = it->second;
      if (static_cast<int>(q.size()) < opts.maxIdlePerHost) {
        pc->idleSince = std::chrono::steady_clock::now();
        q.push_back(std::move(pc));
        return;
      }
    }
    pc->conn->Close();
  }

  void CloseIdle() {
    IdleMap drop;
    {
      std::lock_guard lock(mu);
      drop.swap(idle);
    }
    for (auto& [key, q] : drop) {
      for (auto& pc : q) pc->conn->Close();
    }
  }
};

class KeptConns {
 public:
  ~KeptConns() {
    std::vector<Entry> entries;
    {
      std::lock_guard lock(mu_);
      entries.swap(entries_);
    }
    for (auto& e : entries) {
      if (auto pool = e.pool.lock()) {
        pool->Put(std::move(e.pc));
      } else {
        e.pc->conn->Close();
      }
    }
  }

  // The most recently kept connection of `pool` for `key` that is still
  // open; null when there is none.
  PooledPtr Take(const PoolTransport::Pool* pool, std::string_view key, bool mayRetry) {
    for (;;) {
      PooledPtr pc;
      {
        std::lock_guard lock(mu_);
        for (size_t i = entries_.size(); i-- > 0;) {
          if (entries_[i].pc->key == key && entries_[i].pool.lock().get() == pool) {
            pc = std::move(entries_[i].pc);
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
          }
        }
      }
      if (!pc) return nullptr;
      const bool fresh =
          mayRetry && std::chrono::steady_clock::now() - pc->idleSince < PoolTransport::Pool::kFresh;
      if (StillOpen(*pc, !fresh)) return pc;
      pc->conn->Close();
    }
  }

  // Keeps `pc`, which has just finished a request; hands it back when the
  // holder is full.
  PooledPtr Keep(const std::shared_ptr<PoolTransport::Pool>& pool, PooledPtr pc) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxKeptConns) return pc;
    pc->idleSince = std::chrono::steady_clock::now();
    entries_.push_back(Entry{pool, std::move(pc)});
    return nullptr;
  }

 private:
  struct Entry {
    std::weak_ptr<PoolTransport::Pool> pool;
    PooledPtr pc;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

namespace {

// The key of the holder in a context.
const char kKeptKey = 0;

KeptConns* KeptIn(const Context& ctx) {
  const auto* kept = ctx.ValueAs<std::shared_ptr<KeptConns>>(&kKeptKey);
  return kept ? kept->get() : nullptr;
}

// Gives a connection that finished a request to the holder of `ctx`, if any
// takes it, else to the pool.
void GiveBack(const std::shared_ptr<PoolTransport::Pool>& pool, const Context& ctx, PooledPtr pc) {
  if (KeptConns* kept = KeptIn(ctx)) {
    pc = kept->Keep(pool, std::move(pc));
    if (!pc) return;
  }
  pool->Put(std::move(pc));
}

}  // namespace

Context WithKeptConns(const Context& parent) {
  return WithValue(parent, &kKeptKey, std::make_shared<KeptConns>());
}

namespace {

// A response body read from a pooled connection; at its end the connection
// goes back to the pool when it may be kept.
class PoolBody final : public Body {
 public:
  PoolBody(std::shared_ptr<PoolTransport::Pool> pool, PooledPtr pc, Framing framing, uint64_t length, bool keep,
           Context ctx, CtxBinding binding)
      : pool_(std::move(pool)),
        pc_(std::move(pc)),
        reader_(*pc_->conn, pc_->buf, framing, length),
        keep_(keep),
        ctx_(std::move(ctx)),
        binding_(std::move(binding)) {}
  ~PoolBody() override { Close(); }

  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (!pc_) co_return Fail(Error(finished_ ? ErrEOF : ErrClosed));
    binding_.UseExecutor(co_await asio::this_coro::executor);
    reading_ = true;
    auto n = co_await reader_.Read(buf);
    reading_ = false;
    if (closing_) {
      // Closed while this read waited: now that nothing uses the connection
      // any more, it goes.
      Finish(false);
      co_return Fail(Error(ErrClosed));
    }
    if (!n) {
      bool end = n.error().Is(ErrEOF);
      Error err = n.error();
      if (!end && ctx_.Done()) err = ctx_.Err();
      Finish(end);
      co_return Fail(err);
    }
    // Handing the connection back before the caller asks again lets the
    // next request use it at once.
    if (reader_.Done()) Finish(true);
    co_return n;
  }

  std::optional<Arrival> Arriving() override { return pc_ ? pc_->conn->Arriving() : std::nullopt; }

  std::optional<Result<size_t>> TryRead(asio::mutable_buffer buf) override {
    if (!pc_) return Fail(Error(finished_ ? ErrEOF : ErrClosed));
    if (reading_) return std::nullopt;
    auto n = reader_.TryRead(buf);
    if (!n) return std::nullopt;
    // The end of a sized body, or its last bytes: the connection goes back.
    if (!*n || reader_.Done()) Finish(true);
    return n;
  }

  // May come while a read waits (a watcher giving up on a stalled body):
  // that read still uses the connection and its buffers, so the socket is
  // closed to make it fail, and the read itself lets the connection go.
  // Called on the executor of the task that reads.
  void Close() override {
    if (!pc_) return;
    if (reading_) {
      closing_ = true;
      pc_->conn->Close();
      return;
    }
    Finish(false);
  }

 private:
  void Finish(bool complete) {
    finished_ = complete;
    bool clean = binding_.Release();
    PooledPtr pc = std::move(pc_);
    if (complete && keep_ && clean && !ctx_.Done() && reader_.framing() != Framing::kUntilClose) {
      GiveBack(pool_, ctx_, std::move(pc));
    } else {
      pc->conn->Close();
    }
  }

  std::shared_ptr<PoolTransport::Pool> pool_;
  PooledPtr pc_;
  BodyReader reader_;
  bool keep_;
  Context ctx_;
  CtxBinding binding_;
  bool finished_ = false;
  bool reading_ = false;
  bool closing_ = false;
};

}  // namespace

PoolTransport::PoolTransport(PoolOptions opts) : pool_(std::make_shared<Pool>(std::move(opts))) {}

PoolTransport::~PoolTransport() { pool_->CloseIdle(); }

void PoolTransport::CloseIdleConnections() { pool_->CloseIdle(); }

namespace {

// Appends "host:port" to `out`, the port `defaultPort` when `host` names
// none, an IPv6 address in brackets.
void AppendHostPort(std::string& out, std::string_view host, std::string_view defaultPort) {
  if (!host.empty() && host.front() == '[') {
    out.append(host);
    if (host.find("]:") == std::string_view::npos) out.append(":").append(defaultPort);
    return;
  }
  auto colons = std::count(host.begin(), host.end(), ':');
  if (colons == 1) {
    out.append(host);
    return;
  }
  if (colons > 1) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(defaultPort);
}

// Appends the key of an origin's connections: its scheme, then the
// "host:port" to dial.
void AppendPoolKey(std::string& out, bool tls, std::string_view host) {
  out.append(tls ? "https://" : "http://");
  AppendHostPort(out, host, tls ? "443" : "80");
}

// The same key, built in one string.
std::string PoolKey(bool tls, std::string_view host) {
  std::string key;
  key.reserve(host.size() + 16);
  AppendPoolKey(key, tls, host);
  return key;
}

}  // namespace

void PoolTransport::AddIdle(std::string_view scheme, std::string_view host, ConnPtr conn) {
  const bool tls = beast::iequals(scheme, std::string_view("https"));
  if (pool_->opts.disableKeepAlives || host.empty() ||
      !(tls || beast::iequals(scheme, std::string_view("http")))) {
    conn->Close();
    return;
  }
  WatchForInput(*conn);
  auto pc = std::make_unique<PooledConn>(std::move(conn), PoolKey(tls, host));
  boost::system::error_code ec;
  pc->conn->Socket().set_option(tcp::no_delay(true), ec);
  pool_->Put(std::move(pc));
}

size_t PoolTransport::IdleCount(const std::string& key) const {
  std::lock_guard lock(pool_->mu);
  size_t n = 0;
  for (const auto& [k, q] : pool_->idle) {
    if (key.empty() || k == key) n += q.size();
  }
  return n;
}

std::string JoinHostPort(std::string_view host, std::string_view defaultPort) {
  std::string out;
  AppendHostPort(out, host, defaultPort);
  return out;
}

namespace {

// Where a request goes: its scheme and host (a view into the request).
// Its connections are pooled under its key, the scheme and the "host:port"
// to dial.
struct Target {
  bool tls = false;
  std::string_view host;

  std::string Key() const { return PoolKey(tls, host); }
  // The key, in a buffer of this thread's that the next call reuses: for a
  // look-up, which then allocates nothing.
  std::string_view LookupKey() const {
    thread_local std::string scratch;
    scratch.clear();
    AppendPoolKey(scratch, tls, host);
    return scratch;
  }
};

// The "host:port" part of a key.
std::string_view AddrOf(std::string_view key) { return key.substr(key.find("://") + 3); }

Result<Target> TargetOf(const Request& req) {
  const std::string_view scheme = req.scheme.empty() ? std::string_view("https") : std::string_view(req.scheme);
  const bool tls = beast::iequals(scheme, std::string_view("https"));
  if (!tls && !beast::iequals(scheme, std::string_view("http"))) {
    return Fail(Errorf("http: unsupported protocol scheme %q", std::string(scheme)));
  }
  if (req.host.empty()) return Fail(Error::New("http: no Host in request URL"));
  return Target{tls, req.host};
}

// Sets the request's version, Host and framing headers (an empty body is
// dropped) and returns its head as it goes on the wire.
std::string FrameRequest(Request& req, const PoolOptions& opts) {
  auto& h = req.header;
  h.version(11);
  // One walk: the framing fields go, and whether Host is there shows.
  bool hasHost = false;
  for (auto it = h.begin(); it != h.end();) {
    const bhttp::field name = it->name();
    if (name == bhttp::field::transfer_encoding || name == bhttp::field::content_length) {
      it = h.erase(it);
      continue;
    }
    hasHost = hasHost || name == bhttp::field::host;
    ++it;
  }
  if (!hasHost) h.insert(bhttp::field::host, req.host);
  if (req.body && req.content_length == 0) {
    req.body->Close();
    req.body.reset();
  }
  // Neither framing field is left to replace.
  if (!req.body) {
    if (MayHaveBody(h.method())) h.insert(bhttp::field::content_length, "0");
  } else if (req.content_length) {
    h.insert(bhttp::field::content_length, std::to_string(*req.content_length));
  } else {
    h.insert(bhttp::field::transfer_encoding, "chunked");
  }
  if (opts.disableKeepAlives) h.set(bhttp::field::connection, "close");
  std::string head;
  AppendRequestHead(head, h);
  return head;
}

struct Taken {
  PooledPtr pc;
  bool reused = false;
};

// A new connection to `to` through the pool's dial hook.
asio::awaitable<Result<PooledPtr>> DialNew(PoolTransport::Pool* pool, const Context& ctx, const Target& to) {
  const ConnDialFunc& dial = to.tls ? pool->opts.dialTLS : pool->opts.dial;
  std::string key = to.Key();
  Result<ConnPtr> c = Fail(Error());
  if (dial) {
    c = co_await dial(ctx, "tcp", std::string(AddrOf(key)));
  } else if (to.tls) {
    co_return Fail(Error::New("http: no TLS dialer for https"));
  } else {
    c = co_await DialTCP(ctx, std::string(AddrOf(key)));
  }
  if (!c) co_return Fail(ctx.Done() ? ctx.Err() : c.error());
  // (A connection for one request only waits for one answer.)
  if (!pool->opts.disableKeepAlives) WatchForInput(**c);
  auto pc = std::make_unique<PooledConn>(std::move(*c), std::move(key));
  boost::system::error_code ec;
  pc->conn->Socket().set_option(tcp::no_delay(true), ec);
  co_return pc;
}

// The connection the request brought (opened ahead for it, and not closed by
// the origin since), else an idle one to `to` when `takeIdle` (the client
// connection's own first, then the pool's), moved to this thread; else
// none, and a new one is to be dialled.
Taken TakeReady(PoolTransport::Pool* pool, const Context& ctx, const Target& to, ConnPtr brought, bool takeIdle,
                bool mayRetry, const asio::any_io_executor& ex) {
  const void* home = ContextOf(ex);
  PooledPtr pc;
  bool reused = false;
  if (brought) {
    pc = std::make_unique<PooledConn>(std::move(brought), to.Key());
    if (!StillOpen(*pc, true)) {
      pc->conn->Close();
      pc = nullptr;
    }
  } else if (takeIdle) {
    const std::string_view key = to.LookupKey();
    if (KeptConns* kept = KeptIn(ctx)) pc = kept->Take(pool, key, mayRetry);
    if (!pc) pc = pool->Take(key, home, mayRetry);
    reused = pc != nullptr;
  }
  if (pc && pc->home != home) {
    // A connection left by another thread moves here, so its I/O completes
    // on this thread instead of passing between the two for every read.
    if (pc->conn->MoveTo(ex)) {
      pc->conn->Close();
      pc = nullptr;
      reused = false;
    } else {
      pc->home = home;
    }
  }
  return Taken{std::move(pc), reused};
}

// Whether `rh` is an interim (1xx informational) answer, which a final one
// follows (a 101 is final).
bool Interim(const Result<ResponseHead>& rh) {
  if (!rh) return false;
  const unsigned status = rh->header.result_int();
  return status / 100 == 1 && status != 101;
}

// The response for its caller: a 101 takes the connection along, one without
// a body gives it back at once (or closes it), any other carries it in its
// body until that ends. `mayKeep` says whether the request allows keeping it.
Response HandOver(const std::shared_ptr<PoolTransport::Pool>& pool, const Context& ctx, PooledPtr pc,
                  ResponseHead&& rh, CtxBinding& binding, bool mayKeep) {
  Response res;
  res.header = std::move(rh.header);
  res.content_length = rh.content_length;
  if (res.header.result_int() == 101) {
    binding.Release();
    if (pc->buf.size() > 0) {
      pc->conn->Unread(std::string_view(static_cast<const char*>(pc->buf.data().data()), pc->buf.size()));
    }
    res.conn = std::move(pc->conn);
    res.body = EmptyBody();
    return res;
  }
  const bool keep = mayKeep && KeepAlive(res.header, res.header.version());
  if (rh.framing == Framing::kNone) {
    bool clean = binding.Release();
    if (keep && clean && !ctx.Done()) {
      GiveBack(pool, ctx, std::move(pc));
    } else {
      pc->conn->Close();
    }
    res.body = EmptyBody();
    return res;
  }
  res.body = std::make_unique<PoolBody>(pool, std::move(pc), rh.framing, rh.length, keep, ctx, std::move(binding));
  return res;
}

}  // namespace

asio::awaitable<Result<Response>> PoolTransport::RoundTrip(const Context& ctx, Request req) {
  if (ctx.Done()) co_return Fail(ctx.Err());
  const PoolOptions& opts = pool_->opts;
  Result<Target> to = TargetOf(req);
  if (!to) co_return Fail(to.error());
  std::string framed = FrameRequest(req, opts);
  std::string* sentHead = std::exchange(req.sentHead, nullptr);
  if (sentHead) *sentHead = std::move(framed);
  const std::string& head = sentHead ? *sentHead : framed;
  const bhttp::verb method = req.header.method();
  const bool isHead = method == bhttp::verb::head;
  const bool wantKeep = !opts.disableKeepAlives && KeepAlive(req.header, req.header.version());
  const bool mayRetry = !req.body && Idempotent(method);
  const asio::const_buffer headBuf = asio::buffer(head);

  auto ex = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    Taken taken = TakeReady(pool_.get(), ctx, *to, std::move(req.conn), attempt == 0, mayRetry, ex);
    if (!taken.pc) {
      Result<PooledPtr> dialled = co_await DialNew(pool_.get(), ctx, *to);
      if (!dialled) co_return Fail(dialled.error());
      taken.pc = std::move(*dialled);
    }
    PooledPtr pc = std::move(taken.pc);
    const bool reused = taken.reused;
    CtxBinding binding(ctx, *pc, ex);
    // The caller may look at the connection while the head is awaited.
    struct Shown {
      ExchangeWatch* watch;
      ~Shown() {
        if (watch) watch->conn = nullptr;
      }
    } shown{req.watch};
    if (req.watch) req.watch->conn = pc->conn.get();

    SendResult sent;
    if (req.body) {
      sent = co_await SendRequest(*pc->conn, head, req);
    } else {
      sent.err = co_await pc->conn->Write(std::span<const asio::const_buffer>(&headBuf, 1));
      sent.sentAny = !sent.err;
    }
    if (sent.bodyErr) {
      binding.Release();
      pc->conn->Close();
      co_return Fail(ctx.Done() ? ctx.Err() : sent.bodyErr);
    }
    // A kept connection the origin closed meanwhile fails before anything
    // of the request went out; the request goes again on a new one.
    if (sent.err && !sent.sentAny && !sent.bodyRead && reused && !ctx.Done()) {
      binding.Release();
      pc->conn->Close();
      continue;
    }

    // The final answer, past the interim ones before it.
    Result<ResponseHead> rh = co_await ReadResponseHead(*pc->conn, pc->buf, opts.maxResponseHeaderBytes, isHead);
    for (int interim = 0; Interim(rh); ++interim) {
      if (interim == kMaxInterim) {
        rh = Fail(Error::New("http: too many 1xx informational responses"));
        break;
      }
      rh = co_await ReadResponseHead(*pc->conn, pc->buf, opts.maxResponseHeaderBytes, isHead);
    }
    if (!rh) {
      bool clean = binding.Release();
      if (ctx.Done() && req.watch && req.watch->keepOnCancel) {
        req.watch->conn = nullptr;
        req.watch->kept = std::move(pc->conn);
        co_return Fail(ctx.Err());
      }
      pc->conn->Close();
      if (ctx.Done() || !clean) co_return Fail(ctx.Err() ? ctx.Err() : Error(ErrCanceled));
      // The origin closed a reused connection without answering a byte: it
      // had dropped it while idle. An idempotent request without a body can
      // go again on a new one.
      if (reused && !req.body && Idempotent(method) && pc->buf.size() == 0 && !rh.error().Is(ErrUnexpectedEOF) &&
          !rh.error().Is(ErrMalformed) && !rh.error().Is(ErrHeaderTooLarge)) {
        continue;
      }
      if (sent.err) co_return Fail(sent.err);
      co_return Fail(rh.error());
    }
    co_return HandOver(pool_, ctx, std::move(pc), std::move(*rh), binding, wantKeep && !sent.err);
  }
}

asio::awaitable<Result<ConnPtr>> PoolTransport::Open(const Context& ctx, const Request& req) {
  if (ctx.Done()) co_return Fail(ctx.Err());
  Result<Target> to = TargetOf(req);
  if (!to) co_return Fail(to.error());
  auto pc = co_await DialNew(pool_.get(), ctx, *to);
  if (!pc) co_return Fail(pc.error());
  co_return std::move((*pc)->conn);
}

}  // namespace tavro::base::http
