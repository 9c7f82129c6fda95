#include "altls/front/proxyfront.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "altls/front/pac.h"
#include "base/http/server.h"
#include "base/http/tls.h"
#include "support/testsupport.h"
#include "support/tls_origin.h"

namespace asio = boost::asio;

namespace tavro::altls {
namespace {

namespace http = base::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
const std::vector<std::string> kZones = {"ulvo", "tavro", "rt"};
const std::string kStatusPath = "/tavro/status/0123456789abcdef0123456789abcdef";

// ---- a blocking loopback client on plain sockets (with a receive limit, so
// a misbehaving server fails the test instead of hanging it) ----

int Dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string ReadN(int fd, size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    ssize_t n = recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string ReadToEOF(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends `request`, ends the sending side and returns everything until the
// server closes.
std::string Exchange(uint16_t port, std::string_view request) {
  int fd = Dial(port);
  SendAll(fd, request);
  shutdown(fd, SHUT_WR);
  std::string out = ReadToEOF(fd);
  close(fd);
  return out;
}

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

Reply ParseReply(const std::string& raw) {
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// ---- the proxy front served by the real server loop on loopback ----

class ProxyServer {
 public:
  explicit ProxyServer(http::ServerOptions opts = {}) : opts_(opts), acceptor_(io_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
  }
  ~ProxyServer() {
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    if (served_.valid()) served_.wait_for(5s);
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  void Start(std::shared_ptr<const http::Handler> handler) {
    auto done = std::make_shared<std::promise<void>>();
    served_ = done->get_future();
    asio::co_spawn(
        io_,
        [this, handler, done]() -> asio::awaitable<void> {
          co_await http::Serve(acceptor_, handler, opts_);
          done->set_value();
        },
        asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

 private:
  http::ServerOptions opts_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::future<void> served_;
  std::vector<std::thread> threads_;
};

// Stands in for the TLS front: records the tunnel's name and the bytes that
// came with the CONNECT request, reads the tunnel to its end and sends
// everything back.
struct EchoFront {
  std::mutex mu;
  std::vector<std::string> names, prefixes;
  std::atomic<int> finished{0};

  asio::awaitable<void> handle(http::PrefixedSocket s, std::string name) {
    {
      std::lock_guard lock(mu);
      names.push_back(std::move(name));
      prefixes.emplace_back(s.pending());
    }
    std::string got;
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      got.append(buf, n);
    }
    co_await asio::async_write(s, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    s.next_layer().close(ignored);
    ++finished;
  }
};

// Stands in for the TLS front with a real TLS server: completes the handshake
// on the tunnel and answers one request with its own target.
struct TLSEndFront {
  testing::TestCert cert = testing::MakeTestCert({.host = "site.ulvo"});
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  std::atomic<int> handshakes{0};

  TLSEndFront() {
    ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
    ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  }

  asio::awaitable<void> handle(http::PrefixedSocket s, std::string) {
    asio::ssl::stream<http::PrefixedSocket> tls(std::move(s), ctx);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      ++handshakes;
      std::string req;
      auto [rec, n] = co_await asio::async_read_until(tls, asio::dynamic_buffer(req), "\r\n\r\n",
                                                      asio::as_tuple(asio::use_awaitable));
      if (!rec) {
        std::string line = req.substr(0, req.find("\r\n"));
        std::string body = "tls tunnel: " + line;
        std::string res = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
        // Closed without waiting for the client's close_notify: the answer
        // is sized, and the clients here never send one.
        co_await asio::async_write(tls, asio::buffer(res), asio::as_tuple(asio::use_awaitable));
      }
    }
    boost::system::error_code ignored;
    tls.next_layer().next_layer().close(ignored);
  }
};

// Stands in for the HTTP bridge: says what reached it.
http::HandlerPtr EchoBridge() {
  return http::HandlerFunc([](const base::Context&, http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
    std::string body = "bridged " + std::string(req.header.method_string()) + " host=" +
                       std::string(http::HostOf(req)) + " req.host=" + req.host +
                       " target=" + std::string(req.header.target());
    co_await http::WriteText(w, 200, body);
  });
}

http::HandlerPtr StatusPage() {
  return http::HandlerFunc([](const base::Context&, http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    co_await http::WriteText(w, 200, "the check page");
  });
}

// A proxy front as the service builds it, on a server of its own. `tweak`
// changes the front before it serves.
struct Proxy {
  explicit Proxy(bool upgrade, std::shared_ptr<const ProxyCreds> auth = nullptr, http::ServerOptions opts = {},
                 const std::function<void(ProxyFront&)>& tweak = nullptr)
      : server(opts) {
    front->Zones = kZones;
    front->TLS = TunnelTo(echo);
    front->HTTP = EchoBridge();
    front->PAC = PAC(kZones, server.address(), "");
    front->UpgradeHTTP = upgrade;
    front->Status = StatusPage();
    front->StatusPath = kStatusPath;
    front->Auth = std::move(auth);
    if (tweak) tweak(*front);
    server.Start(front);
  }
  ProxyServer server;
  std::shared_ptr<EchoFront> echo = std::make_shared<EchoFront>();
  std::shared_ptr<ProxyFront> front = std::make_shared<ProxyFront>();
};

const ProxyCreds kCreds{.User = "tavro-0123456789abcdef", .Pass = "00112233445566778899aabbccddeeff"};
const std::string kBasic = "Basic dGF2cm8tMDEyMzQ1Njc4OWFiY2RlZjowMDExMjIzMzQ0NTU2Njc3ODg5OWFhYmJjY2RkZWVmZg==";

// ---- pure helpers ----

TEST(InZones, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> zones;
    bool want;
  };
  const Case cases[] = {
      {"site.ulvo", kZones, true},
      {"SITE.Ulvo.", kZones, true},
      {" site.ulvo:443 ", kZones, true},
      {"ulvo", kZones, true},
      {"a.b.rt", kZones, true},
      {"evilulvo", kZones, false},
      {"ulvo.example", kZones, false},
      {"example.org", kZones, false},
      {"", kZones, false},
      {"site.tavro", {"", " ", "Tavro."}, true},
      {"anything", {"", " "}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(inZones(c.name, c.zones), c.want) << '"' << c.name << '"';
}

TEST(SplitHostPortDefault, Table) {
  struct Case {
    const char* in;
    const char* def;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"site.ulvo:443", "", "site.ulvo", "443"},
      {"SITE.Ulvo.:443", "", "site.ulvo", "443"},
      {"site.ulvo", "", "site.ulvo", ""},
      {"site.ulvo", "80", "site.ulvo", "80"},
      {"site.ulvo:", "80", "site.ulvo", ""},  // splits: the empty port is kept as written
      {"site.ulvo:0443", "", "site.ulvo", "0443"},
      {"[::1]:443", "", "::1", "443"},
      {"[::1]", "80", "[::1]", "80"},
      {"::1", "80", "::1", "80"},
      {"a:b:443", "", "a:b:443", ""},
      {"[a]b:443", "", "[a]b:443", ""},
  };
  for (const auto& c : cases) {
    auto [host, port] = splitHostPortDefault(c.in, c.def);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

// ---- dispatch over real sockets ----

// Which proxy front a request goes to.
enum Which { kPlain, kUpgrade, kAuth };

struct DispatchCase {
  std::string name;
  Which which;
  std::string request;
  unsigned status;
  std::string body;                           // exact; ignored when empty
  std::map<std::string, std::string> headers;  // must be present with these values
};

// Requests to the proxy fronts and their answers; `pac` is the PAC file.
std::vector<DispatchCase> DispatchCases(const std::string& pac) {
  const std::string only443 = "this proxy serves only Tavro Internet sites on :443\n";
  const std::string onlyHTTP = "this proxy serves only Tavro Internet sites over http:// and https://\n";
  return {
      {"pac", kPlain, "GET /proxy.pac?x=1 HTTP/1.1\r\nHost: p\r\n\r\n", 200, pac,
       {{"content-type", "application/x-ns-proxy-autoconfig"}, {"cache-control", "no-store"}}},
      {"pac any method", kPlain, "DELETE /proxy.pac HTTP/1.1\r\nHost: p\r\n\r\n", 200, pac, {}},
      {"pac case matters", kPlain, "GET /PROXY.PAC HTTP/1.1\r\nHost: p\r\n\r\n", 400, "not a proxy request\n",
       {{"content-type", "text/plain; charset=utf-8"}}},
      {"root", kPlain, "GET / HTTP/1.1\r\nHost: p\r\n\r\n", 400, "not a proxy request\n", {}},
      {"asterisk", kPlain, "OPTIONS * HTTP/1.1\r\nHost: p\r\n\r\n", 400, "not a proxy request\n", {}},
      {"status", kPlain, "GET " + kStatusPath + "?lang=de HTTP/1.1\r\nHost: p\r\n\r\n", 200, "the check page\n", {}},
      {"status prefix", kPlain, "GET /tavro/status/ HTTP/1.1\r\nHost: p\r\n\r\n", 400, "not a proxy request\n", {}},
      {"status longer", kPlain, "GET " + kStatusPath + "/x HTTP/1.1\r\nHost: p\r\n\r\n", 400,
       "not a proxy request\n", {}},
      {"status absolute", kPlain, "GET http://127.0.0.1" + kStatusPath + " HTTP/1.1\r\nHost: p\r\n\r\n", 403,
       onlyHTTP, {}},

      {"connect other port", kPlain, "CONNECT site.ulvo:8443 HTTP/1.1\r\nHost: site.ulvo:8443\r\n\r\n", 403,
       only443, {{"content-type", "text/plain; charset=utf-8"}}},
      {"connect no port", kPlain, "CONNECT site.ulvo HTTP/1.1\r\nHost: site.ulvo\r\n\r\n", 403, only443, {}},
      {"connect outside", kPlain, "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n", 403,
       only443, {}},
      {"connect suffix without dot", kPlain, "CONNECT evilulvo:443 HTTP/1.1\r\n\r\n", 403, only443, {}},
      // The target names the tunnel's end, whatever the Host field says.
      {"connect host field ignored", kPlain, "CONNECT example.org:443 HTTP/1.1\r\nHost: site.ulvo:443\r\n\r\n",
       403, only443, {}},
      {"connect lower-case method", kPlain, "connect site.ulvo:443 HTTP/1.1\r\n\r\n", 403, onlyHTTP, {}},

      {"http other port", kPlain, "GET http://site.ulvo:8080/ HTTP/1.1\r\nHost: site.ulvo:8080\r\n\r\n", 403,
       onlyHTTP, {}},
      {"http outside", kPlain, "GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n\r\n", 403, onlyHTTP, {}},
      {"https absolute", kPlain, "GET https://site.ulvo/ HTTP/1.1\r\nHost: site.ulvo\r\n\r\n", 403, onlyHTTP, {}},
      {"ftp absolute", kPlain, "GET ftp://site.ulvo/ HTTP/1.1\r\n\r\n", 403, onlyHTTP, {}},
      {"http no authority", kPlain, "GET http:/site.ulvo/ HTTP/1.1\r\n\r\n", 403, onlyHTTP, {}},
      {"http bridged", kPlain, "GET http://site.ulvo/a?b=1 HTTP/1.1\r\nHost: other.ulvo\r\n\r\n", 200,
       "bridged GET host=site.ulvo req.host=site.ulvo target=/a?b=1\n", {}},
      {"http bridged normalised", kPlain, "POST HTTP://User@SITE.Ulvo.:80 HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi",
       200, "bridged POST host=site.ulvo req.host=site.ulvo target=/\n", {}},
      {"http upgraded", kUpgrade, "GET http://site.ulvo/a?b=1 HTTP/1.1\r\nHost: site.ulvo\r\n\r\n", 307, "",
       {{"location", "https://site.ulvo/a?b=1"}}},
      // Neither a fragment nor userinfo travels on in the redirect.
      {"http upgraded normalised", kUpgrade, "GET http://SITE.Ulvo.:80/x/%41?q=%20#f HTTP/1.1\r\n\r\n", 307, "",
       {{"location", "https://site.ulvo/x/%41?q=%20"}}},
      {"http upgraded without userinfo", kUpgrade, "GET http://user:secret@site.ulvo/a HTTP/1.1\r\n\r\n", 307, "",
       {{"location", "https://site.ulvo/a"}}},
      // An "@" after the fragment mark is no userinfo: the name is the one
      // before it.
      {"http upgraded fragment before userinfo", kUpgrade, "GET http://site.ulvo#@evil.ulvo/ HTTP/1.1\r\n\r\n",
       307, "", {{"location", "https://site.ulvo"}}},
      {"http bridged fragment before userinfo", kPlain, "GET http://site.ulvo/p#@other.ulvo/x HTTP/1.1\r\n\r\n",
       200, "bridged GET host=site.ulvo req.host=site.ulvo target=/p\n", {}},
      {"http upgrade refuses too", kUpgrade, "GET http://site.ulvo:81/ HTTP/1.1\r\n\r\n", 403, onlyHTTP, {}},

      {"auth connect missing", kAuth, "CONNECT site.ulvo:443 HTTP/1.1\r\n\r\n", 407,
       "proxy authentication required\n", {{"proxy-authenticate", "Basic realm=\"Tavro\""}}},
      {"auth connect wrong case", kAuth,
       "CONNECT site.ulvo:443 HTTP/1.1\r\nProxy-Authorization: basic" + kBasic.substr(5) + "\r\n\r\n", 407,
       "proxy authentication required\n", {{"proxy-authenticate", "Basic realm=\"Tavro\""}}},
      {"auth comes before the zone check", kAuth, "CONNECT example.org:25 HTTP/1.1\r\n\r\n", 407,
       "proxy authentication required\n", {}},
      {"auth absolute missing", kAuth, "GET http://site.ulvo/ HTTP/1.1\r\n\r\n", 407,
       "proxy authentication required\n", {{"proxy-authenticate", "Basic realm=\"Tavro\""}}},
      {"auth absolute accepted", kAuth,
       "GET http://site.ulvo/ HTTP/1.1\r\nProxy-Authorization: " + kBasic + "\r\n\r\n", 200,
       "bridged GET host=site.ulvo req.host=site.ulvo target=/\n", {}},
      {"auth accepted then refused by port", kAuth,
       "CONNECT site.ulvo:80 HTTP/1.1\r\nProxy-Authorization: " + kBasic + "\r\n\r\n", 403, only443, {}},
      {"auth pac needs none", kAuth, "GET /proxy.pac HTTP/1.1\r\n\r\n", 200, "", {}},
      {"auth status needs none", kAuth, "GET " + kStatusPath + " HTTP/1.1\r\n\r\n", 200, "the check page\n", {}},
  };
}

TEST(ProxyFrontDispatch, Table) {
  Proxy plain(false);
  Proxy upgrade(true);
  Proxy auth(false, std::make_shared<ProxyCreds>(kCreds));
  for (const auto& c : DispatchCases(*plain.front->PAC)) {
    SCOPED_TRACE(c.name);
    const uint16_t port = c.which == kPlain ? plain.server.port()
                          : c.which == kUpgrade ? upgrade.server.port()
                                                : auth.server.port();
    Reply r = ParseReply(Exchange(port, c.request));
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    for (const auto& [k, v] : c.headers) EXPECT_EQ(r.headers[k], v) << k;
  }
  EXPECT_EQ(plain.echo->finished + upgrade.echo->finished + auth.echo->finished, 0) << "no tunnel was opened";
}

TEST(ProxyFrontDispatch, NoPACConfigured) {
  Proxy p(false, nullptr, {}, [](ProxyFront& f) { f.PAC.reset(); });
  Reply r = ParseReply(Exchange(p.server.port(), "GET /proxy.pac HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "not a proxy request\n");
}

// ---- tunnels ----

TEST(ProxyFrontConnect, AcceptedNamesGetTheRawLineAndTheirBytes) {
  Proxy p(false);
  Proxy auth(false, std::make_shared<ProxyCreds>(kCreds));
  struct Case {
    uint16_t port;
    std::string connect;
  };
  const Case cases[] = {
      {p.server.port(), "CONNECT site.ulvo:443 HTTP/1.1\r\nHost: site.ulvo:443\r\n\r\n"},
      {p.server.port(), "CONNECT SITE.Ulvo.:443 HTTP/1.1\r\n\r\n"},
      {p.server.port(), "CONNECT ulvo:443 HTTP/1.0\r\n\r\n"},
      {auth.server.port(),
       "CONNECT deep.site.rt:443 HTTP/1.1\r\nProxy-Authorization:   " + kBasic + "  \r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connect);
    // The tunnel's first bytes travel in the same write as the request; the
    // rest follows once the 200 line is in.
    const std::string early = "\x16\x03\x01\x00\x05hello";
    const std::string late = "\r\n\r\nGET / HTTP/1.1\r\n\r\n";
    int fd = Dial(c.port);
    SendAll(fd, c.connect + early);
    EXPECT_EQ(ReadN(fd, kEstablished.size()), kEstablished);
    SendAll(fd, late);
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(ReadToEOF(fd), early + late) << "exactly 39 bytes, then only the tunnel";
    close(fd);
  }
  // What arrived together with the request was handed over in front of the
  // socket (one small write on loopback arrives in one piece).
  std::lock_guard lock(p.echo->mu);
  ASSERT_EQ(p.echo->prefixes.size(), 3u);
  for (const auto& prefix : p.echo->prefixes) EXPECT_EQ(prefix, "\x16\x03\x01\x00\x05hello");
  // Each tunnel goes on with the name it was opened for, normalised.
  EXPECT_EQ(p.echo->names, (std::vector<std::string>{"site.ulvo", "site.ulvo", "ulvo"}));
}

TEST(ProxyFrontConnect, LargeFirstFlightArrivesUnchanged) {
  Proxy p(false);
  std::string flight(200 * 1024, '\0');
  for (size_t i = 0; i < flight.size(); ++i) flight[i] = static_cast<char>(i * 131 + i / 256);
  int fd = Dial(p.server.port());
  std::thread writer([&] {
    SendAll(fd, "CONNECT site.ulvo:443 HTTP/1.1\r\n\r\n" + flight);
    shutdown(fd, SHUT_WR);
  });
  std::string got = ReadToEOF(fd);
  writer.join();
  close(fd);
  ASSERT_EQ(got.size(), kEstablished.size() + flight.size());
  EXPECT_EQ(got.substr(0, kEstablished.size()), kEstablished);
  EXPECT_TRUE(got.substr(kEstablished.size()) == flight) << "tunnel bytes changed";
}

TEST(ProxyFrontConnect, TunnelOutlivesTheServerLimits) {
  // Header and idle limits far below the time the tunnel stays quiet: they
  // must not reach a connection that was handed over.
  Proxy p(false, nullptr, http::ServerOptions{.readHeaderTimeout = 100ms, .idleTimeout = 100ms});
  int fd = Dial(p.server.port());
  SendAll(fd, "CONNECT site.ulvo:443 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(ReadN(fd, kEstablished.size()), kEstablished);
  std::this_thread::sleep_for(500ms);
  SendAll(fd, "still here");
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadToEOF(fd), "still here");
  close(fd);
}

// Drives a TLS client by hand so its ClientHello can go out in the same
// packet as the CONNECT request.
class ManualTLSClient {
 public:
  explicit ManualTLSClient(const std::string& sni) : ctx_(SSL_CTX_new(TLS_client_method())) {
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
    SSL_set_tlsext_host_name(ssl_, sni.c_str());
  }
  ~ManualTLSClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  // Steps the handshake; true once it is complete.
  bool Step() { return SSL_do_handshake(ssl_) == 1; }
  std::string Outgoing() {
    std::string out;
    char buf[4096];
    int n;
    while ((n = BIO_read(out_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  void Incoming(std::string_view data) { BIO_write(in_, data.data(), static_cast<int>(data.size())); }
  void WriteApp(std::string_view s) { SSL_write(ssl_, s.data(), static_cast<int>(s.size())); }
  std::string ReadApp() {
    std::string out;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

TEST(ProxyFrontConnect, ClientHelloInTheConnectPacketCompletesTheHandshake) {
  ProxyServer server;
  auto tlsEnd = std::make_shared<TLSEndFront>();
  auto front = std::make_shared<ProxyFront>();
  front->Zones = kZones;
  front->TLS = TunnelTo(tlsEnd);
  server.Start(front);

  ManualTLSClient client("site.ulvo");
  ASSERT_FALSE(client.Step());
  const std::string hello = client.Outgoing();
  ASSERT_FALSE(hello.empty());
  int fd = Dial(server.port());
  SendAll(fd, "CONNECT site.ulvo:443 HTTP/1.1\r\nHost: site.ulvo:443\r\n\r\n" + hello);
  ASSERT_EQ(ReadN(fd, kEstablished.size()), kEstablished);
  char buf[16384];
  bool done = false;
  while (!done) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the TLS end gave up on the handshake";
    client.Incoming(std::string_view(buf, static_cast<size_t>(n)));
    done = client.Step();
    SendAll(fd, client.Outgoing());
  }
  client.WriteApp("GET /over-the-tunnel HTTP/1.1\r\nHost: site.ulvo\r\n\r\n");
  SendAll(fd, client.Outgoing());
  std::string answer;
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    client.Incoming(std::string_view(buf, static_cast<size_t>(n)));
    answer += client.ReadApp();
  }
  close(fd);
  EXPECT_EQ(tlsEnd->handshakes.load(), 1);
  EXPECT_EQ(ParseReply(answer).body, "tls tunnel: GET /over-the-tunnel HTTP/1.1");
}

TEST(ProxyFrontConnect, FloodLeavesNoDescriptorsBehind) {
  constexpr int kTunnels = 500;
  constexpr int kRefused = 100;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096 && lim.rlim_max > lim.rlim_cur) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 2 * (kTunnels + kRefused) + 100) GTEST_SKIP() << "descriptor limit too low";

  Proxy p(false);
  const size_t before = testing::OpenDescriptors();

  std::atomic<int> good{0}, refused{0}, bad{0};
  {
  asio::io_context io;
  auto one = [&](int i, bool tunnel) -> asio::awaitable<void> {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), p.server.port()},
                                          asio::as_tuple(asio::use_awaitable));
    if (cec) {
      ++bad;
      co_return;
    }
    const std::string payload = "payload-" + std::to_string(i);
    const std::string req = tunnel ? "CONNECT n" + std::to_string(i) + ".site.ulvo:443 HTTP/1.1\r\n\r\n" + payload
                                   : "CONNECT n" + std::to_string(i) + ".site.ulvo:22 HTTP/1.1\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
    s.shutdown(tcp::socket::shutdown_send);
    std::string got;
    co_await asio::async_read(s, asio::dynamic_buffer(got), asio::as_tuple(asio::use_awaitable));
    if (tunnel && got == std::string(kEstablished) + payload) {
      ++good;
    } else if (!tunnel && got.starts_with("HTTP/1.1 403 ")) {
      ++refused;
    } else {
      ++bad;
    }
  };
  for (int i = 0; i < kTunnels + kRefused; ++i) {
    asio::co_spawn(asio::make_strand(io), one(i, i % 6 != 5 || i >= 6 * kRefused), asio::detached);
  }
  io.run();
  }  // the client's io_context holds descriptors of its own
  EXPECT_EQ(good.load(), kTunnels);
  EXPECT_EQ(refused.load(), kRefused);
  EXPECT_EQ(bad.load(), 0);

  // The server closes its side of the refused connections when it reads
  // their end, and the tunnels' tasks finish just after closing theirs; give
  // them a moment, then every descriptor must be back.
  size_t after = testing::OpenDescriptors();
  for (int i = 0; i < 500 && (after != before || p.echo->finished.load() != kTunnels); ++i) {
    std::this_thread::sleep_for(10ms);
    after = testing::OpenDescriptors();
  }
  EXPECT_EQ(p.echo->finished.load(), kTunnels);
  EXPECT_EQ(after, before);
}

// ---- protocol errors ----

TEST(ProxyFrontServer, OversizedAndGarbageRequestsAreRefusedCleanly) {
  static constexpr char kTLSJunk[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 junk\r\n\r\n";
  Proxy p(false, nullptr, http::ServerOptions{.maxHeaderBytes = 16 * 1024});
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {"oversized header", "GET /proxy.pac HTTP/1.1\r\nX-Big: " + std::string(40 * 1024, 'a') + "\r\n\r\n", 431},
      {"oversized connect", "CONNECT site.ulvo:443 HTTP/1.1\r\nX-Big: " + std::string(40 * 1024, 'a') + "\r\n\r\n",
       431},
      {"tls to the proxy", std::string(kTLSJunk, sizeof kTLSJunk - 1), 400},
      {"not http", "HELLO THERE\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = Exchange(p.server.port(), c.request);
    Reply r = ParseReply(raw);
    EXPECT_EQ(r.status, c.status) << raw << "|" << errno;
  }
  EXPECT_EQ(p.echo->finished.load(), 0);
  // The proxy still serves after all that.
  EXPECT_EQ(ParseReply(Exchange(p.server.port(), "GET /proxy.pac HTTP/1.1\r\n\r\n")).status, 200u);
}

// ---- a real proxy client ----

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

TEST(ProxyFrontWithCurl, HttpHttpsAndCredentials) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const std::string curl = "curl -s --noproxy '' --max-time 10 ";

  Proxy upgrade(true);
  EXPECT_EQ(Shell(curl + "-o /dev/null -w '%{http_code} %{redirect_url}' -x http://" + upgrade.server.address() +
                " 'http://site.ulvo/a?b=1'"),
            "307 https://site.ulvo/a?b=1");

  auto tlsEnd = std::make_shared<TLSEndFront>();
  Proxy auth(false, std::make_shared<ProxyCreds>(kCreds), {}, [&](ProxyFront& f) { f.TLS = TunnelTo(tlsEnd); });
  const std::string proxy = "-x http://" + auth.server.address() + " ";
  const std::string creds = "--proxy-user " + kCreds.User + ":" + kCreds.Pass + " ";

  EXPECT_EQ(Shell(curl + proxy + "-o /dev/null -w '%{http_code}' http://site.ulvo/"), "407");
  EXPECT_EQ(Shell(curl + proxy + creds + "'http://Site.Ulvo/p?q=1'"),
            "bridged GET host=site.ulvo req.host=site.ulvo target=/p?q=1\n");
  EXPECT_EQ(Shell("curl -s --noproxy '*' --max-time 10 http://" + auth.server.address() + "/proxy.pac"),
            *auth.front->PAC);
  EXPECT_EQ(Shell(curl + proxy + "-k -o /dev/null -w '%{http_connect}' https://site.ulvo/"), "407");
  EXPECT_EQ(Shell(curl + proxy + creds + "-k https://site.ulvo/over/tls"), "tls tunnel: GET /over/tls HTTP/1.1");
  EXPECT_EQ(Shell(curl + proxy + creds + "-k -o /dev/null -w '%{http_connect}' https://example.org/"), "403");
  EXPECT_EQ(tlsEnd->handshakes.load(), 1);
}

TEST(ProxyFrontWithCurl, ConnectOverATLSConnectionCannotBeHandedOver) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  // The proxy served over TLS: the TLS front needs the raw socket, which a
  // TLS connection cannot give.
  auto echo = std::make_shared<EchoFront>();
  auto front = std::make_shared<ProxyFront>();
  front->Zones = kZones;
  front->TLS = TunnelTo(echo);
  const testing::TestCert cert = testing::MakeTestCert({.host = "127.0.0.1"});
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain(asio::buffer(cert.cert_pem));
  tls.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);

  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto strand = asio::make_strand(io);
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        tcp::socket sock(strand);
        auto [ec] = co_await acceptor.async_accept(sock, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        http::TlsStream stream(std::move(sock), tls.native_handle());
        if (auto hec = co_await stream.Handshake(http::TlsStream::Role::kServer)) co_return;
        co_await http::ServeConn(base::Context(), http::MakeConn(std::move(stream)), front);
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  const std::string out = Shell("curl -s --max-time 10 --proxy-insecure -k -o /dev/null -w '%{http_connect}' -x https://127.0.0.1:" + port +
                                " https://site.ulvo/");
  runner.join();
  EXPECT_EQ(out, "500");
  EXPECT_EQ(echo->finished.load(), 0);
}

}  // namespace
}  // namespace tavro::altls
