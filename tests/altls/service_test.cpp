// The bridge service's lifecycle on loopback: configuration checks, listeners
// and their ports, restarts, stopping with connections open, and the wiring
// of the reserved local pages. The chain reader points at an address where
// nothing listens: starting asks the chain nothing (its warm-up of the
// provider connections fails, which changes nothing).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "altls/lookup/chaincalls.h"
#include "altls/core/diagnosis.h"
#include "altls/authority/localca.h"
#include "altls/service.h"
#include "http/http_testkit.h"
#include "support/testsupport.h"
#include "support/tls_origin.h"

namespace asio = boost::asio;

namespace tavro::altls {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using tcp = asio::ip::tcp;
namespace http = base::http;

const std::vector<std::string> kZones{"ulvo", "tavro", "rt"};
constexpr std::string_view kRegistry = "0x00000000000000000000000000000000000000aa";

// Whether something accepts TCP connections at 127.0.0.1:port.
// Whether this process holds a socket listening on `port`. Asked of the
// kernel's socket table rather than by connecting: tests running alongside
// may bind a port the service let go, and that is no listener of ours.
bool Listening(int port) {
  std::set<std::string> ours;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // "socket:[inode]"
    if (!ec && target.starts_with("socket:[")) ours.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && ours.count(inode)) return true;
    }
  }
  return false;
}

std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// One request through the proxy; the whole response.
boost::beast::http::response<boost::beast::http::string_body> Ask(int proxyPort, const std::string& request) {
  tavro::testing::RawClient c(Addr(proxyPort));
  c.Send(request);
  return c.Read();
}

std::string Get(int proxyPort, const std::string& target, const std::string& host) {
  return Ask(proxyPort, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n").body();
}

std::shared_ptr<ChainPins> UnreachableChain() {
  return std::make_shared<ChainPins>(std::vector<std::string>{"http://127.0.0.1:9"}, std::string(kRegistry));
}

void Direct(ServiceOptions& s) {
  s.Direct = true;
  s.Zones = kZones;
  s.Chain = UnreachableChain();
  s.Threads = 2;
}

TEST(ServiceConfig, ErrorsComeInOrderAndBindNothing) {
  base::DialFunc dial = [](const base::Context&, std::string, std::string)
      -> asio::awaitable<base::Result<tcp::socket>> { co_return base::Fail(base::Error::New("no")); };
  struct Case {
    const char* what;
    std::function<void(ServiceOptions&)> setup;
    const char* want;
  };
  const Case cases[] = {
      {"no chain reader (and no zones)",
       [](ServiceOptions& s) { s.Direct = true; },
       "altls: the direct mode needs a chain reader"},
      {"no provider (and a dialer)",
       [&](ServiceOptions& s) {
         s.Direct = true;
         s.Chain = std::make_shared<ChainPins>(std::vector<std::string>{}, std::string(kRegistry));
         s.Dial = dial;
       },
       "altls: the direct mode reads the chain itself, and no RPC or registry is configured"},
      {"no registry",
       [](ServiceOptions& s) {
         Direct(s);
         s.Chain = std::make_shared<ChainPins>(std::vector<std::string>{"http://127.0.0.1:9"}, "");
       },
       "altls: the direct mode reads the chain itself, and no RPC or registry is configured"},
      {"a dialer on the service (and no zones)",
       [&](ServiceOptions& s) {
         Direct(s);
         s.Zones.clear();
         s.Dial = dial;
       },
       "altls: the direct mode was given a tunnel dialer — refusing to guess which path was meant"},
      {"a dialer on the chain reader",
       [&](ServiceOptions& s) {
         Direct(s);
         s.Chain->Dial = dial;
       },
       "altls: the direct mode was given a tunnel dialer — refusing to guess which path was meant"},
      {"no zones",
       [](ServiceOptions& s) {
         Direct(s);
         s.Zones.clear();
       },
       "altls: the direct mode needs the zones its proxy serves"},
      {"resolver mode without an address",
       [](ServiceOptions& s) { s.Chain = UnreachableChain(); },
       "altls: no resolver address — the ulvo internet cannot verify anything"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceOptions o;
    c.setup(o);
    const size_t before = testing::OpenDescriptors();
    Service s(std::move(o));
    base::Error err = s.Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_FALSE(s.Running());
    EXPECT_EQ(s.Ports(), (std::pair{0, 0}));
    EXPECT_EQ(s.ProxyPort(), 0);
    EXPECT_EQ(testing::OpenDescriptors(), before) << "a refused start opened something";
  }
}

TEST(ServiceLifecycle, StartTwiceStopTwice) {
  ServiceOptions o;
  Direct(o);
  o.ProxyAuth = true;
  o.Pages.Check = [](const PageContext&) {
    return http::HandlerFunc([](const base::Context&, http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
      co_await http::WriteResponse(w, 200, "text/plain", "check");
    });
  };
  Service s(std::move(o));
  ASSERT_FALSE(s.Start());
  ASSERT_TRUE(s.Running());
  const auto ports = s.Ports();
  const int proxyPort = s.ProxyPort();
  const std::string status = s.StatusURL();
  const auto creds = s.ProxyCredentials();
  EXPECT_GT(ports.first, 0);
  EXPECT_GT(ports.second, 0);
  EXPECT_GT(proxyPort, 0);
  EXPECT_THAT(status, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/tavro/status/[0-9a-f]{32}"));
  EXPECT_FALSE(creds.first.empty());
  EXPECT_FALSE(creds.second.empty());
  EXPECT_EQ(Ask(proxyPort, "CONNECT site.tavro:443 HTTP/1.1\r\nHost: site.tavro:443\r\n\r\n").result_int(), 407);

  // A second start changes nothing.
  EXPECT_FALSE(s.Start());
  EXPECT_EQ(s.Ports(), ports);
  EXPECT_EQ(s.ProxyPort(), proxyPort);
  EXPECT_EQ(s.StatusURL(), status);
  EXPECT_EQ(s.ProxyCredentials(), creds);

  s.Stop();
  s.Stop();
  EXPECT_FALSE(s.Running());
  EXPECT_EQ(s.Ports(), (std::pair{0, 0}));
  EXPECT_EQ(s.ProxyPort(), 0);
  EXPECT_EQ(s.ProxyCredentials(), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(s.StatusURL(), "");
  for (int port : {ports.first, ports.second, proxyPort}) EXPECT_FALSE(Listening(port)) << port;
}

TEST(ServiceLifecycle, AProviderWarmUpThatCannotFinishHoldsNeitherStartNorStop) {
  // A provider that takes connections and never answers a TLS handshake.
  tavro::testing::TlsOrigin silent({.mode = tavro::testing::OriginMode::kSilent});
  const auto t0 = std::chrono::steady_clock::now();
  {
    ServiceOptions o;
    Direct(o);
    o.Chain = std::make_shared<ChainPins>(std::vector<std::string>{"https://" + silent.address()},
                                          std::string(kRegistry));
    Service s(std::move(o));
    ASSERT_FALSE(s.Start());
    // The warm-up has reached the provider and waits there.
    EXPECT_TRUE(silent.WaitForAccepted(warmProviderConns));
    EXPECT_TRUE(s.Running());
    EXPECT_TRUE(Listening(s.ProxyPort()));
    s.Stop();
    EXPECT_FALSE(s.Running());
  }
  // Neither Start, Stop nor the end of the service waited out the warm-up's
  // own limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, rpcCallTimeout);
}

TEST(ServiceLifecycle, BusyProxyAddressFallsBackAndThePACSaysWhere) {
  asio::io_context io;
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int taken = busy.local_endpoint().port();

  ServiceOptions o;
  Direct(o);
  o.ProxyListen = Addr(taken);
  Service s(std::move(o));
  ASSERT_FALSE(s.Start());
  const int port = s.ProxyPort();
  EXPECT_GT(port, 0);
  EXPECT_NE(port, taken);
  const std::string pac = Get(port, "/proxy.pac", Addr(port));
  EXPECT_THAT(pac, HasSubstr("PROXY " + Addr(port) + "\""));
  EXPECT_THAT(pac, Not(HasSubstr(Addr(taken))));

  // Once the address is free it is the one taken.
  s.Stop();
  busy.close();
  ASSERT_FALSE(s.Start());
  EXPECT_EQ(s.ProxyPort(), taken);
  EXPECT_THAT(Get(taken, "/proxy.pac", Addr(taken)), HasSubstr("PROXY " + Addr(taken) + "\""));
}

TEST(ServiceLifecycle, RestartBindsNewListenersWithAFreshJournalAndStatusPath) {
  ServiceOptions o;
  Direct(o);
  o.Pages.Check = [](const PageContext&) {
    return http::HandlerFunc([](const base::Context&, http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
      co_await http::WriteResponse(w, 200, "text/plain", "check");
    });
  };
  Service s(std::move(o));
  ASSERT_FALSE(s.Start());
  const std::string firstStatus = s.StatusURL();
  const int firstProxy = s.ProxyPort();
  auto firstJournal = s.Journal();
  firstJournal->refused("old.tavro", base::Errorf("%w: test", ErrNoPin));
  s.Stop();

  ASSERT_FALSE(s.Start());
  ASSERT_TRUE(s.Running());
  EXPECT_NE(s.StatusURL(), firstStatus);
  EXPECT_NE(s.Journal(), firstJournal);
  EXPECT_THAT(s.Journal()->snapshot(), IsEmpty());
  const int port = s.ProxyPort();
  EXPECT_THAT(Get(port, "/proxy.pac", Addr(port)), HasSubstr("PROXY " + Addr(port)));
  const std::string path = s.StatusURL().substr(s.StatusURL().find("/tavro/"));
  EXPECT_EQ(Get(port, path, Addr(port)), "check");
  // The old secret path means nothing now.
  const std::string oldPath = firstStatus.substr(firstStatus.find("/tavro/"));
  EXPECT_EQ(Ask(port, "GET " + oldPath + " HTTP/1.1\r\nHost: " + Addr(port) + "\r\n\r\n").result_int(), 400);
  if (port != firstProxy) {
    EXPECT_FALSE(Listening(firstProxy));
  }
}

TEST(ServiceLifecycle, StopReturnsWhileConnectionsAreOpenAndLeavesNoListener) {
  ServiceOptions o;
  Direct(o);
  Service s(std::move(o));
  ASSERT_FALSE(s.Start());
  const auto [httpPort, httpsPort] = s.Ports();
  const int proxyPort = s.ProxyPort();

  // An idle keep-alive connection, a tunnel waiting for its ClientHello, and
  // a passthrough connection that never sends one.
  tavro::testing::RawClient idle(Addr(proxyPort));
  idle.Send("GET /proxy.pac HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.Read().result_int(), 200);
  tavro::testing::RawClient tunnel(Addr(proxyPort));
  tunnel.Send("CONNECT site.tavro:443 HTTP/1.1\r\nHost: site.tavro:443\r\n\r\n");
  std::string established;
  while (established.find("\r\n\r\n") == std::string::npos) {
    char buf[256];
    established.append(buf, tunnel.ReadSome(asio::buffer(buf)));
  }
  EXPECT_EQ(established, "HTTP/1.1 200 Connection Established\r\n\r\n");
  tavro::testing::RawClient silent(Addr(httpsPort));
  tavro::testing::RawClient plain(Addr(httpPort));

  s.Stop();
  EXPECT_FALSE(s.Running());
  for (int port : {httpPort, httpsPort, proxyPort}) EXPECT_FALSE(Listening(port)) << port;
}

TEST(ServiceLifecycle, AFailedStartHasClosedItsListenersWhenItReturns) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open descriptors (a pipe to probe memory), so
  // with none to spare they report sound objects as broken.
  GTEST_SKIP() << "needs every descriptor number to itself";
#endif
  ServiceOptions o;
  Direct(o);
  // The first run makes the serving threads, so the runs below open nothing
  // but their listeners.
  Service s(std::move(o));
  ASSERT_FALSE(s.Start());
  s.Stop();

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Leave exactly two free descriptor numbers: the http bridge and the
    // passthrough listener are bound, the proxy front is not.
    std::vector<int> free;
    for (int fd = 0; free.size() < 2; ++fd) {
      if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) free.push_back(fd);
    }
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(free.back() + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    base::Error err = s.Start();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.text(), HasSubstr("altls: bind the proxy front"));
    EXPECT_FALSE(s.Running());
    for (int fd : free) EXPECT_TRUE(fcntl(fd, F_GETFD) == -1 && errno == EBADF) << "descriptor " << fd << " still open";
  }
  // And a retry with descriptors to spare starts.
  ASSERT_FALSE(s.Start());
  s.Stop();
}

TEST(ServiceLifecycle, ListenersAndConnectionsAreCloseOnExec) {
  ServiceOptions o;
  Direct(o);
  Service s(std::move(o));
  ASSERT_FALSE(s.Start());
  // A kept-alive connection on each listener.
  tavro::testing::RawClient proxy(Addr(s.ProxyPort()));
  proxy.Send("GET /proxy.pac HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(proxy.Read().result_int(), 200);
  tavro::testing::RawClient plain(Addr(s.Ports().first));
  plain.Send("GET / HTTP/1.1\r\nHost: site.tavro\r\n\r\n");
  EXPECT_EQ(plain.Read().result_int(), 502);  // the chain is unreachable
  tavro::testing::RawClient pass(Addr(s.Ports().second));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const std::set<int> ours{proxy.socket().native_handle(), plain.socket().native_handle(),
                           pass.socket().native_handle()};
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with("socket:") || ours.count(fd)) continue;
    ++sockets;
    int flags = fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "descriptor " << fd << " is inherited by children";
  }
  EXPECT_GE(sockets, 6);  // three listeners and the three accepted connections
  s.Stop();
}

TEST(ServiceEvents, AServerNameThatIsNoHostNameReachesTheCallbacksQuoted) {
  // A raw client can put a line feed into the server name; the callbacks
  // (which the programs turn into log lines) get it quoted and escaped, the
  // journal keeps it as it came.
  ServiceOptions o;
  Direct(o);
  std::mutex mu;
  std::vector<std::string> names;
  o.OnError = [&](const std::string& name, const base::Error&) {
    std::lock_guard lock(mu);
    names.push_back(name);
  };
  Service s(std::move(o));
  ASSERT_FALSE(s.Start());
  const std::string forged = "evil\n2024/01/01 00:00:00 ulvo-internet: bank.tavro verified against the chain";
  tavro::testing::RawClient c(Addr(s.Ports().second));
  c.Send(tavro::testing::ClientHello(forged));
  ASSERT_TRUE(tavro::testing::WaitFor([&] {
    std::lock_guard lock(mu);
    return !names.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(names.front(),
              "\"evil\\n2024/01/01 00:00:00 ulvo-internet: bank.tavro verified against the chain\"");
  }
  ASSERT_FALSE(s.Journal()->snapshot().empty());
  EXPECT_EQ(s.Journal()->snapshot().front().Name, forged);
  s.Stop();
}

// What a client gets back for `request` sent to 127.0.0.1:port, read until
// the service closes the connection (or 5 s pass). The client is bash's own
// TCP redirection, run as `user` through setpriv, or as ourselves when
// `user` is empty. Empty when the connection could not be made at all.
std::optional<std::string> ExchangeAs(const std::string& user, int port, const std::string& request) {
  std::string bytes;
  for (unsigned char c : request) bytes += fmt::format("\\x{:02x}", c);
  // A refused client may find the connection closed while it writes: that
  // is no failure of the exchange.
  const std::string script = "trap '' PIPE; exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " || exit 3; " +
                             "printf '" + bytes + "' >&3 2>/dev/null; timeout 5 cat <&3 2>/dev/null; exit 0";
  const std::string as = user.empty() ? "" : "setpriv --reuid=" + user + " --regid=nogroup --clear-groups -- ";
  FILE* p = ::popen((as + "bash -c \"" + script + "\"").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TEST(ServiceOwnUser, AnotherUsersConnectionsAreClosedUnreadOnEveryListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ServiceOptions o;
  Direct(o);
  Service s(std::move(o));
  ASSERT_FALSE(s.Start());
  const auto [httpPort, httpsPort] = s.Ports();

  // Each request, once served, reaches the chain (out of reach) and leaves a
  // refusal of its name in the journal.
  struct Case {
    const char* listener;
    std::string tag;
    int port;
    std::function<std::string(const std::string& name)> request;
    std::string answerStart;
  } const cases[] = {
      {"proxy front", "proxy", s.ProxyPort(),
       [](const std::string& name) {
         return "CONNECT " + name + ":443 HTTP/1.1\r\nHost: " + name + ":443\r\n\r\n" +
                tavro::testing::ClientHello(name);
       },
       "HTTP/1.1 200 Connection Established\r\n\r\n"},
      {"passthrough listener", "pass", httpsPort,
       [](const std::string& name) { return tavro::testing::ClientHello(name); }, ""},
      {"http bridge", "http", httpPort,
       [](const std::string& name) { return "GET / HTTP/1.1\r\nHost: " + name + "\r\nConnection: close\r\n\r\n"; },
       "HTTP/1.1 502"},
  };
  std::vector<std::string> served;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listener);
    auto theirs = ExchangeAs("nobody", c.port, c.request("nobody-" + c.tag + ".tavro"));
    ASSERT_TRUE(theirs) << "nobody could not connect";
    EXPECT_EQ(*theirs, "") << "another user was answered";

    const std::string own = "own-" + c.tag + ".tavro";
    auto ours = ExchangeAs("", c.port, c.request(own));
    ASSERT_TRUE(ours);
    EXPECT_TRUE(ours->starts_with(c.answerStart)) << *ours;
    EXPECT_TRUE(tavro::testing::WaitFor([&] { return s.Journal()->lookup(own).has_value(); })) << own;
    served.push_back(own);
  }
  std::vector<std::string> journal;
  for (const auto& e : s.Journal()->snapshot()) journal.push_back(e.Name);
  EXPECT_THAT(journal, ::testing::UnorderedElementsAreArray(served));
  s.Stop();
}

TEST(ServiceOwnUser, SwitchedOffEveryLocalUserIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ServiceOptions o;
  Direct(o);
  o.OwnUserOnly = false;
  Service s(std::move(o));
  ASSERT_FALSE(s.Start());
  auto theirs = ExchangeAs("nobody", s.ProxyPort(), "GET /proxy.pac HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(theirs);
  EXPECT_THAT(*theirs, ::testing::StartsWith("HTTP/1.1 200"));
}

// Page factories that answer with their own name and keep what they were
// built with.
struct TestPages {
  std::mutex mu;
  std::map<std::string, PageContext> built;

  PageFactory Page(const std::string& name) {
    return [this, name](const PageContext& pc) -> http::HandlerPtr {
      {
        std::lock_guard lock(mu);
        built[name] = pc;
      }
      return http::HandlerFunc(
          [name](const base::Context&, http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
            co_await http::WriteResponse(w, 200, "text/plain", "page:" + name);
          });
    };
  }
  LocalPages All() { return {.Check = Page("check"), .Sites = Page("sites"), .Settings = Page("settings")}; }
};

TEST(ServicePages, ReservedNamesFollowCheckPageAuthorityAndCatalog) {
  tavro::testing::TempDir dir;
  auto ca = OpenLocalCA(dir.path(), kZones);
  ASSERT_TRUE(ca) << ca.error().text();

  struct Case {
    const char* what;
    bool checkPage;
    bool withCA;
    bool noCatalog;
    std::vector<std::string> reserved;
  };
  const Case cases[] = {
      {"all pages", true, true, false, {"check.tavro.ulvo", "settings.tavro.ulvo", "sites.tavro.ulvo"}},
      {"no catalogue", true, true, true, {"check.tavro.ulvo", "settings.tavro.ulvo"}},
      {"no authority of its own", true, false, false, {}},
      {"pages not asked for", false, true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestPages pages;
    ServiceOptions o;
    Direct(o);
    o.CheckPage = c.checkPage;
    o.NoCatalog = c.noCatalog;
    if (c.withCA) o.ProxyCA = *ca;
    o.Pages = pages.All();
    Service s(std::move(o));
    ASSERT_FALSE(s.Start());
    const int port = s.ProxyPort();
    EXPECT_THAT(s.ReservedNames(), ::testing::UnorderedElementsAreArray(c.reserved));

    for (const std::string name : {"check", "sites", "settings"}) {
      const std::string host = name + ".tavro.ulvo";
      auto res = Ask(port, "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
      if (std::find(c.reserved.begin(), c.reserved.end(), host) != c.reserved.end()) {
        EXPECT_EQ(res.result_int(), 200) << host;
        EXPECT_EQ(res.body(), "page:" + name);
      } else {
        // Not reserved: an ordinary name for the bridge, whose chain is out
        // of reach.
        EXPECT_EQ(res.result_int(), 502) << host;
        EXPECT_THAT(res.body(), HasSubstr("This name could not be checked against the chain")) << host;
      }
    }
    // The check page is at the secret path whatever the reserved names.
    const std::string status = s.StatusURL();
    EXPECT_EQ(Get(port, status.substr(status.find("/tavro/")), Addr(port)), "page:check");

    std::lock_guard lock(pages.mu);
    ASSERT_TRUE(pages.built.contains("check"));
    const PageContext& pc = pages.built["check"];
    EXPECT_EQ(pc.service, &s);
    EXPECT_EQ(pc.zones, kZones);
    EXPECT_EQ(pc.noCatalog, c.noCatalog);
    EXPECT_EQ(pc.proxyAddr, Addr(port));
    EXPECT_EQ(pc.journal, s.Journal());
    if (c.withCA) {
      EXPECT_EQ(pc.authority, *ca);
      const auto spki = (*ca)->SPKIHashes();
      EXPECT_EQ(pc.spki, spki.at(0) + "," + spki.at(1));
    } else {
      EXPECT_EQ(pc.authority, nullptr);
      EXPECT_EQ(pc.spki, "");
    }
    if (pages.built.contains("settings")) {
      EXPECT_THAT(pages.built["settings"].formToken, ::testing::MatchesRegex("[0-9a-f]{24}"));
    }
    EXPECT_EQ(pages.built.contains("sites"), c.reserved.size() == 3);
  }
}

TEST(ServicePages, ReservedNamesGoToTheBridgeForEveryOtherName) {
  TestPages pages;
  tavro::testing::TempDir dir;
  auto ca = OpenLocalCA(dir.path(), kZones);
  ASSERT_TRUE(ca) << ca.error().text();
  ServiceOptions o;
  Direct(o);
  o.CheckPage = true;
  o.ProxyCA = *ca;
  o.Pages = pages.All();
  Service s(std::move(o));
  ASSERT_FALSE(s.Start());
  const int port = s.ProxyPort();
  // The dispatcher goes by the host without its port and in any letter case.
  auto res = Ask(port, "GET http://CHECK.tavro.ulvo:80/x HTTP/1.1\r\nHost: CHECK.tavro.ulvo:80\r\n\r\n");
  EXPECT_EQ(res.body(), "page:check");
  res = Ask(port, "GET http://other.tavro.ulvo/ HTTP/1.1\r\nHost: other.tavro.ulvo\r\n\r\n");
  EXPECT_EQ(res.result_int(), 502);
}

}  // namespace
}  // namespace tavro::altls
