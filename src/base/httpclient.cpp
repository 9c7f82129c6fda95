/*
 * Sends HTTP/1.1 requests over plain or TLS sockets and parks healthy connections for later calls.
 * Do parses the URL into a Target and runs Pool::Exchange, which takes an idle connection or dials
 * one, writes the request, reads a size-capped answer and then parks or closes the connection.
 * Preconnect uses the same Dial and Put without sending anything. Clients share one Pool with
 * their running calls through a shared_ptr, and its mutex guards the idle lists. Idle sockets are
 * tied to the io_context they were made on, so IdleService makes the pool drop them when that
 * context shuts down.
 */
#include "base/httpclient.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "base/context_asio.h"
#include "base/gofmt.h"
#include "base/platform.h"
#include "base/ascii.h"
#include "base/tlsgroups.h"

namespace asio = boost::asio;

namespace tavro::base {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Completions arrive as a tuple starting with the error_code instead of throwing, which is why the
// awaits below unpack `[ec, ...]` and must check ec themselves.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// A response header larger than this is refused.
constexpr uint32_t kHeaderLimit = 64 * 1024;
// Idle connections older than this are not reused: servers close theirs
// after a while and a stale one would only cost a failed attempt.
constexpr auto kIdleTimeout = std::chrono::seconds(90);
// The body is read in steps of at most this many bytes, so memory follows
// what actually arrives rather than what a header announces.
constexpr size_t kReadStep = 64 * 1024;

// Where a request goes, parsed from its URL.
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  // As written in the URL, with IPv6 brackets kept, and with ":port" only when the port differs
  // from the scheme's default.
  std::string hostHeader;
  std::string path;  // origin form: path and query
  std::string key;   // scheme://host:port, the pool key
};

// System messages tend to start with a capital, but here they follow a prefix such as "tls: " in
// the middle of a sentence.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The error text of an I/O failure.
Error ioError(const error_code& ec) {
  // All three mean the peer closed the connection; stream_truncated is a TLS peer that dropped the
  // socket without a closing alert. A close in the middle of a message is kept apart below as
  // ErrUnexpectedEOF.
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == ssl::error::stream_truncated) {
    return Error(ErrEOF);
  }
  if (ec == bhttp::error::partial_message) return Error(ErrUnexpectedEOF);
  return Error::New(lowerFirst(ec.message()));
}

Result<Target> parseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Fail(Error::New(lowerFirst(u.error().message())));
  std::string scheme = LowerASCII(u->scheme());
  Target t;
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return Fail(Errorf("unsupported protocol scheme %q", std::string(u->scheme())));
  }
  if (!u->has_authority() || u->encoded_host().empty()) return Fail(Error::New("no host in request URL"));
  if (u->has_userinfo()) return Fail(Error::New("credentials in the request URL are not supported"));
  std::string host(u->encoded_host_address());
  t.host = host;
  if (u->host_type() == boost::urls::host_type::ipv6) {
    t.host = std::string(u->host_ipv6_address().to_string());
  } else if (u->host_type() == boost::urls::host_type::name) {
    t.host = std::string(u->host_name());
  }
  std::string defaultPort = t.tls ? "443" : "80";
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : defaultPort;
  t.hostHeader = std::string(u->encoded_host());
  if (t.port != defaultPort) t.hostHeader += ":" + t.port;
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  t.key = scheme + "://" + t.host + ":" + t.port;
  return t;
}

// Go's method spelling in error texts: "Post", "Get".
std::string methodWord(std::string_view m) {
  std::string out = LowerASCII(m);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Verifies the certificate chain and allows TLS 1.2 and newer. The host name is not part of these
// shared settings: Dial sets it on each connection. The asio calls here can throw system_error,
// which Dial turns into an Error.
std::shared_ptr<ssl::context> systemTLS() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(ssl::verify_peer);
  OfferFastKeyExchange(ctx->native_handle());
  return ctx;
}

// One open connection: plain or TLS, with the bytes read past the last
// response.
struct Conn {
  // Dial fills exactly one of `plain` and `tls`, and Exchange picks the stream by testing `tls`.
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  // Must stay with its connection: bytes already taken off the socket are found only here.
  beast::flat_buffer buf;
  Clock::time_point idleSince;

  // Closes the TCP socket straight away, without a TLS closing exchange, so it never waits for the
  // peer. Errors are dropped because the connection is given up either way.
  void Close() {
    error_code ec;
    if (tls) tls->lowest_layer().close(ec);
    if (plain) plain->close(ec);
  }
};
using ConnPtr = std::unique_ptr<Conn>;

// What IdleService calls when an io_context shuts down.
struct IdleOwner {
  virtual ~IdleOwner() = default;
  virtual void DropContext(asio::execution_context* ctx) = 0;
};

}  // namespace

// Idle connections per (execution context, scheme://host:port). Connections
// belong to the io_context that created them, so they are only handed to
// calls running on the same one, and they are dropped when that io_context
// shuts down (through IdleService), before the socket services go away.
struct HttpClient::Pool : IdleOwner, std::enable_shared_from_this<HttpClient::Pool> {
  explicit Pool(HttpClientOptions o) : opts(std::move(o)) {}
  ~Pool() { CloseAll(); }

  // The TLS settings, made on first use: loading the system's trust store
  // takes tens of milliseconds, and plain-http providers never need it.
  ssl::context& TLS() {
    // Calls racing for the first use wait for one initialization. If systemTLS throws, the flag
    // stays unset and the next call tries again.
    std::call_once(tlsOnce, [this] {
      if (!opts.tls) opts.tls = systemTLS();
    });
    return *opts.tls;
  }

  HttpClientOptions opts;
  std::once_flag tlsOnce;
  // Guards `idle` and `watched`. Connections are moved out under it and closed or destroyed after
  // it is released.
  std::mutex mu;
  // Each list is filled at the back, so the front is the longest idle: Take uses the back, Put
  // evicts from the front.
  std::map<std::pair<asio::execution_context*, std::string>, std::deque<ConnPtr>> idle;
  // Contexts whose IdleService already knows this pool, so that each is registered with only once.
  std::set<asio::execution_context*> watched;

  ConnPtr Take(asio::execution_context* ctx, const std::string& key);
  void Put(asio::execution_context* ctx, const std::string& key, ConnPtr c);
  size_t IdleCount(asio::execution_context* ctx, const std::string& key);
  void DropContext(asio::execution_context* ctx) override;
  void CloseAll();

  asio::awaitable<Result<ConnPtr>> Dial(const Context& ctx, const Target& t);
  asio::awaitable<Result<HttpResponse>> Exchange(const Context& ctx, Target t, const HttpRequest& req);
};

namespace {

// Drops a pool's idle connections of one io_context when it shuts down.
class IdleService : public asio::detail::execution_context_service_base<IdleService> {
 public:
  explicit IdleService(asio::execution_context& ctx) : execution_context_service_base(ctx) {}
  // Holds the pool weakly: a long-lived io_context does not keep the pool of a destroyed client
  // alive.
  void Watch(std::weak_ptr<IdleOwner> p) {
    std::lock_guard lock(mu_);
    pools_.push_back(std::move(p));
  }
  // Takes the list out first so that DropContext, which locks the pool's mutex, runs without mu_
  // held. Pools that are already gone fail to lock and are skipped.
  void shutdown() override {
    std::vector<std::weak_ptr<IdleOwner>> pools;
    {
      std::lock_guard lock(mu_);
      pools.swap(pools_);
    }
    for (auto& w : pools) {
      if (auto p = w.lock()) p->DropContext(&context());
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<IdleOwner>> pools_;
};

template <typename Stream>
asio::awaitable<Error> writeRequest(Stream& s, bhttp::request<bhttp::string_body>& msg) {
  auto [ec, n] = co_await bhttp::async_write(s, msg, kTok);
  if (ec) co_return ioError(ec);
  co_return Error();
}

// Reads one response. `gotNothing` tells whether the failure happened before
// the first byte of it (a stale keep-alive connection).
template <typename Stream>
asio::awaitable<Result<HttpResponse>> readResponse(Stream& s, beast::flat_buffer& buf, bool head, size_t maxBody,
                                                   bool& gotNothing, bool& reusable) {
  bhttp::response_parser<bhttp::buffer_body> p;
  p.header_limit(kHeaderLimit);
  p.body_limit(boost::none);  // bounded below by maxBody
  // An answer to HEAD may announce a Content-Length but carries no body; without this the parser
  // would wait for bytes that never come.
  if (head) p.skip(true);
  auto [ec, n] = co_await bhttp::async_read_header(s, buf, p, kTok);
  if (ec) {
    // Set only when the header read fails. A failure later, in the body, leaves it false, so
    // Exchange does not retry after part of an answer has arrived.
    gotNothing = !p.got_some();
    co_return Fail(ioError(ec));
  }
  HttpResponse out;
  out.status = p.get().result_int();
  for (const auto& f : p.get()) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});

  // Read one byte past the cap to learn whether the body goes on beyond it.
  while (!p.is_done() && out.body.size() <= maxBody) {
    size_t old = out.body.size();
    // With maxBody 100 the first step asks for 101 bytes. A 100-byte body ends with one byte of
    // room left and is complete; a 150-byte body fills all 101, which ends the loop and marks it
    // truncated.
    size_t want = std::min(kReadStep, maxBody + 1 - old);
    out.body.resize(old + want);
    p.get().body().data = out.body.data() + old;
    p.get().body().size = want;
    p.get().body().more = true;
    auto [rec, rn] = co_await bhttp::async_read(s, buf, p, kTok);
    // The parser lowers body().size to the room left over, so this trims the string to what was
    // really received, also when the read failed.
    out.body.resize(old + want - p.get().body().size);
    // Only says that the step's buffer is full; the next round supplies more room or the cap ends
    // the loop.
    if (rec == bhttp::error::need_buffer) continue;
    if (rec) co_return Fail(ioError(rec));
  }
  if (out.body.size() > maxBody) {
    out.body.resize(maxBody);
    out.truncated = true;
  }
  // A connection with unread body bytes must not be reused: the next call would read them as the
  // start of its own answer.
  reusable = p.is_done() && p.get().keep_alive() && !out.truncated;
  co_return out;
}

}  // namespace

// Hands out the most recently parked connection, the one least likely to have been closed by the
// server, and returns null when none is fresh enough. Expired ones met on the way are removed and
// closed after the lock is released.
ConnPtr HttpClient::Pool::Take(asio::execution_context* ctx, const std::string& key) {
  std::vector<ConnPtr> stale;
  ConnPtr found;
  {
    std::lock_guard lock(mu);
    auto it = idle.find({ctx, key});
    if (it == idle.end()) return nullptr;
    auto now = Clock::now();
    while (!it->second.empty()) {
      ConnPtr c = std::move(it->second.back());
      it->second.pop_back();
      // The limit is exclusive: 89 seconds idle is reused, exactly 90 is closed.
      if (now - c->idleSince < kIdleTimeout) {
        found = std::move(c);
        break;
      }
      stale.push_back(std::move(c));
    }
    if (it->second.empty()) idle.erase(it);
  }
  for (auto& c : stale) c->Close();
  return found;
}

// Takes ownership of a non-null connection whose socket must belong to `ctx`. Each call adds one
// connection, so evicting at most one keeps the limit: with a limit of 2, the third one parked
// closes the first. With a limit of 0 the connection just added is itself closed.
void HttpClient::Pool::Put(asio::execution_context* ctx, const std::string& key, ConnPtr c) {
  c->idleSince = Clock::now();
  ConnPtr surplus;
  bool watch = false;
  {
    std::lock_guard lock(mu);
    auto& list = idle[{ctx, key}];
    list.push_back(std::move(c));
    if (list.size() > opts.maxIdlePerHost) {
      surplus = std::move(list.front());
      list.pop_front();
    }
    // True only for the first connection parked from this context. The registration waits until
    // the lock is released, so the pool's mutex and the service's are never held together.
    watch = watched.insert(ctx).second;
  }
  if (surplus) surplus->Close();
  // shared_from_this needs the pool to be owned by a shared_ptr, which the HttpClient constructor
  // provides.
  if (watch) asio::use_service<IdleService>(*ctx).Watch(std::weak_ptr<IdleOwner>(shared_from_this()));
}

size_t HttpClient::Pool::IdleCount(asio::execution_context* ctx, const std::string& key) {
  std::lock_guard lock(mu);
  auto it = idle.find({ctx, key});
  return it == idle.end() ? 0 : it->second.size();
}

void HttpClient::Pool::DropContext(asio::execution_context* ctx) {
  std::vector<ConnPtr> drop;
  {
    std::lock_guard lock(mu);
    // Forgets the context too, so that a later one created at the same address is registered anew.
    watched.erase(ctx);
    for (auto it = idle.begin(); it != idle.end();) {
      if (it->first.first == ctx) {
        for (auto& c : it->second) drop.push_back(std::move(c));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroying the connections closes their sockets. This has to happen here, while the context's
  // socket services still exist.
  drop.clear();
}

// Empties the lists but keeps `watched`, since the services still hold their reference to the
// pool. The pool stays usable: calls still running may park connections afterwards, and those are
// closed by a later CloseAll, at the latest from the destructor.
void HttpClient::Pool::CloseAll() {
  decltype(idle) all;
  {
    std::lock_guard lock(mu);
    all.swap(idle);
  }
  for (auto& [key, list] : all) {
    for (auto& c : list) c->Close();
  }
}

// Opens the socket through opts.dial if set, otherwise by trying the host's addresses in turn, and
// then does the TLS handshake for https. The connection is returned ready for a request and is not
// in the pool yet; the caller parks or closes it.
asio::awaitable<Result<ConnPtr>> HttpClient::Pool::Dial(const Context& ctx, const Target& t) {
  auto ex = co_await asio::this_coro::executor;
  // A colon in the host can only mean IPv6, which needs brackets to set it apart from the port:
  // "[::1]:443" but "example.com:443".
  std::string addr = t.host.find(':') != std::string::npos ? "[" + t.host + "]:" + t.port : t.host + ":" + t.port;
  std::optional<tcp::socket> sock;
  if (opts.dial) {
    auto s = co_await opts.dial(ctx, "tcp", addr);
    if (!s) co_return Fail(s.error());
    sock.emplace(std::move(*s));
  } else {
    std::vector<tcp::endpoint> endpoints;
    // An address needs no resolver (whose first use starts a thread).
    error_code notIP;
    asio::ip::address ip = asio::ip::make_address(t.host, notIP);
    unsigned port = 0;
    auto [end, perr] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
    // The direct way needs an address and a port that is a number through its last character and
    // fits 16 bits; anything else goes to the resolver.
    if (!notIP && perr == std::errc() && end == t.port.data() + t.port.size() && port <= 65535) {
      endpoints.emplace_back(ip, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(ex);
      CancelOnDone guard(ctx, resolver);
      auto [ec, r] = co_await resolver.async_resolve(t.host, t.port, tcp::resolver::numeric_service, kTok);
      if (ec) co_return Fail(Errorf("dial tcp %s: %s", addr, lowerFirst(ec.message())));
      for (const auto& entry : r) endpoints.push_back(entry.endpoint());
    }
    // Reported as it is when the resolver returns no endpoints; otherwise the error of the last
    // address tried replaces it.
    error_code last = asio::error::host_not_found;
    for (const auto& ep : endpoints) {
      // A new socket per address, because the list may mix IPv4 and IPv6 and a failed socket is
      // not used again.
      tcp::socket s(ex);
      error_code openErr;
      s.open(ep.protocol(), openErr);
      if (openErr) {
        last = openErr;
        continue;
      }
      SetCloseOnExec(s.native_handle());
      auto [ec] = co_await s.async_connect(ep, kTok);
      if (!ec) {
        sock.emplace(std::move(s));
        break;
      }
      last = ec;
      // Once the context has ended, trying further addresses is pointless.
      if (ctx.Done()) break;
    }
    if (!sock) co_return Fail(Errorf("dial tcp %s: %s", addr, lowerFirst(last.message())));
  }
  error_code ec;
  // Sends small requests without waiting to fill a packet. A failure costs only latency, so it is
  // ignored.
  sock->set_option(tcp::no_delay(true), ec);

  auto conn = std::make_unique<Conn>();
  if (!t.tls) {
    conn->plain.emplace(std::move(*sock));
    co_return conn;
  }
  try {
    // The first https call may load the trust store here, and both that and creating the stream
    // can throw; callers expect an Error instead.
    conn->tls.emplace(std::move(*sock), TLS());
  } catch (const boost::system::system_error& e) {
    co_return Fail(Errorf("tls: %s", lowerFirst(e.code().message())));
  }
  SSL* ssl = conn->tls->native_handle();
  // The expected identity must be set before the handshake, which checks it. An address is matched
  // against the certificate's IP entries and is not sent as a server name, which TLS allows for
  // DNS names only.
  if (isIPLiteral(t.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
  } else {
    // Server name for virtual hosting, and the name the certificate must carry.
    SSL_set_tlsext_host_name(ssl, t.host.c_str());
    SSL_set1_host(ssl, t.host.c_str());
  }
  auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, kTok);
  if (hec) {
    std::string why = lowerFirst(hec.message());
    // The handshake error says only that verification failed; the verify result gives the reason,
    // such as an expired certificate.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) why = X509_verify_cert_error_string(verify);
    co_return Fail(Errorf("tls: %s", why));
  }
  co_return conn;
}

// Holds `ctx` and `req` by reference, so both must outlive the coroutine; Do keeps them alive by
// awaiting it.
asio::awaitable<Result<HttpResponse>> HttpClient::Pool::Exchange(const Context& ctx, Target t,
                                                                 const HttpRequest& req) {
  auto ex = co_await asio::this_coro::executor;
  // Asks the executor for its underlying context, so calls on different strands of one io_context
  // share idle connections.
  asio::execution_context* ectx = &asio::query(ex, asio::execution::context);

  bhttp::request<bhttp::string_body> msg;
  msg.version(11);
  bhttp::verb verb = bhttp::string_to_verb(req.method);
  if (verb == bhttp::verb::unknown) {
    msg.method_string(req.method);
  } else {
    msg.method(verb);
  }
  msg.target(t.path);
  msg.set(bhttp::field::host, t.hostHeader);
  // insert adds instead of replacing, so headers given several times under one name are all sent.
  for (const auto& h : req.headers) msg.insert(h.name, h.value);
  msg.body() = req.body;
  // Derives Content-Length from the body, so it must come after the body is set.
  msg.prepare_payload();
  bool head = verb == bhttp::verb::head;

  // A kept-alive connection may have been closed by the server meanwhile; a
  // failure before any byte of the answer on such a connection is retried
  // once on a fresh one.
  for (int attempt = 0;; ++attempt) {
    // Only the first attempt looks in the pool. The second always dials, so `reused` is false then
    // and the loop ends after two attempts at most.
    ConnPtr conn = attempt == 0 ? Take(ectx, t.key) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = co_await Dial(ctx, t);
      if (!dialed) co_return Fail(dialed.error());
      conn = std::move(*dialed);
    }
    bool gotNothing = false;
    bool reusable = false;
    Result<HttpResponse> res = Fail(Error());
    if (conn->tls) {
      Error werr = co_await writeRequest(*conn->tls, msg);
      if (werr) {
        res = Fail(werr);
        // No answer has been read when the write fails, so on a reused connection this counts as a
        // stale one and is retried.
        gotNothing = true;
      } else {
        res = co_await readResponse(*conn->tls, conn->buf, head, req.maxBody, gotNothing, reusable);
      }
    } else {
      Error werr = co_await writeRequest(*conn->plain, msg);
      if (werr) {
        res = Fail(werr);
        gotNothing = true;
      } else {
        res = co_await readResponse(*conn->plain, conn->buf, head, req.maxBody, gotNothing, reusable);
      }
    }
    if (res) {
      if (reusable) {
        Put(ectx, t.key, std::move(conn));
      } else {
        conn->Close();
      }
      co_return res;
    }
    conn->Close();
    if (!(reused && gotNothing) || ctx.Done()) co_return res;
  }
}

HttpClient::HttpClient(HttpClientOptions opts) : pool_(std::make_shared<Pool>(std::move(opts))) {}

// Running calls hold the pool as well, so it may outlive the client; closing here drops the idle
// connections without waiting for them.
HttpClient::~HttpClient() { pool_->CloseAll(); }

void HttpClient::CloseIdleConnections() { pool_->CloseAll(); }

// Checks the URL and the context before any I/O, and wraps each failure with %w so the cause can
// still be recognized under the `Post "<url>": ` prefix. `req` lives in this coroutine's frame,
// where Exchange refers to it until the await is over.
asio::awaitable<Result<HttpResponse>> HttpClient::Do(const Context& ctx, HttpRequest req) {
  // The pool stays alive for this call even if the client goes away meanwhile.
  std::shared_ptr<Pool> pool = pool_;
  std::string what = Sprintf("%s %q", methodWord(req.method), req.url);
  auto target = parseTarget(req.url);
  if (!target) co_return Fail(Errorf("%s: %w", what, target.error()));
  if (ctx.Done()) co_return Fail(Errorf("%s: %w", what, ctx.Err()));
  auto res = co_await RunUnder(ctx, pool->Exchange(ctx, std::move(*target), req));
  if (!res) co_return Fail(Errorf("%s: %w", what, res.error()));
  co_return res;
}

// Adds at most one connection per call, so several calls are needed to reach a higher `upTo`. With
// `upTo` 5 and maxIdlePerHost 2 it returns without dialing once 2 are idle; with `upTo` 0 it never
// dials.
asio::awaitable<Error> HttpClient::Preconnect(const Context& ctx, std::string url, size_t upTo) {
  std::shared_ptr<Pool> pool = pool_;
  auto target = parseTarget(url);
  if (!target) co_return Errorf("preconnect %q: %w", url, target.error());
  auto ex = co_await asio::this_coro::executor;
  asio::execution_context* ectx = &asio::query(ex, asio::execution::context);
  if (pool->IdleCount(ectx, target->key) >= std::min(upTo, pool->opts.maxIdlePerHost)) co_return Error();
  if (ctx.Done()) co_return Errorf("preconnect %q: %w", url, ctx.Err());
  auto conn = co_await RunUnder(ctx, pool->Dial(ctx, *target));
  if (!conn) co_return Errorf("preconnect %q: %w", url, conn.error());
  pool->Put(ectx, target->key, std::move(*conn));
  co_return Error();
}

asio::awaitable<Result<HttpResponse>> HttpClient::Get(const Context& ctx, std::string url, size_t maxBody) {
  HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.maxBody = maxBody;
  co_return co_await Do(ctx, std::move(req));
}

asio::awaitable<Result<HttpResponse>> HttpClient::Post(const Context& ctx, std::string url, std::string contentType,
                                                       std::string body, size_t maxBody) {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  // Sent even when contentType is empty.
  req.headers.push_back({"Content-Type", std::move(contentType)});
  req.body = std::move(body);
  req.maxBody = maxBody;
  co_return co_await Do(ctx, std::move(req));
}

}  // namespace tavro::base
