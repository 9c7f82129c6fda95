#include "altls/fetch/bridge.h"

#include <chrono>
#include <cstring>

#include <boost/beast/http/field.hpp>

#include "altls/core/diagnosis.h"
#include "altls/core/hostonly.h"
#include "altls/core/pagelang.h"
#include "base/gofmt.h"
#include "base/http/fields.h"
#include "base/http/pool.h"
#include "base/http/reverseproxy.h"
#include "base/http/server.h"

namespace asio = boost::asio;
namespace http = tavro::base::http;

namespace tavro::altls {

namespace bhttp = boost::beast::http;

namespace {

// Idle verified connections kept per origin by the plain transport.
constexpr int kIdlePerOrigin = 4;

// The site a request is for: its Host field, else the host it was given.
std::string_view siteFieldOf(const http::Request& req) {
  auto field = http::FindField(req.header, bhttp::field::host);
  return field == req.header.end() ? std::string_view(req.host) : std::string_view(field->value());
}
std::string siteOf(const http::Request& req) { return hostOnly(siteFieldOf(req)); }

// A body that first returns `prefix` (bytes already read from `rest`) and
// then the rest; a read error met while the prefix was read comes after it.
class prefixedBody final : public http::Body {
 public:
  prefixedBody(std::unique_ptr<char[]> prefix, size_t size, base::Error err, http::BodyPtr rest)
      : prefix_(std::move(prefix)), size_(size), err_(std::move(err)), rest_(std::move(rest)) {}
  ~prefixedBody() override { Close(); }

  asio::awaitable<base::Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (pos_ < size_) {
      size_t n = std::min(buf.size(), size_ - pos_);
      std::memcpy(buf.data(), prefix_.get() + pos_, n);
      pos_ += n;
      if (pos_ == size_) prefix_.reset();
      co_return n;
    }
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

// The bridge's handler: a request without a site name is answered with the
// error page, any other goes through the proxy for the scheme it came by.
class bridgeHandler final : public http::Handler {
 public:
  bridgeHandler(std::shared_ptr<Bridge> bridge, http::HandlerPtr overHTTP, http::HandlerPtr overHTTPS)
      : bridge_(std::move(bridge)), overHTTP_(std::move(overHTTP)), overHTTPS_(std::move(overHTTPS)) {}

  // Not a coroutine itself: it picks who answers and hands back that task.
  asio::awaitable<void> ServeHTTP(const base::Context& ctx, http::ResponseWriter& w,
                                  http::Request& req) const override {
    if (hostPart(siteFieldOf(req)).empty()) {
      return bridge_->writeError(ctx, w, req, base::Errorf("%w: the request carried no site name", ErrNoPin));
    }
    return (req.scheme == "https" ? *overHTTPS_ : *overHTTP_).ServeHTTP(ctx, w, req);
  }

 private:
  std::shared_ptr<Bridge> bridge_;
  http::HandlerPtr overHTTP_;
  http::HandlerPtr overHTTPS_;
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

Bridge::Bridge(BridgeOptions opts) : opts_(std::move(opts)), pieces_(opts_.Pieces), marks_(opts_.Marks) {}

http::HandlerPtr Bridge::Handler() {
  // The handler and its parts share the bridge: a connection kept alive on a
  // listener may outlive the service's own reference to it.
  std::shared_ptr<Bridge> self = shared_from_this();
  auto makeProxy = [&self](bool plainHTTP) {
    http::ReverseProxy proxy{
        .rewrite =
            [](http::Request& out, const http::Request& in) {
              // Always https on port 443, whatever the browser's side said.
              std::string name = siteOf(in);
              out.scheme = "https";
              out.host = name;
              // Host goes last, as a replaced field does.
              http::EraseField(out.header, bhttp::field::host);
              out.header.insert(bhttp::field::host, name);
              // The proxy removed the forwarding fields the browser sent. The
              // name's code is looked up once, not on every request.
              static const bhttp::field forwardedProto = bhttp::string_to_field("X-Forwarded-Proto");
              out.header.insert(forwardedProto, "X-Forwarded-Proto", "https");
            },
        // The transport in use when the request starts; a replaced one stays
        // until the response has been passed on.
        .transportFor = [self] { return self->transport(); },
        .editResponse = [](http::Response& res) { http::EraseField(res.header, bhttp::field::strict_transport_security); },
        .errorHandler = [self](const base::Context& ctx, http::ResponseWriter& w, const http::Request& in,
                               base::Error err) { return self->writeError(ctx, w, in, std::move(err)); },
    };
    // A page that came to the browser over plain http is scanned for
    // absolute https self-links, which cannot work there; over https they
    // are fine.
    if (plainHTTP) {
      proxy.modifyResponse = [self](http::Response& res, const http::Request& out) {
        return self->reviewResponse(res, out);
      };
    }
    return http::NewReverseProxy(std::move(proxy));
  };
  return std::make_shared<bridgeHandler>(self, makeProxy(true), makeProxy(false));
}

std::shared_ptr<http::RoundTripper> Bridge::current() const {
  readers_.fetch_add(1);
  std::shared_ptr<http::RoundTripper> rt;
  if (rtBox* box = cur.load()) rt = box->rt;
  readers_.fetch_sub(1);
  return rt;
}

void Bridge::sweep() {
  // Called under curMu. Every replaced box left `cur` before this point; a
  // request that loaded one of them is counted in readers_ until it holds
  // the transport, so at zero none of them is being read.
  if (replacedBoxes_.empty() || readers_.load() != 0) return;
  replacedBoxes_.clear();
  replaced_.store(false);
}

std::shared_ptr<http::RoundTripper> Bridge::transport() {
  std::shared_ptr<http::RoundTripper> rt = current();
  if (replaced_.load(std::memory_order_relaxed)) {
    std::unique_lock lock(curMu, std::try_to_lock);
    if (lock) sweep();
  }
  if (rt) return rt;
  std::lock_guard lock(curMu);
  if (current_) return current_->rt;
  current_ = std::make_unique<rtBox>(rtBox{originTransport()});
  cur.store(current_.get());
  return current_->rt;
}

void Bridge::SetPieces(altls::Pieces pieces, std::shared_ptr<PieceMarks> marks) {
  std::shared_ptr<http::RoundTripper> old;
  {
    std::lock_guard lock(curMu);
    pieces_ = pieces;
    marks_ = std::move(marks);
    auto box = std::make_unique<rtBox>(rtBox{originTransport()});
    cur.store(box.get());
    if (current_) {
      old = current_->rt;
      replacedBoxes_.push_back(std::move(current_));
      replaced_.store(true);
    }
    current_ = std::move(box);
    sweep();
  }
  if (old) closeIdle(old.get());
}

void Bridge::ForgetIdle() {
  if (auto rt = current()) closeIdle(rt.get());
}

std::shared_ptr<http::RoundTripper> Bridge::originTransport() {
  // The transport lives in the bridge, and every request that uses it holds
  // the bridge through its handler.
  http::ConnDialFunc dial = [this](const base::Context& ctx, std::string network, std::string address) {
    return dialVerified(ctx, std::move(network), std::move(address));
  };
  auto plain = std::make_shared<http::PoolTransport>(http::PoolOptions{
      .dialTLS = dial,
      .maxIdlePerHost = kIdlePerOrigin,
  });
  altls::Pieces p = pieces_.Normalized();
  if (!p.On()) return plain;
  // Every piece on a connection of its own, closed after use.
  auto piecedBase = std::make_shared<http::PoolTransport>(http::PoolOptions{
      .dialTLS = dial,
      .disableKeepAlives = true,
  });
  auto pieced = std::make_shared<piecedTransport>(piecedBase, p);
  if (!marks_) return pieced;
  // A transfer given up on after its head went out is a failure the browser
  // sees only as a broken body: it is told like the ones shown as pages.
  auto automatic = std::make_shared<autoTransport>(plain, pieced, marks_, p.Size, p.Parallel, opts_.StallGap,
                                                  opts_.OnAutoPieces, opts_.OnError);
  automatic->setHedgeAfter(opts_.HedgeAfter);
  return automatic;
}

http::PoolTransport* keepAlivePool(http::RoundTripper* rt) {
  if (auto* automatic = dynamic_cast<autoTransport*>(rt)) rt = automatic->plain().get();
  return dynamic_cast<http::PoolTransport*>(rt);
}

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

asio::awaitable<base::Result<PinSet>> Bridge::Verify(const base::Context& ctx, std::string name, KnownOrigin known) {
  name = hostOnly(name);
  auto conn = co_await verifiedConn(ctx, name, std::move(known));
  if (!conn) co_return base::Fail(conn.error());
  // The connection proved the key as any the transport opens would; the
  // first request to the name takes it instead of opening another.
  std::shared_ptr<http::RoundTripper> rt = transport();
  http::ConnPtr kept = http::MakeConn(std::move(conn->first));
  if (http::PoolTransport* pool = keepAlivePool(rt.get())) {
    pool->AddIdle("https", name, std::move(kept));
  } else {
    kept->Close();
  }
  co_return std::move(conn->second);
}

asio::awaitable<base::Result<http::ConnPtr>> Bridge::dialVerified(const base::Context& ctx, std::string,
                                                                  std::string address) {
  auto conn = co_await verifiedConn(ctx, hostOnly(address));
  if (!conn) co_return base::Fail(conn.error());
  co_return http::MakeConn(std::move(conn->first));
}

asio::awaitable<base::Result<std::pair<OriginConn, PinSet>>> Bridge::verifiedConn(const base::Context& ctx,
                                                                                  std::string name,
                                                                                  KnownOrigin known) {
  if (!opts_.Pins) co_return base::Fail(base::Errorf("%w: no pin source is configured", ErrNoPin));
  base::Result<PinSet> pins = base::Fail(base::Error());
  if (known.pins) {
    pins = std::move(*known.pins);
  } else {
    pins = co_await opts_.Pins->PinsFor(ctx, name);
  }
  if (!pins) co_return base::Fail(pins.error());
  if (pins->Empty()) co_return base::Fail(base::Errorf("%w: %s", ErrNoPin, name));
  // Asked after the pins: a name without them is never looked up further.
  base::Result<std::string> addr = base::Fail(base::Error());
  if (known.addr) {
    addr = std::move(*known.addr);
  } else {
    addr = co_await originAddr(ctx, opts_.OriginAddr, opts_.Pins.get(), name);
  }
  if (!addr) co_return base::Fail(addr.error());
  auto conn = co_await DialOrigin(ctx, opts_.Dialer.get(), *addr, name, *pins);
  if (!conn) co_return base::Fail(conn.error());
  if (opts_.OnVerified) opts_.OnVerified(name, *pins);
  co_return std::pair<OriginConn, PinSet>(std::move(*conn), std::move(*pins));
}

asio::awaitable<base::Error> Bridge::reviewResponse(http::Response& res, const http::Request& out) {
  if (!http::FieldValue(res.header, bhttp::field::content_type).starts_with("text/html")) co_return base::Error();

  std::string name = siteOf(out);
  // The start of the page is held back once, then passed on unchanged.
  std::unique_ptr<char[]> buf(new char[maxScanBytes]);
  size_t got = 0;
  base::Error readErr;
  while (got < maxScanBytes) {
    auto n = co_await res.body->Read(asio::buffer(buf.get() + got, maxScanBytes - got));
    if (!n) {
      if (!n.error().Is(base::ErrEOF)) readErr = n.error();
      else readErr = base::Error(base::ErrEOF);
      break;
    }
    got += *n;
  }
  auto links = absoluteSelfLinks(std::string_view(buf.get(), got), name);
  res.body = std::make_unique<prefixedBody>(std::move(buf), got, std::move(readErr), std::move(res.body));
  if (!links.empty() && opts_.OnError && firstSelfLinkWarning(name)) {
    opts_.OnError(name, base::Errorf("%w (e.g. %s)", ErrAbsoluteLinks, joinLinks(links)));
  }
  co_return base::Error();
}

bool Bridge::firstSelfLinkWarning(const std::string& name) {
  std::lock_guard lock(warnedMu_);
  if (warned_.size() >= kMaxSelfLinkWarnings) warned_.clear();
  return warned_.insert(name).second;
}

asio::awaitable<void> Bridge::writeError(const base::Context& ctx, http::ResponseWriter& w, const http::Request& req,
                                         base::Error err) {
  std::string name = siteOf(req);
  if (ctx.Done() && !err.Is(ErrBrowserLeft)) err = base::Errorf("%w: %w", ErrBrowserLeft, err);
  if (opts_.OnError) opts_.OnError(name, err);
  // In the language the local pages would choose for this request; no
  // cookie is set, the site's cookies are the site's.
  Diagnosis d = Diagnose(name, err, opts_.ZoneListStale, requestLang(req, opts_.Lang.get()));
  w.Header().set(bhttp::field::cache_control, "no-store");
  co_await http::WriteResponse(w, 502, "text/html; charset=utf-8", ErrorPageHTML(d));
}

asio::awaitable<base::Error> serveHTTP(asio::ip::tcp::acceptor& listener, std::shared_ptr<Bridge> bridge,
                                       std::vector<asio::any_io_executor> executors,
                                       std::function<bool(const asio::ip::tcp::socket&)> admit) {
  // Named before the co_await: g++ 12 destroys temporaries of a co_await
  // expression twice.
  http::ServerOptions opts{
      .readHeaderTimeout = std::chrono::seconds(10),
      .idleTimeout = std::chrono::seconds(60),
      .connectionExecutors = std::move(executors),
      .admit = std::move(admit),
  };
  auto handler = bridge->Handler();
  co_return co_await http::Serve(listener, std::move(handler), std::move(opts));
}

}  // namespace tavro::altls
