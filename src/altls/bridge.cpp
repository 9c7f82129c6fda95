/*
 * Proxies browser requests to the site they name, over TLS connections dialled with that site's
 * pins. A request passes through the reverse proxy to the current transport, which opens
 * connections through verifiedConn: pins first, then the address, then the dial. Responses come
 * back through reviewResponse, and failures end in writeError as a 502 page. The current transport
 * is built on first use and can be swapped while requests run, so replaced ones stay owned by
 * boxes_.
 */
#include "altls/bridge.h"

#include <chrono>
#include <cstring>

#include <boost/beast/http/field.hpp>

#include "altls/diagnosis.h"
#include "altls/hostonly.h"
#include "base/gofmt.h"
#include "base/http/pool.h"
#include "base/http/reverseproxy.h"
#include "base/http/server.h"

namespace tavro::altls {

namespace bhttp = boost::beast::http;

namespace {

// Idle verified connections kept per origin by the plain transport.
constexpr int kIdlePerOrigin = 4;

// The site a request is for: its Host field, else the host it was given.
std::string siteOf(const http::Request& req) {
  // hostOnly drops the port and lower-cases, so "Shop.Example:8443" and "shop.example" are the
  // same site to the pin lookup and to error reports.
  std::string_view host = http::HostOf(req);
  if (req.header.find(bhttp::field::host) == req.header.end()) host = req.host;
  return hostOnly(host);
}

// A body that first returns `prefix` (bytes already read from `rest`) and
// then the rest; a read error met while the prefix was read comes after it.
class prefixedBody final : public http::Body {
 public:
  prefixedBody(std::unique_ptr<char[]> prefix, size_t size, base::Error err, http::BodyPtr rest)
      : prefix_(std::move(prefix)), size_(size), err_(std::move(err)), rest_(std::move(rest)) {}
  // An explicit Close followed by destruction reaches rest_ twice, so its Close has to tolerate
  // that.
  ~prefixedBody() override { Close(); }

  asio::awaitable<base::Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (pos_ < size_) {
      size_t n = std::min(buf.size(), size_ - pos_);
      std::memcpy(buf.data(), prefix_.get() + pos_, n);
      pos_ += n;
      // Frees the scan buffer as soon as its last byte is copied; a long download does not hold it
      // to the end.
      if (pos_ == size_) prefix_.reset();
      co_return n;
    }
    // The error is kept, so each later read returns it again and rest_ is not read after it has
    // failed or ended.
    if (err_) co_return base::Fail(err_);
    co_return co_await rest_->Read(buf);
  }
  void Close() override { rest_->Close(); }

 private:
  std::unique_ptr<char[]> prefix_;
  size_t size_;
  size_t pos_ = 0;
  base::Error err_;
  http::BodyPtr rest_;
};

std::string joinLinks(const std::vector<std::string>& links) {
  std::string out;
  for (const auto& l : links) {
    if (!out.empty()) out += ", ";
    out += l;
  }
  return out;
}

}  // namespace

// The handler and its callbacks capture `this`, so the Bridge must outlive them. transport() is
// asked anew for each round trip, which lets a swap by SetPieces take effect without a new
// handler.
http::HandlerPtr Bridge::Handler() {
  auto proxy = http::NewReverseProxy({
      .rewrite =
          [](http::Request& out, const http::Request& in) {
            // Always https on port 443, whatever the browser's side said.
            std::string name = siteOf(in);
            out.scheme = "https";
            out.host = name;
            out.header.set(bhttp::field::host, name);
            out.header.set("X-Forwarded-Proto", "https");
            out.header.erase("X-Forwarded-For");
          },
      .transport = std::make_shared<roundTripperFunc>(
          [this](const base::Context& ctx, http::Request req) { return transport()->RoundTrip(ctx, std::move(req)); }),
      .modifyResponse = [this](http::Response& res, const http::Request& out) { return reviewResponse(res, out); },
      .errorHandler = [this](const base::Context& ctx, http::ResponseWriter& w, const http::Request& in,
                             base::Error err) { return writeError(ctx, w, in, std::move(err)); },
  });
  return http::HandlerFunc([this, proxy](const base::Context& ctx, http::ResponseWriter& w,
                                         http::Request& req) -> asio::awaitable<void> {
    // Without a name there are no pins to look up, so the request is answered here and never
    // reaches the transport.
    if (siteOf(req).empty()) {
      co_await writeError(ctx, w, req, base::Errorf("%w: the request carried no site name", ErrNoPin));
      co_return;
    }
    co_await proxy->ServeHTTP(ctx, w, req);
  });
}

// Double-checked creation: the acquire load pairs with the release store, so a thread that sees
// the pointer also sees the finished box. The raw pointer returned stays usable after a swap
// because boxes_ still owns the box.
http::RoundTripper* Bridge::transport() {
  if (rtBox* box = cur.load(std::memory_order_acquire)) return box->rt.get();
  std::lock_guard lock(curMu);
  // Another thread may have built the transport while this one waited for the lock.
  if (rtBox* box = cur.load(std::memory_order_acquire)) return box->rt.get();
  auto box = std::make_unique<rtBox>(rtBox{originTransport()});
  rtBox* raw = box.get();
  boxes_.push_back(std::move(box));
  cur.store(raw, std::memory_order_release);
  return raw->rt.get();
}

void Bridge::SetPieces(altls::Pieces pieces, std::shared_ptr<PieceMarks> marks) {
  rtBox* old = nullptr;
  {
    // originTransport reads Pieces and Marks, and transport() calls it under this same lock, so a
    // transport is never built from a half-updated pair.
    std::lock_guard lock(curMu);
    Pieces = pieces;
    Marks = std::move(marks);
    auto box = std::make_unique<rtBox>(rtBox{originTransport()});
    old = cur.exchange(box.get(), std::memory_order_acq_rel);
    boxes_.push_back(std::move(box));
  }
  // Requests may still be running on the old transport, so it is not destroyed; only its idle
  // connections are dropped, outside the lock. `old` is null when no transport had been built yet.
  if (old) closeIdle(old->rt.get());
}

void Bridge::ForgetIdle() {
  if (rtBox* box = cur.load(std::memory_order_acquire)) closeIdle(box->rt.get());
}

// Call with curMu held. Pieces off gives the plain pool; pieces on without Marks gives the pieced
// transport alone; with Marks the automatic transport receives both. All of them dial through
// dialVerified.
std::shared_ptr<http::RoundTripper> Bridge::originTransport() {
  http::ConnDialFunc dial = [this](const base::Context& ctx, std::string network, std::string address) {
    return dialVerified(ctx, std::move(network), std::move(address));
  };
  auto plain = std::make_shared<http::PoolTransport>(http::PoolOptions{
      .dialTLS = dial,
      .maxIdlePerHost = kIdlePerOrigin,
  });
  altls::Pieces p = Pieces.Normalized();
  if (!p.On()) return plain;
  // Every piece on a connection of its own, closed after use.
  auto piecedBase = std::make_shared<http::PoolTransport>(http::PoolOptions{
      .dialTLS = dial,
      .disableKeepAlives = true,
  });
  auto pieced = std::make_shared<piecedTransport>(piecedBase, p);
  if (!Marks) return pieced;
  return std::make_shared<autoTransport>(plain, pieced, Marks, p.Size, p.Parallel, StallGap, OnAutoPieces);
}

// Unwraps the transports that originTransport builds until it reaches a pool. A null or unknown
// type is ignored, so a new wrapper type needs its own branch here or its idle connections stay
// open.
void closeIdle(http::RoundTripper* rt) {
  if (auto* plain = dynamic_cast<http::PoolTransport*>(rt)) {
    plain->CloseIdleConnections();
  } else if (auto* pieced = dynamic_cast<piecedTransport*>(rt)) {
    closeIdle(pieced->base().get());
  } else if (auto* automatic = dynamic_cast<autoTransport*>(rt)) {
    closeIdle(automatic->plain().get());
    closeIdle(automatic->pieced().get());
  }
}

// Makes a real connection to the site just to learn whether it passes, then closes the socket and
// returns the pins used. An error from closing is ignored, as the result is already decided.
asio::awaitable<base::Result<PinSet>> Bridge::Verify(const base::Context& ctx, std::string name) {
  auto conn = co_await verifiedConn(ctx, hostOnly(name));
  if (!conn) co_return base::Fail(conn.error());
  boost::system::error_code ec;
  conn->first.lowest_layer().close(ec);
  co_return std::move(conn->second);
}

// The network and the port in `address` are not used: "shop.example:443" becomes "shop.example",
// and originAddr decides where to connect.
asio::awaitable<base::Result<http::ConnPtr>> Bridge::dialVerified(const base::Context& ctx, std::string,
                                                                  std::string address) {
  auto conn = co_await verifiedConn(ctx, hostOnly(address));
  if (!conn) co_return base::Fail(conn.error());
  co_return http::MakeConn(std::move(conn->first));
}

asio::awaitable<base::Result<std::pair<OriginConn, PinSet>>> Bridge::verifiedConn(const base::Context& ctx,
                                                                                std::string name) {
  // A missing pin source, like an empty pin set below, fails as ErrNoPin before anything is
  // dialled; there is no fallback to an unpinned connection.
  if (!Pins) co_return base::Fail(base::Errorf("%w: no pin source is configured", ErrNoPin));
  auto pins = co_await Pins->PinsFor(ctx, name);
  if (!pins) co_return base::Fail(pins.error());
  if (pins->Empty()) co_return base::Fail(base::Errorf("%w: %s", ErrNoPin, name));
  auto addr = co_await originAddr(ctx, OriginAddr, Pins.get(), name);
  if (!addr) co_return base::Fail(addr.error());
  auto conn = co_await DialOrigin(ctx, Dialer.get(), *addr, name, *pins);
  if (!conn) co_return base::Fail(conn.error());
  // Runs once per successful dial, not per request, and before the pins are moved into the result.
  if (OnVerified) OnVerified(name, *pins);
  co_return std::pair<OriginConn, PinSet>(std::move(*conn), std::move(*pins));
}

asio::awaitable<base::Error> Bridge::reviewResponse(http::Response& res, const http::Request& out) {
  res.header.erase("Strict-Transport-Security");
  auto type = res.header[bhttp::field::content_type];
  // A prefix test, so "text/html; charset=utf-8" is scanned too; a response without a content type
  // passes through untouched.
  if (!std::string_view(type.data(), type.size()).starts_with("text/html")) co_return base::Error();

  std::string name = siteOf(out);
  // The start of the page is held back once, then passed on unchanged.
  std::unique_ptr<char[]> buf(new char[maxScanBytes]);
  size_t got = 0;
  base::Error readErr;
  // Stops at a full buffer or at an error. End of file is recorded as an error as well, so
  // prefixedBody can replay it after a short page; after a full buffer readErr stays empty and
  // reading goes on from the rest.
  while (got < maxScanBytes) {
    auto n = co_await res.body->Read(asio::buffer(buf.get() + got, maxScanBytes - got));
    if (!n) {
      if (!n.error().Is(base::ErrEOF)) readErr = n.error();
      else readErr = base::Error(base::ErrEOF);
      break;
    }
    got += *n;
  }
  // Must run before `buf` is moved into the new body; the links are copies and outlive it.
  auto links = absoluteSelfLinks(std::string_view(buf.get(), got), name);
  res.body = std::make_unique<prefixedBody>(std::move(buf), got, std::move(readErr), std::move(res.body));
  // Self-links are only reported: the page is still delivered and the review succeeds.
  if (!links.empty() && OnError) OnError(name, base::Errorf("%w (e.g. %s)", ErrAbsoluteLinks, joinLinks(links)));
  co_return base::Error();
}

asio::awaitable<void> Bridge::writeError(const base::Context& ctx, http::ResponseWriter& w, const http::Request& req,
                                         base::Error err) {
  std::string name = siteOf(req);
  // Wraps both errors, so the original kind still picks the explanation: a key mismatch after the
  // browser left is still diagnosed as "key_mismatch".
  if (ctx.Done() && !err.Is(ErrBrowserLeft)) err = base::Errorf("%w: %w", ErrBrowserLeft, err);
  if (OnError) OnError(name, err);
  Diagnosis d = Diagnose(name, err, ZoneListStale);
  // Keeps a stored error page from being shown once the site works again.
  w.Header().set(bhttp::field::cache_control, "no-store");
  co_await http::WriteResponse(w, 502, "text/html; charset=utf-8", ErrorPageHTML(d));
}

// `listener` and `bridge` are held by reference across the co_await, so both must live until
// serving ends.
asio::awaitable<base::Error> serveHTTP(asio::ip::tcp::acceptor& listener, Bridge& bridge,
                                       std::vector<asio::any_io_executor> executors) {
  // Named before the co_await: g++ 12 destroys temporaries of a co_await
  // expression twice.
  http::ServerOptions opts{
      .readHeaderTimeout = std::chrono::seconds(10),
      .idleTimeout = std::chrono::seconds(60),
      .connectionExecutors = std::move(executors),
  };
  auto handler = bridge.Handler();
  co_return co_await http::Serve(listener, std::move(handler), std::move(opts));
}

}  // namespace tavro::altls
