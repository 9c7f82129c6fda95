/*
 * Gives HTTP tests real sockets to talk over: threads that run an io_context, servers on loopback
 * ports, a blocking client that sees raw bytes, and an origin whose path picks the behaviour
 * wanted. A server accepts in a detached coroutine and spawns one more per connection. On
 * destruction it closes its acceptor on the io threads, waits for that, and only then stops and
 * joins them; the other order would leave the close unrun. What the origin receives is kept in a
 * Seen, which handlers and the test share under a lock.
 */
#include "http/http_testkit.h"

#include <sys/socket.h>
#include <poll.h>

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "base/context_asio.h"
#include "base/http/tls.h"
#include "support/testsupport.h"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace http = tavro::base::http;

namespace tavro::testing {

namespace {

tcp::endpoint ParseAddress(const std::string& address) {
  auto colon = address.rfind(':');
  return tcp::endpoint(asio::ip::make_address(address.substr(0, colon)),
                       static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
}

}  // namespace

// The work guard keeps run() from returning while there is nothing to do yet; without it the
// threads could end before the first coroutine is spawned.
IoThreads::IoThreads(int threads) : work_(asio::make_work_guard(io_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThreads::~IoThreads() { Stop(); }

ServedListener::ServedListener(IoThreads& io) : io_(io), listener_(io.io()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  listener_.open(ep.protocol());
  listener_.bind(ep);
  listener_.listen();
  // The port is known only after the bind to port 0, so it is read back from the socket.
  address_ = "127.0.0.1:" + std::to_string(listener_.local_endpoint().port());
}

// The coroutine is given a reference to listener_ and must be done with it, or dropped, before the
// listener goes away. If serve is a lambda with captures, it must outlive the coroutine, which
// reads them from it.
void ServedListener::Serve(const ServeFunc& serve) {
  asio::co_spawn(listener_.get_executor(), serve(listener_), asio::detached);
}

// Closes the listener on its own executor, since a socket must not be used from two threads at
// once, and waits because the posted closure refers to locals here. It then stops the IoThreads it
// was given, so anything else running there stops too.
ServedListener::~ServedListener() {
  std::promise<void> closed;
  asio::post(listener_.get_executor(), [&] {
    boost::system::error_code ec;
    listener_.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  io_.Stop();
}

// Drops what has not run yet and joins the threads. Calling it again does no harm, as joined
// threads are skipped, but calling it from one of these threads would make that thread join
// itself.
void IoThreads::Stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void IoThreads::Run(asio::awaitable<void> aw) {
  // Run<bool> needs a value to return, so the void coroutine is wrapped in one that yields true.
  // The wrapper takes it as a parameter, which lives in the coroutine's own frame.
  auto wrap = [](asio::awaitable<void> a) -> asio::awaitable<bool> {
    co_await std::move(a);
    co_return true;
  };
  Run<bool>(wrap(std::move(aw)));
}

// Listens before returning, so a client may connect at once even if Accept has not started.
// acceptor_ is built on threads_, which therefore has to be declared before it.
TestServer::TestServer(http::HandlerPtr handler, TestServerOptions opts)
    : opts_(std::move(opts)), handler_(std::move(handler)), acceptor_(threads_.io()) {
  tcp::endpoint ep(asio::ip::make_address(opts_.host), opts_.port);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  // Kept because the port asked for may be 0, and so that address() need not touch the acceptor
  // from another thread.
  endpoint_ = acceptor_.local_endpoint();
  if (opts_.cert) {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls_->use_certificate_chain(asio::buffer(opts_.cert->cert_pem));
    tls_->use_private_key(asio::buffer(opts_.cert->key_pem), asio::ssl::context::pem);
  }
  // Accept runs on another thread from here on, so the members it reads, tls_ among them, have to
  // be set by now.
  asio::co_spawn(acceptor_.get_executor(), Accept(), asio::detached);
}

TestServer::~TestServer() {
  std::promise<void> closed;
  asio::post(acceptor_.get_executor(), [&] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  // Connections still open (kept alive by a client's pool) are dropped.
  threads_.Stop();
}

std::string TestServer::address() const {
  return endpoint_.address().to_string() + ":" + std::to_string(endpoint_.port());
}

asio::awaitable<void> TestServer::Accept() {
  for (;;) {
    // Each connection gets its own strand: its handlers do not overlap, while separate connections
    // can be served in parallel.
    auto strand = asio::make_strand(acceptor_.get_executor());
    tcp::socket sock(strand);
    auto [ec] = co_await acceptor_.async_accept(sock, asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor in the destructor ends the loop this way; any other accept error ends
    // it too.
    if (ec) co_return;
    ++accepted_;
    if (!tls_) {
      asio::co_spawn(strand, http::ServeConn(base::Context(), http::MakeConn(std::move(sock)), handler_, opts_.server),
                     asio::detached);
      continue;
    }
    // Captures nothing on purpose: the closure is gone after this iteration while the coroutine
    // goes on. The socket, handler and options are held as parameters; the TLS context is a
    // reference to the server's own.
    auto serve = [](asio::ssl::context& tls, tcp::socket s, http::HandlerPtr h,
                    http::ServerOptions o) -> asio::awaitable<void> {
      http::TlsStream stream(std::move(s), tls.native_handle());
      // A client that fails the handshake is dropped without a response, and the server goes on
      // accepting.
      if (auto hec = co_await stream.Handshake(http::TlsStream::Role::kServer)) co_return;
      co_await http::ServeConn(base::Context(), http::MakeConn(std::move(stream)), h, o);
    };
    asio::co_spawn(strand, serve(*tls_, std::move(sock), handler_, opts_.server), asio::detached);
  }
}

// All calls on the socket block, so io_ is never run.
RawClient::RawClient(const std::string& address) : sock_(io_), timed_(sock_) {
  sock_.connect(ParseAddress(address));
}

// Waits up to ten seconds for something to read, so a silent server fails a test rather than
// hanging it. A closed connection counts as readable and is reported by the read itself.
size_t RawClient::TimedSocket::read_some(const asio::mutable_buffer& b, boost::system::error_code& ec) {
  pollfd p{sock.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 10000) == 0) {
    ec = asio::error::timed_out;
    return 0;
  }
  return sock.read_some(b, ec);
}

// Beast's reads ask for a stream with both forms, with an error code and throwing.
size_t RawClient::TimedSocket::read_some(const asio::mutable_buffer& b) {
  boost::system::error_code ec;
  size_t n = read_some(b, ec);
  if (ec) throw boost::system::system_error(ec);
  return n;
}

void RawClient::Send(std::string_view bytes) { asio::write(sock_, asio::buffer(bytes)); }

bhttp::response<bhttp::string_body> RawClient::Read(bool head) {
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(boost::none);
  // The answer to a HEAD request may state a length but has no body; without this the read would
  // wait for one.
  if (head) p.skip(true);
  boost::system::error_code ec;
  // Bytes that arrive beyond this response stay in buf_ for the next Read.
  bhttp::read(timed_, buf_, p, ec);
  if (ec) throw std::runtime_error("reading a response: " + ec.message());
  return p.release();
}

std::string RawClient::ReadToEnd() {
  // An earlier Read may have taken more than its response, so those bytes come first.
  std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
  buf_.consume(buf_.size());
  char tmp[65536];
  for (;;) {
    boost::system::error_code ec;
    size_t n = timed_.read_some(asio::buffer(tmp), ec);
    out.append(tmp, n);
    // Any error ends the loop, the ten-second timeout included, so returning does not prove that
    // the server closed.
    if (ec) break;
  }
  return out;
}

// False if unread bytes are left or a byte arrives, and also if nothing happens for ten seconds. A
// byte read here is lost to later reads.
bool RawClient::ServerClosed() {
  if (buf_.size() > 0) return false;
  char c;
  boost::system::error_code ec;
  size_t n = timed_.read_some(asio::buffer(&c, 1), ec);
  if (n > 0) return false;
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

void RawClient::Close() {
  boost::system::error_code ec;
  sock_.close(ec);
}

http::ConnDialFunc InsecureTLSDial() {
  // Never freed, so the context outlasts every connection made from it.
  static auto* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_verify_mode(asio::ssl::verify_none);
    return c;
  }();
  // The host is ignored, so no server name is sent; the address has to be an IP address and port,
  // as ParseAddress needs.
  return [](const base::Context& cctx, std::string, std::string address) -> asio::awaitable<base::Result<http::ConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    base::CancelOnDone guard(cctx, sock);
    auto [ec] = co_await sock.async_connect(ParseAddress(address), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::Fail(http::FromAsio(ec));
    http::TlsStream stream(std::move(sock), ctx->native_handle());
    if (auto hec = co_await stream.Handshake(http::TlsStream::Role::kClient)) co_return base::Fail(http::FromAsio(hec));
    co_return http::MakeConn(std::move(stream));
  };
}

std::shared_ptr<http::PoolTransport> PlainPool(int maxIdlePerHost) {
  return std::make_shared<http::PoolTransport>(http::PoolOptions{.maxIdlePerHost = maxIdlePerHost});
}

http::Request MakeRequest(bhttp::verb method, std::string target, std::string host, std::string scheme) {
  http::Request r;
  r.header.method(method);
  r.header.target(target);
  r.header.version(11);
  // Must come before host is moved away below, or the field would be set from an emptied string.
  r.header.set(bhttp::field::host, host);
  r.host = std::move(host);
  r.scheme = std::move(scheme);
  return r;
}

}  // namespace tavro::testing

namespace tavro::testing {

std::string Pattern(size_t n) { return PseudoRandomBytes(n, 2463534242u); }

// 5 MiB, built on first use and then shared, so a test can compare what it received with the very
// bytes that were served.
const std::string& BigBody() {
  static const std::string big = Pattern(5 << 20);
  return big;
}

const std::string& SelfLinkPage() {
  static const std::string page = [] {
    std::string p = "<!doctype html><html><body>\n";
    // Five links, /p0 to /p4, come first; filler then brings the page to at least 200 KiB.
    for (int i = 0; i < 5; ++i) p += "<a href=\"https://site.ulvo/p" + std::to_string(i) + "\">link</a>\n";
    while (p.size() < 200 * 1024) p += "<p>filler filler filler filler filler filler filler filler</p>\n";
    p += "</body></html>\n";
    return p;
  }();
  return page;
}

void Seen::Add(const http::RequestHeader& h) {
  std::lock_guard lock(mu);
  requests.push_back(h);
}

// Returns a copy, since a reference could dangle once the lock is released and another request is
// added. With no requests yet it gives an empty header.
http::RequestHeader Seen::Last() {
  std::lock_guard lock(mu);
  return requests.empty() ? http::RequestHeader() : requests.back();
}

size_t Seen::Count() {
  std::lock_guard lock(mu);
  return requests.size();
}

namespace {

using namespace std::chrono_literals;

// A pause made of a plain timer: a wait that a dropped io_context can
// always destroy.
asio::awaitable<void> Pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> ServeBig(http::ResponseWriter& w, const http::Request& req) {
  const std::string& big = BigBody();
  w.Header().set("ETag", "\"big1\"");
  w.Header().set("Accept-Ranges", "bytes");
  std::string range(req.header[bhttp::field::range]);
  unsigned long long a = 0, b = 0;
  // Only a range with both ends is served: "bytes=0-99" gives 100 bytes. "bytes=5-", a reversed
  // range or a start past the end gets the whole body with 200.
  if (std::sscanf(range.c_str(), "bytes=%llu-%llu", &a, &b) == 2 && a <= b && a < big.size()) {
    // An end past the body is pulled back to its last byte: for 5242870-9999999 of 5242880 bytes,
    // b becomes 5242879 and ten bytes are sent.
    b = std::min<unsigned long long>(b, big.size() - 1);
    w.Header().set("Content-Range",
                   "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(big.size()));
    co_await http::WriteResponse(w, 206, "application/octet-stream",
                                 std::string_view(big).substr(a, b - a + 1));
    co_return;
  }
  co_await http::WriteResponse(w, 200, "application/octet-stream", big);
}

// The first `size` bytes of BigBody with ranges, where a request without a
// range gets its head and `after` bytes, and then nothing until the client
// leaves: a site on a network that freezes long transfers.
asio::awaitable<void> ServeStalling(http::ResponseWriter& w, const http::Request& req, const std::string& target) {
  // Finds "key=" anywhere in the target and reads the digits after it, so
  // "/stalls?size=100&after=5" gives 100 for size; stoul stops at the "&".
  auto param = [&](std::string_view key, size_t dflt) -> size_t {
    auto at = target.find(std::string(key) + "=");
    return at == std::string::npos ? dflt : std::stoul(target.substr(at + key.size() + 1));
  };
  const std::string_view body = std::string_view(BigBody()).substr(0, param("size", 2 << 20));
  const size_t after = std::min(param("after", 5000), body.size());
  std::string range(req.header[bhttp::field::range]);
  unsigned long long a = 0, b = 0;
  w.Header().set("ETag", "\"stall1\"");
  w.Header().set("Accept-Ranges", "bytes");
  if (std::sscanf(range.c_str(), "bytes=%llu-%llu", &a, &b) == 2 && a <= b && a < body.size()) {
    b = std::min<unsigned long long>(b, body.size() - 1);
    w.Header().set("Content-Range",
                   "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(body.size()));
    co_await http::WriteResponse(w, 206, "application/octet-stream", body.substr(a, b - a + 1));
    co_return;
  }
  w.Header().set("Content-Type", "application/octet-stream");
  // States the whole length though only the first `after` bytes follow, so the client knows that
  // more is due.
  w.Header().set("Content-Length", std::to_string(body.size()));
  if (co_await w.Write(asio::buffer(body.data(), after))) co_return;
  // Pushes the bytes out before the pause, so the client has them while it waits.
  co_await w.Flush();
  co_await Pause(60s);
  w.Abort();
}

// Takes the connection over after a 101 and sends back what it reads in
// upper case, until the client ends it.
asio::awaitable<void> ServeUpperCaseEcho(http::ResponseWriter& w) {
  auto conn = co_await w.TakeOver();
  if (!conn) co_return;
  std::string_view head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  // The 101 is written by hand, because after TakeOver the handler deals with the bare connection
  // and not the response writer.
  co_await (*conn)->Write(asio::buffer(head));
  char buf[4096];
  for (;;) {
    auto n = co_await (*conn)->ReadSome(asio::buffer(buf));
    if (!n) break;
    for (size_t i = 0; i < *n; ++i) buf[i] = static_cast<char>(std::toupper(buf[i]));
    if (co_await (*conn)->Write(asio::buffer(buf, *n))) break;
  }
  (*conn)->Close();
}

// n (from "n=" in the target, 1000 when absent) chunks of 16 KiB, 10 ms
// apart; the first stream served reports whether the client broke it off.
asio::awaitable<void> ServeStream(http::ResponseWriter& w, const std::string& target, Seen& seen) {
  int n = 1000;
  if (auto q = target.find("n="); q != std::string::npos) n = std::stoi(target.substr(q + 2));
  std::string chunk = Pattern(16 * 1024);
  // By default 1000 chunks of 16384 bytes, 16384000 in all, which with the pauses takes at least
  // ten seconds: time enough for a client to leave midway.
  w.Header().set("Content-Length", std::to_string(chunk.size() * n));
  bool broken = false;
  for (int i = 0; i < n && !broken; ++i) {
    // A failed write is the sign that the client has gone.
    if (co_await w.Write(asio::buffer(chunk))) broken = true;
    if (!broken) co_await Pause(10ms);
  }
  // A promise can be set only once and a second set_value would throw, so the exchange lets just
  // the first stream report.
  if (!seen.streamReported.exchange(true)) seen.streamBroken.set_value(broken);
}

}  // namespace

http::HandlerPtr TestOriginHandler(std::shared_ptr<Seen> seen) {
  return http::HandlerFunc([seen](const base::Context&, http::ResponseWriter& w,
                                  http::Request& req) -> asio::awaitable<void> {
    // Recorded before anything is answered, so a test that has the response will find its request
    // in seen.
    seen->Add(req.header);
    std::string target(req.header.target());
    // Without a "?" find gives npos and substr keeps the whole target.
    std::string path = target.substr(0, target.find('?'));
    if (path == "/headers") {
      // Names X-Secret as meant for this connection only: a proxy in between has to drop it along
      // with Keep-Alive, and let X-Public through.
      w.Header().set("Connection", "X-Secret");
      w.Header().set("X-Secret", "s");
      w.Header().set("Keep-Alive", "timeout=1");
      w.Header().set("X-Public", "p");
      co_await http::WriteResponse(w, 200, "text/plain", "ok");
    } else if (path == "/big") {
      co_await ServeBig(w, req);
    } else if (path == "/stalls") {
      co_await ServeStalling(w, req, target);
    } else if (path == "/chunked") {
      // No length is set, and each part is flushed by itself so that the body goes out in pieces.
      for (std::string_view part : {"abc", "def", "ghi"}) {
        co_await w.Write(asio::buffer(part));
        co_await w.Flush();
      }
    } else if (path == "/304") {
      w.Header().set("ETag", "\"v1\"");
      if (req.header["If-None-Match"] == "\"v1\"") {
        w.WriteHeader(304);
      } else {
        co_await http::WriteResponse(w, 200, "text/plain", "fresh");
      }
    } else if (path == "/204") {
      w.WriteHeader(204);
    } else if (path == "/echo") {
      std::string body;
      if (req.body) {
        auto all = co_await http::ReadAll(*req.body, 64 << 20);
        // A body that cannot be read in full, or is over 64 MiB, is echoed as an empty one.
        body = all ? *all : "";
      }
      co_await http::WriteResponse(w, 200, "application/octet-stream", body);
    } else if (path == "/slow") {
      co_await Pause(200ms);
      co_await http::WriteResponse(w, 200, "text/plain", "slow");
    } else if (path == "/cut") {
      // Promises 1000 bytes, sends ten and breaks off, so the client must notice a body cut short.
      w.Header().set("Content-Length", "1000");
      co_await w.Write(asio::buffer(std::string_view("0123456789")));
      w.Abort();
    } else if (path == "/ws") {
      co_await ServeUpperCaseEcho(w);
    } else if (path == "/stream") {
      co_await ServeStream(w, target, *seen);
    } else if (path == "/page" || path == "/PAGE") {
      w.Header().set("Strict-Transport-Security", "max-age=31536000");
      // Both paths give the same page; /PAGE differs only in the case of its content type, which
      // must be matched without regard to case.
      co_await http::WriteResponse(w, 200, path == "/page" ? "text/html; charset=utf-8" : "TEXT/HTML",
                                   SelfLinkPage());
    } else if (path == "/hsts") {
      w.Header().set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
      co_await http::WriteResponse(w, 200, "text/plain", "hsts");
    } else {
      co_await http::WriteText(w, 404, "not found");
    }
  });
}

}  // namespace tavro::testing
