#include "altls/fetch/pieces_testkit.h"

#include <charconv>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/context_asio.h"
#include "base/gofmt.h"
#include "support/testsupport.h"

namespace asio = boost::asio;

namespace tavro::testing {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

namespace {

// A head copied between Beast's own field store and the bridge's.
template <bool isRequest, class From, class To>
void CopyHead(const bhttp::header<isRequest, From>& from, bhttp::header<isRequest, To>& to) {
  to = {};
  if constexpr (isRequest) {
    to.method_string(from.method_string());
    to.target(from.target());
  } else {
    to.result(from.result_int());
    to.reason(from.reason());
  }
  to.version(from.version());
  for (const auto& f : from) to.insert(f.name_string(), f.value());
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

// ---- RangeOrigin ----

struct RangeOrigin::Impl {
  asio::io_context io;
  base::Context stop;
  base::CancelFunc stopNow;
  std::atomic<int>* live = nullptr;
  std::atomic<int>* maxLive = nullptr;
  std::atomic<int>* accepted = nullptr;
  std::atomic<int>* maxInFlight = nullptr;
  std::atomic<int> inFlight{0};
  std::atomic<int> gate{0};
  // Requests waiting at the gate, and the batch they wait in; a full batch
  // goes all at once.
  std::mutex gateMu;
  int atGate = 0;
  uint64_t batch = 0;

  mutable std::mutex mu;
  std::shared_ptr<const RangeFile> file;
  std::function<Answer(const SeenRequest&)> plan;
  std::vector<SeenRequest> seen;
};

namespace {

// Raises `most` to `n` when `n` is more.
void raiseTo(std::atomic<int>& most, int n) {
  for (int seen = most.load(); n > seen && !most.compare_exchange_weak(seen, n);) {
  }
}

// "bytes=a-b" or "bytes=a-" against a file of `size` bytes.
bool parseRange(std::string_view h, int64_t size, int64_t& start, int64_t& end) {
  if (!h.starts_with("bytes=")) return false;
  h.remove_prefix(6);
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return false;
  auto num = [](std::string_view s, int64_t& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
  };
  if (!num(h.substr(0, dash), start)) return false;
  std::string_view e = h.substr(dash + 1);
  if (e.empty()) {
    end = size - 1;
  } else if (!num(e, end)) {
    return false;
  }
  end = std::min(end, size - 1);
  return start <= end;
}

asio::awaitable<void> waitAtGate(RangeOrigin::Impl& im) {
  uint64_t mine;
  {
    std::lock_guard lock(im.gateMu);
    mine = im.batch;
    if (++im.atGate >= im.gate.load()) {
      ++im.batch;
      im.atGate = 0;
    }
  }
  auto released = [&] {
    std::lock_guard lock(im.gateMu);
    return im.batch != mine;
  };
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  auto until = std::chrono::steady_clock::now() + 3s;
  while (!released() && std::chrono::steady_clock::now() < until && !im.stop.Done()) {
    t.expires_after(2ms);
    co_await t.async_wait(kTuple);
  }
  std::lock_guard lock(im.gateMu);
  if (im.batch == mine) --im.atGate;
}

// The bytes an answer gives: the whole file, or the range asked for while
// If-Range (when sent) still names the file; `unsatisfiable` for a range
// outside it.
struct Span {
  int64_t start = 0, end = -1;
  bool partial = false;
  bool unsatisfiable = false;
};

Span spanOf(const bhttp::request<bhttp::string_body>& req, const SeenRequest& seen, const Answer& a,
            const RangeFile& file) {
  const int64_t size = static_cast<int64_t>(file.data.size());
  Span span{.end = size - 1};
  if (req.method() != bhttp::verb::get || seen.range.empty() || a.ignoreRange) return span;
  bool current = seen.ifRange.empty() || seen.ifRange == file.etag || seen.ifRange == file.lastModified;
  if (!current) return span;
  span.unsatisfiable = !parseRange(seen.range, size, span.start, span.end);
  span.partial = true;
  return span;
}

// A later piece: counted in flight while it waits at the gate (when one is
// set) and for the answer's delay.
asio::awaitable<void> holdPiece(RangeOrigin::Impl& im, const Answer& a) {
  raiseTo(*im.maxInFlight, ++im.inFlight);
  if (im.gate.load() > 0) co_await waitAtGate(im);
  if (a.delay.count() > 0) {
    asio::steady_timer t(co_await asio::this_coro::executor, a.delay);
    co_await t.async_wait(kTuple);
  }
  // Counted out before the answer goes out: a client cannot start its next
  // piece while this one still counts.
  --im.inFlight;
}

// The status line and headers of an answer with a body of `len` bytes.
std::string headerOf(const Answer& a, const RangeFile& file, const Span& span, int64_t len) {
  const int64_t size = static_cast<int64_t>(file.data.size());
  std::string h = span.partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  if (a.chunked) {
    h += "Transfer-Encoding: chunked\r\n";
  } else {
    h += base::Sprintf("Content-Length: %d\r\n", len);
  }
  if (a.contentRange) {
    h += "Content-Range: " + *a.contentRange + "\r\n";
  } else if (span.partial) {
    h += base::Sprintf("Content-Range: bytes %d-%d/%d\r\n", span.start, span.end, size);
  }
  if (!file.etag.empty()) h += "ETag: " + file.etag + "\r\n";
  if (!file.lastModified.empty()) h += "Last-Modified: " + file.lastModified + "\r\n";
  h += "Accept-Ranges: bytes\r\nContent-Type: application/octet-stream\r\nX-Origin: range\r\n\r\n";
  return h;
}

// `body` in chunks of 4 KiB, with the last chunk.
std::string chunked(std::string_view body) {
  std::string framed;
  for (size_t at = 0; at < body.size(); at += 4096) {
    std::string_view part = body.substr(at, 4096);
    char line[24];
    framed.append(line, std::snprintf(line, sizeof line, "%zx\r\n", part.size()));
    framed.append(part);
    framed += "\r\n";
  }
  return framed + "0\r\n\r\n";
}

// The head and the first `stallAfter` bytes of the body; then silent until
// the client goes away (or the origin stops).
asio::awaitable<bool> sendStalled(tcp::socket& sock, const std::string& h, const std::string& body,
                                  int64_t stallAfter) {
  size_t cut = std::min<size_t>(body.size(), static_cast<size_t>(stallAfter));
  std::array<asio::const_buffer, 2> out{asio::buffer(h), asio::buffer(body.data(), cut)};
  auto [ec, n] = co_await asio::async_write(sock, out, kTuple);
  if (ec) co_return false;
  char c;
  co_await sock.async_read_some(asio::buffer(&c, 1), kTuple);
  co_return false;
}

// The head and the body, chunked when the answer says so, cut after
// closeAfter or resetAfter bytes when it says so: then the connection is
// closed, or reset.
asio::awaitable<bool> sendCut(tcp::socket& sock, const std::string& h, std::string body, const Answer& a) {
  if (a.chunked) body = chunked(body);
  int64_t cut = a.resetAfter >= 0 ? a.resetAfter : a.closeAfter;
  size_t send = cut >= 0 ? std::min<size_t>(body.size(), static_cast<size_t>(cut)) : body.size();
  std::array<asio::const_buffer, 2> out{asio::buffer(h), asio::buffer(body.data(), send)};
  auto [ec, n] = co_await asio::async_write(sock, out, kTuple);
  if (cut < 0) co_return !ec;
  boost::system::error_code ignored;
  if (a.resetAfter >= 0) sock.set_option(asio::socket_base::linger(true, 0), ignored);
  sock.close(ignored);
  co_return false;
}

// Answers one request; returns whether the connection may serve another.
asio::awaitable<bool> answer(RangeOrigin::Impl& im, tcp::socket& sock, const bhttp::request<bhttp::string_body>& req,
                             const SeenRequest& seen, const Answer& a) {
  std::shared_ptr<const RangeFile> file;
  {
    std::lock_guard lock(im.mu);
    file = im.file;
  }
  const bool later = req.method() == bhttp::verb::get && !seen.range.empty() && !a.ignoreRange && seen.start > 0;
  if (a.delay.count() > 0 && !later) {
    asio::steady_timer t(co_await asio::this_coro::executor, a.delay);
    co_await t.async_wait(kTuple);
  }
  if (a.resetAtOnce) {
    boost::system::error_code ignored;
    sock.set_option(asio::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
    co_return false;
  }
  const int64_t size = static_cast<int64_t>(file->data.size());
  const Span span = spanOf(req, seen, a, *file);
  if (span.unsatisfiable) {
    std::string h = base::Sprintf("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%d\r\n"
                                  "Content-Length: 0\r\n\r\n",
                                  size);
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(h), kTuple);
    co_return !ec;
  }
  if (span.partial && span.start > 0) co_await holdPiece(im, a);

  std::string_view slice = std::string_view(file->data).substr(span.start, size ? span.end - span.start + 1 : 0);
  int64_t len = std::max<int64_t>(0, static_cast<int64_t>(slice.size()) + a.bodyDelta);
  std::string extra;
  if (a.bodyDelta > 0) extra.assign(a.bodyDelta, 'X');
  if (a.bodyDelta < 0) slice = slice.substr(0, len);

  const std::string h = headerOf(a, *file, span, len);
  if (req.method() == bhttp::verb::head) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(h), kTuple);
    co_return !ec;
  }
  if (a.stallAfter >= 0) co_return co_await sendStalled(sock, h, std::string(slice) + extra, a.stallAfter);
  if (a.chunked || a.closeAfter >= 0 || a.resetAfter >= 0) {
    co_return co_await sendCut(sock, h, std::string(slice) + extra, a);
  }
  std::array<asio::const_buffer, 3> out{asio::buffer(h), asio::buffer(slice.data(), slice.size()),
                                        asio::buffer(extra)};
  auto [ec, n] = co_await asio::async_write(sock, out, kTuple);
  co_return !ec;
}

asio::awaitable<void> serveConn(std::shared_ptr<RangeOrigin::Impl> im, tcp::socket sock) {
  ++*im->accepted;
  raiseTo(*im->maxLive, ++*im->live);
  // Closed, not only cancelled, when the origin stops: a cancel that lands between
  // two operations would leave the next one waiting for ever.
  base::CancelOnDone guard(im->stop, sock, true);
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(sock, buf, req, kTuple);
    if (ec) break;
    SeenRequest seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    seen.range = std::string(req[bhttp::field::range]);
    seen.ifRange = std::string(req[bhttp::field::if_range]);
    seen.acceptEncoding = std::string(req[bhttp::field::accept_encoding]);
    seen.host = std::string(req[bhttp::field::host]);
    seen.userAgent = std::string(req[bhttp::field::user_agent]);
    seen.at = std::chrono::steady_clock::now();
    if (seen.range.starts_with("bytes=")) {
      std::string_view r = std::string_view(seen.range).substr(6);
      size_t dash = r.find('-');
      std::from_chars(r.data(), r.data() + dash, seen.start);
      if (dash + 1 < r.size()) std::from_chars(r.data() + dash + 1, r.data() + r.size(), seen.end);
    }
    std::function<Answer(const SeenRequest&)> plan;
    {
      std::lock_guard lock(im->mu);
      seen.index = static_cast<int>(im->seen.size());
      im->seen.push_back(seen);
      plan = im->plan;
    }
    Answer a = plan ? plan(seen) : Answer{};
    bool more = co_await answer(*im, sock, req, seen, a);
    if (!more || !req.keep_alive()) break;
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
  --*im->live;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<RangeOrigin::Impl> im, tcp::acceptor acceptor) {
  base::CancelOnDone guard(im->stop, acceptor, true);
  for (;;) {
    auto strand = asio::make_strand(im->io);
    auto [ec, sock] = co_await acceptor.async_accept(strand, kTuple);
    if (ec) co_return;
    tcp::socket s(std::move(sock));
    auto ex = s.get_executor();
    asio::co_spawn(ex, serveConn(im, std::move(s)), asio::detached);
  }
}

}  // namespace

RangeOrigin::RangeOrigin(RangeFile file) : impl_(std::make_shared<Impl>()) {
  impl_->file = std::make_shared<const RangeFile>(std::move(file));
  impl_->live = &live_;
  impl_->maxLive = &maxLive_;
  impl_->accepted = &accepted_;
  impl_->maxInFlight = &maxInFlight_;
  auto [stop, stopNow] = base::WithCancel(base::Context());
  impl_->stop = stop;
  impl_->stopNow = std::move(stopNow);
  tcp::acceptor acceptor(asio::make_strand(impl_->io));
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(local.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(local);
  acceptor.listen(1024);
  endpoint_ = acceptor.local_endpoint();
  auto ex = acceptor.get_executor();
  asio::co_spawn(ex, acceptLoop(impl_, std::move(acceptor)), asio::detached);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([im = impl_] { im->io.run(); });
}

RangeOrigin::~RangeOrigin() { Stop(); }

void RangeOrigin::Stop() {
  impl_->stopNow();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void RangeOrigin::SetFile(RangeFile file) {
  std::lock_guard lock(impl_->mu);
  impl_->file = std::make_shared<const RangeFile>(std::move(file));
}

void RangeOrigin::SetPlan(std::function<Answer(const SeenRequest&)> plan) {
  std::lock_guard lock(impl_->mu);
  impl_->plan = std::move(plan);
}

void RangeOrigin::SetGate(int n) { impl_->gate = n; }

std::vector<SeenRequest> RangeOrigin::Seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

size_t RangeOrigin::SeenCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen.size();
}

// ---- DirectTransport ----

namespace {

base::Error ioError(const base::Context& ctx, const boost::system::error_code& ec, std::string_view what) {
  if (ctx.Done()) return ctx.Err();
  if (ec == bhttp::error::partial_message || ec == asio::error::eof || ec == bhttp::error::end_of_stream) {
    return base::Error(base::ErrUnexpectedEOF);
  }
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return base::Error(base::ErrClosed);
  if (ec == asio::error::connection_reset) return base::Errorf("%s: %w", what, base::http::ErrConnReset);
  return base::Errorf("%s: %s", what, ec.message());
}

class SocketBody final : public base::http::Body {
 public:
  SocketBody(std::unique_ptr<tcp::socket> sock, std::unique_ptr<beast::flat_buffer> buf,
             std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser, base::Context ctx)
      : sock_(std::move(sock)), buf_(std::move(buf)), parser_(std::move(parser)), ctx_(std::move(ctx)),
        guard_(ctx_, *sock_) {}
  ~SocketBody() override { Close(); }

  asio::awaitable<base::Result<size_t>> Read(asio::mutable_buffer out) override {
    for (;;) {
      if (closed_) co_return base::Fail(base::Error(base::ErrClosed));
      if (ctx_.Done()) co_return base::Fail(ctx_.Err());
      if (parser_->is_done()) co_return base::Fail(base::Error(base::ErrEOF));
      if (out.size() == 0) co_return size_t{0};
      auto& b = parser_->get().body();
      b.data = out.data();
      b.size = out.size();
      auto [ec, n] = co_await bhttp::async_read_some(*sock_, *buf_, *parser_, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t produced = out.size() - parser_->get().body().size;
      if (produced > 0) co_return produced;
      if (closed_) co_return base::Fail(base::Error(base::ErrClosed));
      if (ec) co_return base::Fail(ioError(ctx_, ec, "read"));
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    sock_->close(ignored);
  }

 private:
  std::unique_ptr<tcp::socket> sock_;
  std::unique_ptr<beast::flat_buffer> buf_;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser_;
  base::Context ctx_;
  base::CancelOnDone<tcp::socket> guard_;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<base::Result<base::http::Response>> DirectTransport::RoundTrip(const base::Context& ctx,
                                                                               base::http::Request req) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::unique_ptr<tcp::socket> sock;
  if (req.conn) {
    sock = std::make_unique<tcp::socket>(std::move(req.conn->Release()->next_layer()));
  } else {
    sock = std::make_unique<tcp::socket>(ex);
  }
  auto buf = std::make_unique<beast::flat_buffer>();
  auto parser = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
  parser->body_limit(boost::none);
  {
    base::CancelOnDone guard(ctx, *sock);
    if (ctx.Done()) co_return base::Fail(ctx.Err());
    if (!sock->is_open()) {
      ++dials_;
      auto [cec] = co_await sock->async_connect(to_, kTuple);
      if (cec) co_return base::Fail(ioError(ctx, cec, "dial"));
    }

    bhttp::request<bhttp::string_body> out;
    CopyHead(req.header, out.base());
    out.set(bhttp::field::connection, "close");
    if (req.body) {
      auto body = co_await base::http::ReadAll(*req.body, 1 << 24);
      if (!body) co_return base::Fail(body.error());
      out.body() = std::move(*body);
    }
    out.prepare_payload();
    auto [wec, wn] = co_await bhttp::async_write(*sock, out, kTuple);
    if (wec) co_return base::Fail(ioError(ctx, wec, "write"));

    if (req.header.method() == bhttp::verb::head) parser->skip(true);
    auto [rec, rn] = co_await bhttp::async_read_header(*sock, *buf, *parser, kTuple);
    if (rec) co_return base::Fail(ioError(ctx, rec, "read header"));
  }
  base::http::Response resp;
  CopyHead(parser->get().base(), resp.header);
  if (auto cl = parser->content_length()) resp.content_length = *cl;
  resp.body = std::make_unique<SocketBody>(std::move(sock), std::move(buf), std::move(parser), ctx);
  co_return resp;
}

asio::awaitable<base::Result<base::http::ConnPtr>> DirectTransport::Open(const base::Context& ctx,
                                                                         const base::http::Request&) {
  ++dials_;
  tcp::socket sock(co_await asio::this_coro::executor);
  base::CancelOnDone guard(ctx, sock);
  if (ctx.Done()) co_return base::Fail(ctx.Err());
  auto [ec] = co_await sock.async_connect(to_, kTuple);
  if (ec) co_return base::Fail(ioError(ctx, ec, "dial"));
  co_return base::http::MakeConn(std::move(sock));
}

// ---- helpers ----

base::http::Request GetRequest(std::string path, std::string method) {
  base::http::Request req;
  req.header.method_string(method);
  req.header.target(path);
  req.header.version(11);
  req.header.set(bhttp::field::host, "site.ulvo");
  req.header.set(bhttp::field::user_agent, "tavro-test");
  req.scheme = "http";
  req.host = "site.ulvo";
  return req;
}

Fetched FetchThrough(base::http::RoundTripper& rt, const char* method, const char* range) {
  return RunCo([&]() -> asio::awaitable<Fetched> {
    base::Context bg;
    co_return co_await Fetch(rt, bg, method, range);
  }());
}

asio::awaitable<Fetched> Fetch(base::http::RoundTripper& rt, const base::Context& ctx, const char* method,
                               const char* range) {
  Fetched out;
  base::http::Request req = GetRequest("/file.bin", method);
  if (range) req.header.set(bhttp::field::range, range);
  auto resp = co_await rt.RoundTrip(ctx, std::move(req));
  if (!resp) {
    out.err = resp.error();
    co_return out;
  }
  out.status = resp->header.result_int();
  out.header = resp->header;
  out.contentLength = resp->content_length;
  std::vector<char> buf(8192);
  for (;;) {
    auto n = co_await resp->body->Read(asio::buffer(buf));
    if (!n) {
      if (!n.error().Is(base::ErrEOF)) out.bodyErr = n.error();
      break;
    }
    out.body.append(buf.data(), *n);
  }
  resp->body->Close();
  co_return out;
}

asio::awaitable<std::string> ReadSome(base::http::Body& body, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto k = co_await body.Read(asio::buffer(out.data() + got, n - got));
    if (!k) break;
    got += *k;
  }
  out.resize(got);
  co_return out;
}

asio::awaitable<void> Nap(std::chrono::milliseconds d) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(kTuple);
}

}  // namespace tavro::testing
