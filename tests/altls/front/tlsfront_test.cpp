#include "altls/front/tlsfront.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "altls/fetch/bridge.h"
#include "altls/core/diagnosis.h"
#include "altls/core/hostonly.h"
#include "altls/report/journal.h"
#include "base/context_asio.h"
#include "base/gofmt.h"
#include "support/testsupport.h"
#include "support/tls_origin.h"

namespace tavro::altls {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const std::string kQuestion = "— is the ULVO root installed and trusted in that browser?";

// Pins from a fixed table; a name not in it has published no key.
class StaticPins final : public PinSource {
 public:
  std::map<std::string, base::Result<PinSet>> table;
  asio::awaitable<base::Result<PinSet>> PinsFor(const base::Context&, std::string_view name) override {
    {
      std::lock_guard lock(mu_);
      ++asked_[hostOnly(name)];
    }
    auto it = table.find(hostOnly(name));
    if (it == table.end()) co_return PinSet{};
    co_return it->second;
  }
  // How often the pins of `name` were asked for.
  int Asked(const std::string& name) {
    std::lock_guard lock(mu_);
    return asked_[name];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> asked_;
};

// The fixture's pins, and addresses from a source of their own: one address
// for every name, except the names whose lookup never ends by itself (it
// waits until it is called off). Counts the lookups.
class PinsAndAddrs final : public PinSource, public AddrSource {
 public:
  PinsAndAddrs(std::shared_ptr<StaticPins> pins, std::string addr, std::set<std::string> hanging)
      : pins_(std::move(pins)), addr_(std::move(addr)), hanging_(std::move(hanging)) {}
  asio::awaitable<base::Result<PinSet>> PinsFor(const base::Context& ctx, std::string_view name) override {
    return pins_->PinsFor(ctx, name);
  }
  asio::awaitable<base::Result<std::string>> AddrFor(const base::Context& ctx, std::string_view name) override {
    std::string n = hostOnly(name);
    count(asked_, n);
    if (!hanging_.contains(n)) co_return addr_;
    co_await base::WaitDone(ctx);
    count(calledOff_, n);
    co_return base::Fail(ctx.Err());
  }
  int Asked(const std::string& name) { return get(asked_, name); }
  int CalledOff(const std::string& name) { return get(calledOff_, name); }

 private:
  void count(std::map<std::string, int>& m, const std::string& name) {
    std::lock_guard lock(mu_);
    ++m[name];
  }
  int get(std::map<std::string, int>& m, const std::string& name) {
    std::lock_guard lock(mu_);
    return m[name];
  }
  std::shared_ptr<StaticPins> pins_;
  std::string addr_;
  std::set<std::string> hanging_;
  std::mutex mu_;
  std::map<std::string, int> asked_, calledOff_;
};

// What the front reported, in order.
class Events {
 public:
  void Error(const std::string& name, const base::Error& err) {
    std::lock_guard lock(mu_);
    errors_.emplace_back(name, err);
    cv_.notify_all();
  }
  void Verified(const std::string& name, const PinSet& pins) {
    std::lock_guard lock(mu_);
    verified_.emplace_back(name, pins);
  }
  // The next reported failure; fails the test when none comes.
  std::pair<std::string, base::Error> NextError() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, seconds(30), [&] { return errors_.size() > taken_; })) {
      ADD_FAILURE() << "no failure was reported";
      return {};
    }
    return errors_[taken_++];
  }
  size_t errorCount() const {
    std::lock_guard lock(mu_);
    return errors_.size();
  }
  std::vector<std::pair<std::string, PinSet>> verified() const {
    std::lock_guard lock(mu_);
    return verified_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, base::Error>> errors_;
  std::vector<std::pair<std::string, PinSet>> verified_;
  size_t taken_ = 0;
};

std::string Subject(X509* cert, int nid) {
  std::string out;
  X509_NAME* name = X509_get_subject_name(cert);
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    if (!out.empty()) out += "|";
    out.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  return out;
}

std::string DER(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? n : 0);
  OPENSSL_free(der);
  return out;
}

// A blocking TLS client, as a browser would connect through the proxy.
class Client {
 public:
  struct Options {
    std::string sni;
    bool alpn = true;
    // PEM of a root to verify the server against; empty: no verification.
    // "-": verify against an empty trust store (the browser refuses).
    std::string trustPEM;
  };

  Client(tcp::endpoint ep, Options opts) : ctx_(ssl::context::tls_client), opts_(std::move(opts)) {
    if (opts_.trustPEM == "-") {
      ctx_.set_verify_mode(ssl::verify_peer);
    } else if (!opts_.trustPEM.empty()) {
      ctx_.add_certificate_authority(asio::buffer(opts_.trustPEM));
      ctx_.set_verify_mode(ssl::verify_peer);
    }
    stream_ = std::make_unique<ssl::stream<tcp::socket>>(io_, ctx_);
    stream_->next_layer().connect(ep);
    if (!opts_.sni.empty()) SSL_set_tlsext_host_name(stream_->native_handle(), opts_.sni.c_str());
    if (!opts_.trustPEM.empty() && opts_.trustPEM != "-") {
      stream_->set_verify_callback(ssl::host_name_verification(opts_.sni));
    }
    if (opts_.alpn) {
      static const unsigned char kProtos[] = "\x02h2\x08http/1.1";
      SSL_set_alpn_protos(stream_->native_handle(), kProtos, sizeof(kProtos) - 1);
    }
  }

  boost::system::error_code Handshake() {
    boost::system::error_code ec;
    stream_->handshake(ssl::stream_base::client, ec);
    return ec;
  }

  std::string ALPN() {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(stream_->native_handle(), &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

  X509* Peer() {
    peer_.reset(SSL_get1_peer_certificate(stream_->native_handle()));
    return peer_.get();
  }

  // Sends one request that closes the connection and returns the whole answer.
  std::string Get(std::string_view host, std::string_view path = "/") {
    std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
                      "\r\nConnection: close\r\n\r\n";
    boost::system::error_code ec;
    asio::write(*stream_, asio::buffer(req), ec);
    if (ec) return "write failed: " + ec.message();
    return ReadAll();
  }

  std::string ReadAll() {
    std::string out;
    std::array<char, 4096> buf;
    for (;;) {
      boost::system::error_code ec;
      size_t n = stream_->read_some(asio::buffer(buf), ec);
      out.append(buf.data(), n);
      if (ec) return out;
    }
  }

  ssl::stream<tcp::socket>& stream() { return *stream_; }

 private:
  asio::io_context io_;
  ssl::context ctx_;
  Options opts_;
  std::unique_ptr<ssl::stream<tcp::socket>> stream_;
  pki::X509Ptr peer_;
};

// A raw TCP client that speaks no TLS at all.
class RawClient {
 public:
  explicit RawClient(tcp::endpoint ep) : sock_(io_) { sock_.connect(ep); }
  void Send(std::string_view bytes) { asio::write(sock_, asio::buffer(bytes)); }
  // Everything the server sends until it closes the connection.
  std::string ReadToEnd() {
    std::string out;
    std::array<char, 4096> buf;
    for (;;) {
      boost::system::error_code ec;
      size_t n = sock_.read_some(asio::buffer(buf), ec);
      out.append(buf.data(), n);
      if (ec) return out;
    }
  }
  void Close() { sock_.close(); }

 private:
  asio::io_context io_;
  tcp::socket sock_;
};

using testing::ClientHello;

// Names used below. Zone "ulvo" is covered by the local authority (its names
// are terminated); zone "tavro" is not (its names are passed through).
constexpr const char* kSite = "site.ulvo";
constexpr const char* kNoPinCovered = "nopin.ulvo";
constexpr const char* kBroken = "broken.ulvo";
constexpr const char* kBrokenPass = "broken.tavro";
constexpr const char* kLocal = "check.tavro.ulvo";
constexpr const char* kBrokenLocal = "settings.tavro.ulvo";
constexpr const char* kPassSite = "site.tavro";
constexpr const char* kImpostor = "impostor.tavro";
constexpr const char* kNoPin = "nopin.tavro";

class TLSFrontTest : public ::testing::Test {
 protected:
  TLSFrontTest()
      : origin_(testing::TlsOriginOptions{
            .host = testing::UniqueLoopbackAddress(),
            .cert = testing::MakeTestCert({.host = "whatever.example"}),
            .handler = testing::HttpResponder({{"/", {.body = "hello from origin"}}}, originLog_),
        }),
        impostor_(testing::TlsOriginOptions{.host = testing::UniqueLoopbackAddress()}) {
    auto ca = OpenLocalCA(dir_.path(), {"ulvo"});
    if (!ca) throw std::runtime_error(ca.error().text());
    ca_ = *ca;

    PinSet sitePins{.Digests = {origin_.cert().pin}};
    pins_->table = {
        {kSite, sitePins},
        {kPassSite, sitePins},
        {kImpostor, sitePins},
        {kBroken, base::Fail(base::Errorf("%w: providers disagree", ErrChainUnavailable))},
        {kBrokenPass, base::Fail(base::Errorf("%w: providers disagree", ErrChainUnavailable))},
        {kBrokenLocal, base::Fail(base::Errorf("%w: providers disagree", ErrChainUnavailable))},
    };
    addrs_[kImpostor] = impostor_.address();
    auto addrOf = [this](const base::Context&, std::string_view name) -> asio::awaitable<base::Result<std::string>> {
      auto it = addrs_.find(std::string(name));
      co_return it != addrs_.end() ? it->second : origin_.address();
    };

    addrOf_ = addrOf;
    bridge_ = MakeBridge(pins_, addrOf);
    front_ = MakeFront();
  }

  // The options of a front wired to the fixture's pins, origins, authority
  // and bridge.
  TLSFrontOptions FrontOptions() {
    auto page = base::http::HandlerFunc(
        [](const base::Context&, base::http::ResponseWriter& w, base::http::Request& req) -> asio::awaitable<void> {
          co_await base::http::WriteText(w, 200, "local page, asked for " + std::string(base::http::HostOf(req)));
        });
    return {
        .Pins = pins_,
        .OriginAddr = addrOf_,
        .CA = ca_,
        .Bridge = bridge_,
        .OnVerified =
            [this](const std::string& name, const PinSet& pins) {
              journal_.verified(name, pins);
              events_.Verified(name, pins);
            },
        .OnError =
            [this](const std::string& name, const base::Error& err) {
              journal_.refused(name, err);
              events_.Error(name, err);
            },
        .Local = {{std::string(kLocal), page}, {std::string(kBrokenLocal), page}},
    };
  }
  std::shared_ptr<TLSFront> MakeFront(TLSFrontOptions o) { return std::make_shared<TLSFront>(std::move(o)); }
  std::shared_ptr<TLSFront> MakeFront() { return MakeFront(FrontOptions()); }
  // A front whose pins and addresses both come from `source`, asked at once.
  template <typename Source>
  std::shared_ptr<TLSFront> MakeFrontAsking(const std::shared_ptr<Source>& source) {
    TLSFrontOptions o = FrontOptions();
    o.Pins = source;
    o.OriginAddr = nullptr;
    o.Bridge = MakeBridge(source, nullptr);
    return MakeFront(std::move(o));
  }

  static std::shared_ptr<Bridge> MakeBridge(std::shared_ptr<PinSource> pins, OriginAddrFunc addrOf) {
    return std::make_shared<Bridge>(BridgeOptions{.Pins = std::move(pins), .OriginAddr = std::move(addrOf)});
  }

  ~TLSFrontTest() override { Stop(); }

  // Serves the fixture's front on a loopback listener (through Serve) and on
  // a second one that hands each connection over with the first bytes already
  // read, as the proxy front does with a ClientHello sent behind a CONNECT.
  void Start() {
    endpoint_ = Listen(front_, false);
    prefixEndpoint_ = Listen(front_, true);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  tcp::endpoint Listen(std::shared_ptr<TLSFront> f, bool withPrefix) {
    auto& a = listeners_.emplace_back(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (withPrefix) {
      asio::co_spawn(io_, AcceptWithPrefix(a, f), asio::detached);
    } else {
      asio::co_spawn(io_, [&a, f]() -> asio::awaitable<void> { co_await f->Serve(a); }, asio::detached);
    }
    return a.local_endpoint();
  }

  void Stop() {
    if (threads_.empty()) return;
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  static asio::awaitable<void> AcceptWithPrefix(tcp::acceptor& a, std::shared_ptr<TLSFront> f) {
    for (;;) {
      asio::any_io_executor strand = asio::make_strand(a.get_executor());
      auto [ec, sock] = co_await a.async_accept(strand, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(
          strand,
          [f, s = std::move(sock)]() mutable -> asio::awaitable<void> {
            std::array<char, 64 * 1024> buf;
            auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            co_await f->handle(base::http::PrefixedSocket(std::move(s), std::string(buf.data(), n)));
          },
          asio::detached);
    }
  }

  // Hands each connection over as the proxy front does with a CONNECT
  // tunnel opened for `name`, before a byte of it has come.
  tcp::endpoint ListenAsTunnelTo(std::shared_ptr<TLSFront> f, std::string name) {
    auto& a = listeners_.emplace_back(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto accept = [](tcp::acceptor& a, std::shared_ptr<TLSFront> f, std::string name) -> asio::awaitable<void> {
      for (;;) {
        asio::any_io_executor strand = asio::make_strand(a.get_executor());
        auto [ec, sock] = co_await a.async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(strand, f->handle(base::http::PrefixedSocket(std::move(sock)), name), asio::detached);
      }
    };
    asio::co_spawn(io_, accept(a, std::move(f), std::move(name)), asio::detached);
    return a.local_endpoint();
  }

  tcp::endpoint endpoint() const { return endpoint_; }
  tcp::endpoint prefixEndpoint() const { return prefixEndpoint_; }

  // Runs `aw` on an io_context of its own. A name's proof leaves its origin
  // connection idle in the bridge, watched by that context, so the bridge
  // closes its idle connections before the context goes.
  template <typename T>
  T RunHere(asio::awaitable<T> aw) {
    auto wrap = [](std::shared_ptr<Bridge> b, asio::awaitable<T> a) -> asio::awaitable<T> {
      T out = co_await std::move(a);
      b->ForgetIdle();
      co_return out;
    };
    return testing::RunCo(wrap(bridge_, std::move(aw)));
  }

  // First, so it goes last: the bridge's idle origin connections and the
  // front's connections use it until they are gone.
  asio::io_context io_;
  std::shared_ptr<testing::HttpLog> originLog_ = std::make_shared<testing::HttpLog>();
  testing::TempDir dir_;
  testing::TlsOrigin origin_;
  testing::TlsOrigin impostor_;
  std::shared_ptr<LocalCA> ca_;
  std::shared_ptr<StaticPins> pins_ = std::make_shared<StaticPins>();
  std::map<std::string, std::string> addrs_;
  std::shared_ptr<Bridge> bridge_;
  OriginAddrFunc addrOf_;
  std::shared_ptr<TLSFront> front_;
  checkJournal journal_;
  Events events_;

  std::list<tcp::acceptor> listeners_;
  tcp::endpoint endpoint_;
  tcp::endpoint prefixEndpoint_;
  std::vector<std::thread> threads_;
};

// ---- terminated connections ----

TEST_F(TLSFrontTest, TerminatesCoveredNameWithVerifiedLeaf) {
  std::atomic<int> bridgeVerified{0};
  bridge_ = std::make_shared<Bridge>(BridgeOptions{
      .Pins = pins_,
      .OriginAddr = addrOf_,
      .OnVerified = [&](const std::string&, const PinSet&) { ++bridgeVerified; },
  });
  front_ = MakeFront();
  Start();
  for (bool withPrefix : {false, true}) {
    SCOPED_TRACE(withPrefix ? "hello handed over as prefix" : "hello read from the socket");
    Client c(withPrefix ? prefixEndpoint() : endpoint(), {.sni = "Site.ULVO", .trustPEM = ca_->RootPEM()});
    auto ec = c.Handshake();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(c.ALPN(), "http/1.1");
    X509* leaf = c.Peer();
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(Subject(leaf, NID_commonName), kSite);
    EXPECT_EQ(Subject(leaf, NID_organizationName), "Tavro: checked against the blockchain");
    EXPECT_EQ(Subject(leaf, NID_organizationalUnitName),
              "site matched on-chain key " + origin_.cert().pin.substr(0, 16) + "\u2026");
    std::string answer = c.Get(kSite);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("hello from origin"), std::string::npos) << answer;
  }
  EXPECT_EQ(events_.errorCount(), 0u);
  // One cold visit, one of everything: the pins asked once per browser
  // connection (never again for the proof or the requests), one origin
  // connection, verified once. The connection that proved the key for the
  // leaf's note carried both requests (the second browser connection found
  // the leaf cached and asked for no second note).
  EXPECT_EQ(pins_->Asked(kSite), 2);
  EXPECT_EQ(origin_.accepted(), 1u);
  EXPECT_EQ(bridgeVerified.load(), 1);
}

// An origin that answers each burst of requests only once `width` of them
// are in, so a burst needs that many origin connections at once.
class BurstOrigin {
 public:
  explicit BurstOrigin(size_t width)
      : width_(width),
        origin_(testing::TlsOriginOptions{
            .host = testing::UniqueLoopbackAddress(),
            .cert = testing::MakeTestCert({.host = "burst.ulvo"}),
            .handler = [this](testing::TlsStream& s) { return Serve(s); },
            .threads = 2,
        }) {}
  testing::TlsOrigin& origin() { return origin_; }

 private:
  asio::awaitable<void> Serve(testing::TlsStream& s) {
    std::string in;
    std::array<char, 4096> buf;
    for (;;) {
      while (in.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        in.append(buf.data(), n);
      }
      in.erase(0, in.find("\r\n\r\n") + 4);
      size_t burst;
      {
        std::lock_guard lock(mu_);
        burst = arrived_++ / width_;
      }
      // Waits (10 s at most) until the burst is complete.
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 1000; ++i) {
        {
          std::lock_guard lock(mu_);
          if (arrived_ >= (burst + 1) * width_) break;
        }
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(kAnswer), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  size_t width_;
  std::mutex mu_;
  size_t arrived_ = 0;
  testing::TlsOrigin origin_;
};

TEST_F(TLSFrontTest, OriginConnectionsStayWithTheBrowserConnectionsBetweenBursts) {
  // Six browser connections, as a browser keeps to a site, and bursts of
  // six requests at once. Each origin connection stays with the browser
  // connection it served, so the second and third bursts open none; kept
  // only in the pool, all but its four idle ones would be closed after each
  // burst and dialled again in the next.
  constexpr size_t kWidth = 6;
  BurstOrigin burst(kWidth);
  pins_->table["burst.ulvo"] = PinSet{.Digests = {burst.origin().cert().pin}};
  addrs_["burst.ulvo"] = burst.origin().address();
  Start();
  std::vector<std::unique_ptr<Client>> browser;
  for (size_t i = 0; i < kWidth; ++i) {
    browser.push_back(std::make_unique<Client>(endpoint(), Client::Options{.sni = "burst.ulvo", .alpn = false}));
    ASSERT_FALSE(browser.back()->Handshake());
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::future<std::string>> answers;
    for (auto& c : browser) {
      answers.push_back(std::async(std::launch::async, [&c] {
        const std::string req = "GET / HTTP/1.1\r\nHost: burst.ulvo\r\n\r\n";
        boost::system::error_code ec;
        asio::write(c->stream(), asio::buffer(req), ec);
        std::string got;
        std::array<char, 4096> buf;
        while (!ec && !got.ends_with("\r\n\r\nok")) got.append(buf.data(), c->stream().read_some(asio::buffer(buf), ec));
        return got;
      }));
    }
    for (auto& a : answers) EXPECT_TRUE(a.get().starts_with("HTTP/1.1 200")) << round;
    EXPECT_EQ(burst.origin().accepted(), kWidth);
  }
  // When the browser connections go, their origin connections go back to
  // the pool, which keeps its four.
  browser.clear();
  EXPECT_TRUE(testing::WaitFor([&] {
    auto* pool = keepAlivePool(bridge_->transport().get());
    return pool && pool->IdleCount() == 4;
  }));
  EXPECT_EQ(events_.errorCount(), 0u);
}

TEST_F(TLSFrontTest, AddressesAreAskedBesideThePinsOnceAndCalledOffWithoutThem) {
  auto source = std::make_shared<PinsAndAddrs>(pins_, origin_.address(),
                                               std::set<std::string>{kNoPinCovered, kBrokenPass, kNoPin});
  auto front = MakeFrontAsking(source);
  Start();
  const tcp::endpoint ep = Listen(front, false);

  {
    SCOPED_TRACE("a covered name's first visit");
    Client c(ep, {.sni = kSite, .trustPEM = ca_->RootPEM()});
    ASSERT_FALSE(c.Handshake());
    EXPECT_EQ(Subject(c.Peer(), NID_organizationName), "Tavro: checked against the blockchain");
    std::string answer = c.Get(kSite);
    EXPECT_NE(answer.find("hello from origin"), std::string::npos) << answer;
    // The address asked beside the pins serves the proof, whose connection
    // then carries the request: nothing is asked or dialled twice.
    EXPECT_EQ(source->Asked(kSite), 1);
    EXPECT_EQ(pins_->Asked(kSite), 1);
    EXPECT_EQ(origin_.accepted(), 1u);
  }
  {
    SCOPED_TRACE("a passed-through name");
    Client c(ep, {.sni = kPassSite, .alpn = false});
    ASSERT_FALSE(c.Handshake());
    EXPECT_NE(c.Get(kPassSite).find("hello from origin"), std::string::npos);
    EXPECT_EQ(source->Asked(kPassSite), 1);
  }
  EXPECT_EQ(events_.errorCount(), 0u);

  // Without pins nothing is proved: the address lookup beside them is called
  // off, and the connection goes on (or ends) without waiting for it.
  {
    SCOPED_TRACE("a covered name without pins");
    Client c(ep, {.sni = kNoPinCovered, .trustPEM = ca_->RootPEM()});
    ASSERT_FALSE(c.Handshake());
    EXPECT_EQ(Subject(c.Peer(), NID_organizationName), "Tavro: site NOT verified");
    EXPECT_TRUE(c.Get(kNoPinCovered).starts_with("HTTP/1.1 502"));
  }
  for (const char* name : {kBrokenPass, kNoPin}) {
    SCOPED_TRACE(name);
    Client c(ep, {.sni = name, .alpn = false});
    EXPECT_TRUE(c.Handshake());  // closed without an answer
  }
  for (const char* name : {kNoPinCovered, kBrokenPass, kNoPin}) {
    EXPECT_TRUE(testing::WaitFor([&] { return source->CalledOff(name) == 1; })) << name;
    EXPECT_EQ(source->Asked(name), 1) << name;
  }
}

TEST_F(TLSFrontTest, ATunnelsNameIsLookedUpWhileItsHelloIsOnTheWay) {
  auto source = std::make_shared<PinsAndAddrs>(pins_, origin_.address(), std::set<std::string>{});
  auto front = MakeFrontAsking(source);
  Start();
  {
    SCOPED_TRACE("the hello asks for the tunnel's name");
    Client c(ListenAsTunnelTo(front, kSite), {.sni = kSite, .trustPEM = ca_->RootPEM()});
    // Nothing of the hello has been sent yet.
    ASSERT_TRUE(testing::WaitFor([&] { return pins_->Asked(kSite) == 1 && source->Asked(kSite) == 1; }));
    ASSERT_FALSE(c.Handshake());
    EXPECT_EQ(Subject(c.Peer(), NID_organizationName), "Tavro: checked against the blockchain");
    EXPECT_NE(c.Get(kSite).find("hello from origin"), std::string::npos);
    // What was asked early serves the connection: nothing is asked twice.
    EXPECT_EQ(pins_->Asked(kSite), 1);
    EXPECT_EQ(source->Asked(kSite), 1);
    EXPECT_EQ(origin_.accepted(), 1u);
  }
  {
    SCOPED_TRACE("the hello asks for another name, which decides");
    Client c(ListenAsTunnelTo(front, kNoPinCovered), {.sni = kPassSite, .alpn = false});
    ASSERT_FALSE(c.Handshake());
    EXPECT_NE(c.Get(kPassSite).find("hello from origin"), std::string::npos);
    EXPECT_EQ(pins_->Asked(kPassSite), 1);
    EXPECT_EQ(pins_->Asked(kNoPinCovered), 1);
  }
  EXPECT_EQ(events_.errorCount(), 0u);
}

TEST_F(TLSFrontTest, LocalPageServedByServerNameNotHost) {
  Start();
  // A reserved name whose chain lookup fails is served all the same: the
  // settings page must stay reachable to mend the providers.
  {
    Client broken(endpoint(), {.sni = kBrokenLocal, .trustPEM = ca_->RootPEM()});
    ASSERT_FALSE(broken.Handshake());
    EXPECT_EQ(Subject(broken.Peer(), NID_organizationName), "Tavro: a page of this computer");
    EXPECT_TRUE(broken.Get(kBrokenLocal).starts_with("HTTP/1.1 200"));
  }
  Client c(endpoint(), {.sni = kLocal, .trustPEM = ca_->RootPEM()});
  ASSERT_FALSE(c.Handshake());
  X509* leaf = c.Peer();
  EXPECT_EQ(Subject(leaf, NID_organizationName), "Tavro: a page of this computer");
  EXPECT_EQ(Subject(leaf, NID_organizationalUnitName), "served by Tavro Browser");
  std::string answer = c.Get("site.ulvo");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("local page, asked for site.ulvo"), std::string::npos) << answer;
  EXPECT_EQ(origin_.accepted(), 0u);
}

TEST_F(TLSFrontTest, CoveredNameWithoutPinsTerminatesUnverified) {
  Start();
  Client c(endpoint(), {.sni = kNoPinCovered, .trustPEM = ca_->RootPEM()});
  ASSERT_FALSE(c.Handshake());
  X509* leaf = c.Peer();
  EXPECT_EQ(Subject(leaf, NID_organizationName), "Tavro: site NOT verified");
  EXPECT_EQ(Subject(leaf, NID_organizationalUnitName), "the page explains why");
  std::string answer = c.Get(kNoPinCovered);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502")) << answer;
  EXPECT_NE(answer.find(std::string(ErrNoPin.text())), std::string::npos) << answer;
}

TEST_F(TLSFrontTest, CoveredNameWhoseChainFailsGetsTheExplainingPage) {
  Start();
  Diagnosis d = Diagnose(kBroken, base::Errorf("%w: x", ErrChainUnavailable), false);
  EXPECT_EQ(d.Kind, "chain_unavailable");
  // Each connection asks the providers once: the failure its handshake met
  // makes the leaf's note and answers its first request.
  for (int conn = 1; conn <= 2; ++conn) {
    SCOPED_TRACE(conn == 1 ? "leaf issued" : "leaf from the cache");
    Client c(endpoint(), {.sni = kBroken, .trustPEM = ca_->RootPEM()});
    ASSERT_FALSE(c.Handshake());
    EXPECT_EQ(Subject(c.Peer(), NID_organizationName), "Tavro: site NOT verified");
    std::string answer = c.Get(kBroken);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 502")) << answer;
    EXPECT_NE(answer.find(htmlEscape(d.Headline)), std::string::npos) << answer;
    EXPECT_EQ(pins_->Asked(kBroken), conn);
  }
  EXPECT_EQ(origin_.accepted(), 0u);
}

TEST_F(TLSFrontTest, BrowserRefusingTheLeafIsItsOwnKind) {
  Start();
  Client c(endpoint(), {.sni = kSite, .trustPEM = "-"});
  EXPECT_TRUE(c.Handshake());
  auto [name, err] = events_.NextError();
  EXPECT_EQ(name, kSite);
  EXPECT_TRUE(err.Is(ErrBrowserRefusedCertificate)) << err.text();
  EXPECT_TRUE(err.text().starts_with(std::string(ErrBrowserRefusedCertificate.text()) + " for site.ulvo ("))
      << err.text();
  EXPECT_TRUE(err.text().ends_with(kQuestion)) << err.text();
  // The browser's own doing says nothing about the site.
  EXPECT_TRUE(journal_.snapshot().empty());
}

TEST_F(TLSFrontTest, BrowserLeavingMidHandshakeIsAbandoned) {
  Start();
  RawClient c(endpoint());
  c.Send(ClientHello(kSite));
  c.Close();
  auto [name, err] = events_.NextError();
  EXPECT_EQ(name, kSite);
  EXPECT_TRUE(err.Is(ErrHandshakeAbandoned)) << err.text();
  EXPECT_EQ(err.text(), std::string(ErrHandshakeAbandoned.text()) + " (site.ulvo)");
}

TEST_F(TLSFrontTest, AClientThatStallsAfterItsHelloIsClosedAtTheLimit) {
  TLSFrontOptions o = FrontOptions();
  o.HandshakeTimeout = std::chrono::milliseconds(300);
  front_ = MakeFront(std::move(o));
  Start();
  RawClient c(endpoint());
  c.Send(ClientHello(kSite));
  // Nothing more is sent: the front answers the hello, then gives up.
  auto [name, err] = events_.NextError();
  EXPECT_EQ(name, kSite);
  EXPECT_TRUE(err.Is(ErrHandshakeAbandoned)) << err.text();
  EXPECT_EQ(err.text(), std::string(ErrHandshakeAbandoned.text()) +
                            " (site.ulvo): no finished TLS handshake within 300ms");
  EXPECT_FALSE(c.ReadToEnd().empty());  // the server's flight came, then the end
}

TEST_F(TLSFrontTest, HandshakesUnderWayAreBounded) {
  TLSFrontOptions o = FrontOptions();
  o.MaxHandshakes = 2;
  o.HandshakeTimeout = std::chrono::seconds(2);
  front_ = MakeFront(std::move(o));
  Start();
  RawClient first(endpoint());
  first.Send(ClientHello(kSite));  // stalls in the local handshake
  RawClient second(endpoint());    // stalls before its hello
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  RawClient third(endpoint());
  third.Send(ClientHello(kSite));
  EXPECT_EQ(third.ReadToEnd(), "");  // closed at once, nothing answered
  auto [name, err] = events_.NextError();
  EXPECT_EQ(name, "");
  EXPECT_EQ(err.text(), "altls: 2 TLS handshakes are under way already, so new connections are closed at once");

  // Once the stalled ones have timed out, handshakes go on.
  std::map<std::string, int> kinds;
  for (int i = 0; i < 2; ++i) ++kinds[events_.NextError().second.text().substr(0, 20)];
  Client ok(endpoint(), {.sni = kSite});
  EXPECT_FALSE(ok.Handshake());
}

// ---- passed-through connections ----

TEST_F(TLSFrontTest, PassesThroughToTheOriginEndToEnd) {
  Start();
  for (bool withPrefix : {false, true}) {
    SCOPED_TRACE(withPrefix ? "hello handed over as prefix" : "hello read from the socket");
    size_t before = origin_.handshakes().size();
    Client c(withPrefix ? prefixEndpoint() : endpoint(), {.sni = kPassSite, .alpn = false});
    auto ec = c.Handshake();
    ASSERT_FALSE(ec) << ec.message();
    // The browser talks TLS with the origin itself: its certificate, not a leaf of ours.
    EXPECT_EQ(DER(c.Peer()), origin_.cert().cert_der);
    std::string answer = c.Get(kPassSite);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("hello from origin"), std::string::npos) << answer;
    // The probe and the browser's own connection, which carried its name.
    auto hs = origin_.handshakes();
    ASSERT_EQ(hs.size(), before + 2);
    EXPECT_EQ(hs.back().server_name, kPassSite);
  }
  EXPECT_EQ(events_.errorCount(), 0u);
  auto verified = events_.verified();
  ASSERT_EQ(verified.size(), 2u);
  EXPECT_EQ(verified[0].first, kPassSite);
  EXPECT_EQ(verified[0].second.Digests, std::vector<std::string>{origin_.cert().pin});
  auto journal = journal_.snapshot();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].Name, kPassSite);
  EXPECT_TRUE(journal[0].Verified);
}

TEST_F(TLSFrontTest, TunnelPassesHalfCloses) {
  // The origin says goodbye and ends its side; it then still hears the client
  // (raw bytes after the TLS handshake, so the test sees the TCP directions).
  auto heard = std::make_shared<std::promise<std::string>>();
  testing::TlsOrigin halfClosing(testing::TlsOriginOptions{
      .host = testing::UniqueLoopbackAddress(),
      .cert = origin_.cert(),
      .handler = [heard](testing::TlsStream& s) -> asio::awaitable<void> {
        if (s.native_handle() == nullptr) co_return;
        co_await asio::async_write(s, asio::buffer(std::string("bye")), asio::as_tuple(asio::use_awaitable));
        s.next_layer().shutdown(tcp::socket::shutdown_send);
        std::string got;
        std::array<char, 256> buf;
        for (;;) {
          auto [ec, n] = co_await s.next_layer().async_read_some(asio::buffer(buf),
                                                                 asio::as_tuple(asio::use_awaitable));
          got.append(buf.data(), n);
          if (ec) break;
        }
        // The front's probe connection ends without a word; only the tunnel talks.
        if (!got.empty()) heard->set_value(got);
      },
  });
  addrs_["half.tavro"] = halfClosing.address();
  pins_->table["half.tavro"] = PinSet{.Digests = {origin_.cert().pin}};
  Start();

  Client c(endpoint(), {.sni = "half.tavro", .alpn = false});
  ASSERT_FALSE(c.Handshake());
  // The origin's "bye", then the end of its direction.
  EXPECT_EQ(c.ReadAll(), "bye");
  // Our direction is still open: raw bytes still reach the origin.
  asio::write(c.stream().next_layer(), asio::buffer(std::string("still here")));
  c.stream().next_layer().shutdown(tcp::socket::shutdown_send);
  auto got = heard->get_future();
  ASSERT_EQ(got.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(got.get(), "still here");
}

// ---- refusals ----

TEST_F(TLSFrontTest, RefusalsBeforeAnyHandshake) {
  struct Case {
    const char* sni;
    const base::ErrorKind* kind;
    std::string text;  // exact; empty: only the kind is checked
  };
  const Case cases[] = {
      {kNoPin, &ErrNoPin, std::string(ErrNoPin.text()) + ": nopin.tavro"},
      // Passed through, a name whose pins cannot be had has no handshake to explain it on.
      {kBrokenPass, &ErrChainUnavailable, std::string(ErrChainUnavailable.text()) + ": providers disagree"},
      {kImpostor, &ErrPinMismatch, ""},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sni);
    Client client(endpoint(), {.sni = c.sni});
    EXPECT_TRUE(client.Handshake());  // closed without a word
    auto [name, err] = events_.NextError();
    EXPECT_EQ(name, c.sni);
    EXPECT_TRUE(err.Is(*c.kind)) << err.text();
    if (!c.text.empty()) {
      EXPECT_EQ(err.text(), c.text);
    }
  }
  auto journal = journal_.snapshot();
  EXPECT_EQ(journal.size(), std::size(cases));
  for (const auto& e : journal) EXPECT_FALSE(e.Verified) << e.Name;
}

TEST_F(TLSFrontTest, CaptureFailuresReportNoName) {
  TLSFrontOptions o = FrontOptions();
  o.HandshakeTimeout = std::chrono::milliseconds(200);
  front_ = MakeFront(std::move(o));
  Start();
  {
    SCOPED_TRACE("garbage instead of a ClientHello");
    RawClient c(endpoint());
    c.Send("GET / HTTP/1.1\r\nHost: site.ulvo\r\n\r\n");
    EXPECT_EQ(c.ReadToEnd(), "");  // nothing at all comes back, not even an alert
    auto [name, err] = events_.NextError();
    EXPECT_EQ(name, "");
    EXPECT_TRUE(err.Is(ErrNoPin));
    EXPECT_TRUE(err.text().starts_with(std::string(ErrNoPin.text()) + ": could not read the TLS client hello: "))
        << err.text();
  }
  {
    SCOPED_TRACE("a client that sends nothing");
    RawClient c(endpoint());
    EXPECT_EQ(c.ReadToEnd(), "");  // closed once the capture limit passed
    auto [name, err] = events_.NextError();
    EXPECT_EQ(name, "");
    EXPECT_TRUE(err.Is(ErrNoPin));
    EXPECT_TRUE(err.text().starts_with(std::string(ErrNoPin.text()) + ": could not read the TLS client hello: "))
        << err.text();
  }
  {
    SCOPED_TRACE("no server name");
    Client c(endpoint(), {.sni = ""});
    EXPECT_TRUE(c.Handshake());
    auto [name, err] = events_.NextError();
    EXPECT_EQ(name, "");
    EXPECT_EQ(err.text(), std::string(ErrNoPin.text()) + ": the connection carried no server name");
  }
  EXPECT_TRUE(journal_.snapshot().empty());
}

TEST_F(TLSFrontTest, MissingPartsAreReported) {
  struct Case {
    const char* what;
    std::function<void(TLSFrontOptions&)> change;
    const char* sni;
    std::string text;
  };
  const Case cases[] = {
      {"no pin source", [](TLSFrontOptions& f) { f.Pins = nullptr; }, kSite,
       std::string(ErrNoPin.text()) + ": no pin source is configured"},
      {"no bridge", [](TLSFrontOptions& f) { f.Bridge = nullptr; }, kSite,
       std::string(ErrNoPin.text()) + ": no bridge is configured for the trusted path"},
      // Without an authority nothing is terminated: a name without pins is refused.
      {"no authority", [](TLSFrontOptions& f) { f.CA = nullptr; }, kNoPinCovered,
       std::string(ErrNoPin.text()) + ": nopin.ulvo"},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TLSFrontOptions o = FrontOptions();
    c.change(o);
    auto f = MakeFront(std::move(o));
    Client client(Listen(f, false), {.sni = c.sni});
    EXPECT_TRUE(client.Handshake());
    auto [name, err] = events_.NextError();
    EXPECT_EQ(name, c.sni);
    EXPECT_EQ(err.text(), c.text);
  }
}

// ---- certificates ----

TEST_F(TLSFrontTest, NoteNamesTheCheckResult) {
  std::string other1(64, '1');
  std::string other2(64, '2');
  pins_->table["three.ulvo"] = PinSet{.Digests = {origin_.cert().pin, other1, other2}};
  const std::string pin16 = origin_.cert().pin.substr(0, 16) + "\u2026";
  struct Case {
    const char* name;
    bool withBridge;
    std::string org;
    std::vector<std::string> units;
    bool verified;
  };
  const Case cases[] = {
      {kLocal, true, "Tavro: a page of this computer", {"served by Tavro Browser"}, true},
      {kSite, false, "", {}, false},
      {kNoPinCovered, true, "Tavro: site NOT verified", {"the page explains why"}, false},
      {kSite, true, "Tavro: checked against the blockchain", {"site matched on-chain key " + pin16}, true},
      {"three.ulvo", true, "Tavro: checked against the blockchain", {"site matched on-chain key " + pin16 + " (+2)"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSFrontOptions o = FrontOptions();
    o.Bridge = c.withBridge ? bridge_ : nullptr;
    front_ = MakeFront(std::move(o));
    auto [note, verified] = RunHere(front_->noteFor(c.name));
    EXPECT_EQ(note.Organization, c.org);
    EXPECT_EQ(note.Units, c.units);
    EXPECT_EQ(verified, c.verified);
  }
}

TEST_F(TLSFrontTest, CertificateCacheLifetimes) {
  auto now = std::make_shared<std::atomic<TLSFront::Time>>(std::chrono::system_clock::now());
  front_->setClock([now] { return now->load(); });
  auto cert = [&](const char* name) {
    auto c = RunHere(front_->certFor(name));
    EXPECT_TRUE(c.has_value()) << c.error().text();
    return c ? *c : nullptr;
  };
  const auto t0 = now->load();

  // A name that verifies keeps its leaf for an hour.
  auto verified = cert(kSite);
  now->store(t0 + minutes(59));
  EXPECT_EQ(cert(kSite), verified);
  now->store(t0 + minutes(61));
  auto renewed = cert(kSite);
  EXPECT_NE(renewed, verified);

  // One that does not, for a minute.
  now->store(t0);
  auto unverified = cert(kNoPinCovered);
  now->store(t0 + seconds(59));
  EXPECT_EQ(cert(kNoPinCovered), unverified);
  now->store(t0 + seconds(61));
  EXPECT_NE(cert(kNoPinCovered), unverified);

  auto empty = testing::RunCo(front_->certFor(""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), std::string(ErrNoPin.text()) + ": the browser sent no server name");
}

TEST_F(TLSFrontTest, CertificateCacheEmptiesAtItsBound) {
  // Notes need no origin; every leaf is held for a minute.
  TLSFrontOptions o = FrontOptions();
  o.Bridge = nullptr;
  front_ = MakeFront(std::move(o));
  auto cert = [&](const std::string& name) {
    auto c = testing::RunCo(front_->certFor(name));
    EXPECT_TRUE(c.has_value()) << c.error().text();
    return c ? *c : nullptr;
  };
  auto first = cert("n0.ulvo");
  for (size_t i = 1; i < maxCachedCerts; ++i) cert("n" + std::to_string(i) + ".ulvo");
  EXPECT_EQ(cert("n0.ulvo"), first);  // 512 names held, the first still cached
  cert("one-more.ulvo");                 // the 513th empties the cache
  EXPECT_NE(cert("n0.ulvo"), first);
}

TEST(TLSFrontServe, EndsWhenTheListenerCloses) {
  TLSFront front;
  auto err = testing::RunCo([&]() -> asio::awaitable<base::Error> {
    tcp::acceptor listener(co_await asio::this_coro::executor,
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::post(listener.get_executor(), [&] { listener.close(); });
    co_return co_await front.Serve(listener);
  }());
  EXPECT_TRUE(err.Is(base::ErrClosed)) << err.text();
}

TEST(TLSFrontServe, RunningOutOfDescriptorsPassesAndServingGoesOn) {
  asio::io_context io;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reported;
  auto front = std::make_shared<TLSFront>(TLSFrontOptions{.OnError = [&](const std::string&, const base::Error& err) {
    std::lock_guard lock(mu);
    reported.push_back(err.text());
    cv.notify_all();
  }});
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<bool> ended{false};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await front->Serve(listener);
        ended = true;
      },
      asio::detached);
  std::thread runner([&] { io.run(); });

  // The client's socket exists before the descriptors run out, so only the
  // front's accept meets the limit.
  asio::io_context clientIO;
  tcp::socket client(clientIO);
  client.open(tcp::v4());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int firstFree = 0;
  while (fcntl(firstFree, F_GETFD) != -1 || errno != EBADF) ++firstFree;
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(firstFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  client.connect(listener.local_endpoint());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(ended.load()) << "the front stopped accepting";

  // The waiting connection is taken once descriptors are back.
  asio::write(client, asio::buffer(testing::ClientHello("")));
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, seconds(10), [&] { return !reported.empty(); }));
    if (!reported.empty()) {
      EXPECT_EQ(reported.front(), std::string(ErrNoPin.text()) + ": the connection carried no server name");
    }
  }
  asio::post(listener.get_executor(), [&] { listener.close(); });
  runner.join();
  EXPECT_TRUE(ended.load());
}

TEST(HandshakeFailure, Kinds) {
  auto sslError = [](int reason) {
    return boost::system::error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)),
                                     asio::error::get_ssl_category());
  };
  struct Case {
    boost::system::error_code ec;
    const base::ErrorKind* kind;
    std::string text;
  };
  const std::string refused = std::string(ErrBrowserRefusedCertificate.text());
  const std::string abandoned = std::string(ErrHandshakeAbandoned.text()) + " (site.ulvo)";
  const Case cases[] = {
      {sslError(SSL_R_TLSV1_ALERT_UNKNOWN_CA), &ErrBrowserRefusedCertificate,
       refused + " for site.ulvo (remote error: tls: unknown CA) " + kQuestion},
      {sslError(SSL_R_SSLV3_ALERT_BAD_CERTIFICATE), &ErrBrowserRefusedCertificate,
       refused + " for site.ulvo (remote error: tls: bad certificate) " + kQuestion},
      {asio::error::eof, &ErrHandshakeAbandoned, abandoned},
      {asio::ssl::error::stream_truncated, &ErrHandshakeAbandoned, abandoned},
      {asio::error::connection_reset, &ErrHandshakeAbandoned, abandoned},
      {asio::error::operation_aborted, &ErrHandshakeAbandoned, abandoned},
      {sslError(SSL_R_NO_SHARED_CIPHER), nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ec.message());
    base::Error err = TLSFront::handshakeFailure("site.ulvo", c.ec);
    if (c.kind) {
      EXPECT_TRUE(err.Is(*c.kind)) << err.text();
      EXPECT_EQ(err.text(), c.text);
    } else {
      EXPECT_TRUE(err.kinds().empty()) << err.text();
      EXPECT_TRUE(err.text().starts_with("the TLS handshake with the browser failed for site.ulvo: ")) << err.text();
    }
  }
}

}  // namespace
}  // namespace tavro::altls
