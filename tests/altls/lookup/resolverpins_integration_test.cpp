// The resolver pin source against real DNS servers: knot serves the zones,
// signed on the fly, and unbound validates them with the zones' trust anchors
// in front of it, both on loopback ports with configuration in a temporary
// directory. A site whose key is published in the signed zone is verified
// through them; a zone signed with a key other than its trust anchor is
// refused. The bridge command runs the same in resolver mode.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "altls/core/diagnosis.h"
#include "altls/fetch/origin.h"
#include "altls/lookup/resolverpins.h"
#include "altls/service.h"
#include "e2e/child.h"
#include "support/testsupport.h"
#include "support/tls_origin.h"

namespace asio = boost::asio;

namespace tavro::altls {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kKnotd = "/usr/sbin/knotd";
const char* const kKeymgr = "/usr/sbin/keymgr";
const char* const kUnbound = "/usr/sbin/unbound";
const char* const kLdnsKeygen = "/usr/bin/ldns-keygen";

using tavro::testing::ReadFile;

void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A port free for both TCP and UDP on 127.0.0.1.
int FreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(t, reinterpret_cast<sockaddr*>(&sa), &len);
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    int port = ntohs(sa.sin_port);
    ::close(t);
    ::close(u);
    if (ok) return port;
  }
  return 0;
}

// Runs a command to its end; its standard output, or an error with its
// standard error.
base::Result<std::string> RunTool(const std::string& path, const std::vector<std::string>& args, const fs::path& dir) {
  const std::string err = (dir / "tool.err").string();
  auto child = e2e::Child::Start(path, args, {}, err);
  if (!child) return base::Fail(child.error());
  std::string out;
  while (auto line = (*child)->ReadLine(30s)) out += *line + "\n";
  auto status = (*child)->Wait(30s);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return base::Fail(base::Error::New(path + " failed: " + ReadFile(err)));
  }
  return out;
}

// knot with the zones "tavro." (keys from its own key database, whose DS
// records become unbound's anchor) and "rt." (anchored in unbound to a key
// knot never had), and unbound validating in front of it.
class SignedZones : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {kKnotd, kKeymgr, kUnbound, kLdnsKeygen}) {
      ASSERT_TRUE(fs::exists(tool)) << tool << " is missing: run scripts/setup (packages knot, unbound, ldnsutils)";
    }
    dir_ = new testing::TempDir();
    origin_ = new testing::TlsOrigin({.host = testing::UniqueLoopbackAddress(), .port = 443});
    const fs::path d = dir_->path();
    const int knotPort = FreePort(), unboundPort = FreePort();
    ASSERT_TRUE(knotPort && unboundPort);
    WriteZones(d, origin_->endpoint().address().to_string(), origin_->cert().pin);
    WriteKnotConf(d, knotPort);
    std::vector<std::string> anchors;
    ASSERT_NO_FATAL_FAILURE(MakeKeys(d, anchors));
    WriteUnboundConf(d, unboundPort, knotPort, anchors);
    ASSERT_NO_FATAL_FAILURE(StartServers(d, knotPort, unboundPort));
    ASSERT_NO_FATAL_FAILURE(WaitUntilServing(d));
  }

  // The zone files: "tavro." with a site whose key is published, a name
  // pointing at it and a name with no key; "rt." with a site and its key.
  static void WriteZones(const fs::path& d, const std::string& ip, const std::string& pin) {
    WriteFile(d / "tavro.zone",
              "$ORIGIN tavro.\n$TTL 300\n"
              "@ SOA ns.tavro. admin.tavro. 1 3600 900 604800 60\n"
              "@ NS ns.tavro.\nns A 127.0.0.1\n"
              "site A " +
                  ip +
                  "\n"
                  "_443._tcp.site TLSA 3 1 1 " +
                  pin +
                  "\n"
                  "alias CNAME site.tavro.\n"
                  "nokey A " +
                  ip +
                  "\n"
                  "_443._tcp.nokey TXT \"no key published\"\n");
    WriteFile(d / "rt.zone",
              "$ORIGIN rt.\n$TTL 300\n"
              "@ SOA ns.rt. admin.rt. 1 3600 900 604800 60\n"
              "@ NS ns.rt.\nns A 127.0.0.1\n"
              "site A " +
                  ip +
                  "\n"
                  "_443._tcp.site TLSA 3 1 1 " +
                  pin + "\n");
  }

  static void WriteKnotConf(const fs::path& d, int knotPort) {
    WriteFile(d / "knot.conf", "server:\n  listen: 127.0.0.1@" + std::to_string(knotPort) +
                                   "\n"
                                   "  rundir: " +
                                   d.string() +
                                   "\n"
                                   "database:\n  storage: " +
                                   d.string() +
                                   "/db\n"
                                   "  kasp-db: " +
                                   d.string() +
                                   "/keys\n"
                                   "log:\n  - target: stderr\n    any: info\n"
                                   "policy:\n  - id: fixed\n    manual: on\n"
                                   "template:\n  - id: default\n    storage: " +
                                   d.string() +
                                   "\n    file: \"%s.zone\"\n"
                                   "    zonefile-sync: -1\n    journal-content: none\n"
                                   "    dnssec-signing: on\n    dnssec-policy: fixed\n"
                                   "zone:\n  - domain: tavro.\n  - domain: rt.\n");
  }

  // Keys for both zones in knot's key database, and the trust anchors:
  // tavro.'s DS records from that database, and for rt. a key of its own.
  static void MakeKeys(const fs::path& d, std::vector<std::string>& anchors) {
    for (const char* zone : {"tavro.", "rt."}) {
      auto made = RunTool(
          kKeymgr,
          {"-c", (d / "knot.conf").string(), zone, "generate", "algorithm=ecdsap256sha256", "ksk=yes", "zsk=yes"}, d);
      ASSERT_TRUE(made) << made.error().text();
    }
    auto ds = RunTool(kKeymgr, {"-c", (d / "knot.conf").string(), "tavro.", "ds"}, d);
    ASSERT_TRUE(ds) << ds.error().text();
    std::istringstream lines(*ds);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" DS ") != std::string::npos) anchors.push_back(line);
    }
    ASSERT_FALSE(anchors.empty()) << "keymgr printed no DS record: " << *ds;
    // rt. is anchored to a key of its own that knot never signs with.
    auto other =
        RunTool("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" -a ECDSAP256SHA256 -k rt.", d.string(), kLdnsKeygen}, d);
    ASSERT_TRUE(other) << other.error().text();
    std::string key = ReadFile(d / (other->substr(0, other->find('\n')) + ".key"));
    key = key.substr(0, key.find(';'));
    while (!key.empty() && (key.back() == '\n' || key.back() == ' ' || key.back() == '\t')) key.pop_back();
    anchors.push_back(key);
  }

  static void WriteUnboundConf(const fs::path& d, int unboundPort, int knotPort,
                               const std::vector<std::string>& anchors) {
    std::string unbound = "server:\n  interface: 127.0.0.1\n  port: " + std::to_string(unboundPort) +
                          "\n"
                          "  do-ip6: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"" +
                          d.string() +
                          "\"\n"
                          "  pidfile: \"" +
                          (d / "unbound.pid").string() +
                          "\"\n"
                          "  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n  val-log-level: 2\n"
                          "  do-not-query-localhost: no\n  qname-minimisation: no\n"
                          "  module-config: \"validator iterator\"\n";
    for (const auto& a : anchors) unbound += "  trust-anchor: \"" + a + "\"\n";
    for (const char* zone : {"tavro.", "rt."}) {
      unbound += std::string("stub-zone:\n  name: \"") + zone + "\"\n  stub-addr: 127.0.0.1@" +
                 std::to_string(knotPort) + "\n";
    }
    unbound += "remote-control:\n  control-enable: no\n";
    WriteFile(d / "unbound.conf", unbound);
  }

  static void StartServers(const fs::path& d, int knotPort, int unboundPort) {
    auto knot = e2e::Child::Start(kKnotd, {"-c", (d / "knot.conf").string()}, {}, (d / "knotd.log").string());
    ASSERT_TRUE(knot) << knot.error().text();
    knot_ = knot->release();
    auto ub =
        e2e::Child::Start(kUnbound, {"-d", "-c", (d / "unbound.conf").string()}, {}, (d / "unbound.log").string());
    ASSERT_TRUE(ub) << ub.error().text();
    unbound_ = ub->release();
    knotAddr_ = "127.0.0.1:" + std::to_string(knotPort);
    unboundAddr_ = "127.0.0.1:" + std::to_string(unboundPort);
  }

  // Ready when knot serves the signed zone and unbound answers through it.
  static void WaitUntilServing(const fs::path& d) {
    for (const std::string& addr : {knotAddr_, unboundAddr_}) {
      bool up = testing::WaitFor(
          [&] {
            ResolverPins r;
            r.Addr = addr;
            auto pins = testing::RunCo(r.PinsFor(base::Context(), "site.tavro"));
            return pins && !pins->Empty();
          },
          20s);
      ASSERT_TRUE(up) << addr << " never answered; knotd: " << ReadFile(d / "knotd.log")
                      << "\nunbound: " << ReadFile(d / "unbound.log");
    }
  }

  static void TearDownTestSuite() {
    delete unbound_;
    delete knot_;
    delete origin_;
    delete dir_;
  }

  void SetUp() override { ASSERT_NE(unbound_, nullptr) << "the servers did not start"; }

  static std::string Logs() {
    return "\nknotd: " + ReadFile(fs::path(dir_->path()) / "knotd.log") +
           "\nunbound: " + ReadFile(fs::path(dir_->path()) / "unbound.log");
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::TlsOrigin* origin_ = nullptr;
  static inline e2e::Child* knot_ = nullptr;
  static inline e2e::Child* unbound_ = nullptr;
  static inline std::string knotAddr_, unboundAddr_;
};

TEST_F(SignedZones, PinnedSiteIsVerifiedThroughTheValidatingResolver) {
  ResolverPins r;
  r.Addr = unboundAddr_;
  const base::Context ctx;
  for (const char* name : {"site.tavro", "alias.tavro"}) {
    SCOPED_TRACE(name);
    auto addr = testing::RunCo(r.AddrFor(ctx, name));
    ASSERT_TRUE(addr) << addr.error().text() << Logs();
    EXPECT_EQ(*addr, origin_->address());
  }
  auto pins = testing::RunCo(r.PinsFor(ctx, "Site.Tavro."));
  ASSERT_TRUE(pins) << pins.error().text();
  EXPECT_EQ(pins->Digests, std::vector<std::string>{origin_->cert().pin});

  // The origin is dialed at the resolver's address and accepted for its pin.
  auto conn = testing::RunCo([&]() -> asio::awaitable<bool> {
    auto addr = co_await r.AddrFor(ctx, "site.tavro");
    auto p = co_await r.PinsFor(ctx, "site.tavro");
    if (!addr || !p) co_return false;
    auto c = co_await DialOrigin(ctx, nullptr, *addr, "site.tavro", *p);
    if (!c) ADD_FAILURE() << c.error().text();
    co_return c.has_value();
  }());
  EXPECT_TRUE(conn);

  // The TLSA name exists without a TLSA record: a proven empty answer.
  auto nokey = testing::RunCo(r.PinsFor(ctx, "nokey.tavro"));
  ASSERT_TRUE(nokey) << nokey.error().text();
  EXPECT_TRUE(nokey->Empty());
}

TEST_F(SignedZones, MissingNamesAreProvenAbsent) {
  ResolverPins r;
  r.Addr = unboundAddr_;
  auto pins = testing::RunCo(r.PinsFor(base::Context(), "missing.tavro"));
  ASSERT_FALSE(pins);
  EXPECT_TRUE(pins.error().Is(ErrNameNotResolved)) << pins.error().text();
  auto addr = testing::RunCo(r.AddrFor(base::Context(), "missing.tavro"));
  ASSERT_FALSE(addr);
  EXPECT_TRUE(addr.error().Is(ErrOriginUnreachable));
  EXPECT_EQ(addr.error().text(),
            std::string(ErrOriginUnreachable.text()) + ": the resolver answered NXDOMAIN for missing.tavro");
}

TEST_F(SignedZones, ZoneSignedWithAnotherKeyIsRefused) {
  // knot itself serves the records; only the validation fails.
  ResolverPins direct;
  direct.Addr = knotAddr_;
  auto served = testing::RunCo(direct.PinsFor(base::Context(), "site.rt"));
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_FALSE(served->Empty());

  ResolverPins r;
  r.Addr = unboundAddr_;
  auto pins = testing::RunCo(r.PinsFor(base::Context(), "site.rt"));
  ASSERT_FALSE(pins) << "pins of a zone that fails validation were accepted";
  EXPECT_TRUE(pins.error().Is(ErrNoPin));
  EXPECT_EQ(pins.error().text(), std::string(ErrNoPin.text()) + ": the resolver answered SERVFAIL");
  auto addr = testing::RunCo(r.AddrFor(base::Context(), "site.rt"));
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().text(),
            std::string(ErrOriginUnreachable.text()) + ": the resolver answered SERVFAIL for site.rt");
}

// A TLS handshake with `serverName` to a loopback port, checking nothing (the
// bridge does the checking); whether it completed.
bool Handshake(int port, const std::string& serverName) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
  boost::system::error_code ec;
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  if (ec) return false;
  SSL_set_tlsext_host_name(stream.native_handle(), serverName.c_str());
  stream.handshake(asio::ssl::stream_base::client, ec);
  return !ec;
}

// The service in resolver mode, without a factory of its own, as the bridge
// runs behind the tunnel: its passthrough listener takes the browser's TLS,
// asks the resolver for the name's pins and address, and passes the
// connection to the origin only once the origin's key matches.
TEST_F(SignedZones, ServiceInResolverModeVerifiesThroughTheResolver) {
  ServiceOptions o;
  o.ResolverAddr = unboundAddr_;
  o.Zones = {"ulvo", "tavro", "rt"};
  o.Threads = 2;
  std::mutex mu;
  std::vector<std::string> verified;
  std::vector<std::pair<std::string, base::Error>> refused;
  o.OnVerified = [&](const std::string& name, const PinSet& pins) {
    std::lock_guard lock(mu);
    verified.push_back(name + " " + pins.String());
  };
  o.OnError = [&](const std::string& name, const base::Error& err) {
    std::lock_guard lock(mu);
    refused.emplace_back(name, err);
  };
  Service s(std::move(o));
  ASSERT_FALSE(s.Start());
  const int passthrough = s.Ports().second;

  const size_t before = origin_->handshakes().size();
  EXPECT_TRUE(Handshake(passthrough, "site.tavro")) << Logs();
  EXPECT_TRUE(origin_->WaitForHandshakes(before + 2)) << "the probe and the browser's own handshake";
  EXPECT_FALSE(Handshake(passthrough, "site.rt"));
  s.Stop();

  std::lock_guard lock(mu);
  EXPECT_EQ(verified, std::vector<std::string>{"site.tavro " + origin_->cert().pin});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].first, "site.rt");
  EXPECT_TRUE(refused[0].second.Is(ErrNoPin)) << refused[0].second.text();
}

// The bridge command in resolver mode: it names its two listeners instead of
// a proxy, and its TLS listener verifies through the resolver like the
// service above.
TEST_F(SignedZones, TheBridgeCommandInResolverMode) {
  testing::TempDir state;
  auto bridge = e2e::Child::Start(TAVRO_BRIDGE_BIN,
                                  {"--resolver", unboundAddr_, "--no-ca", "--state-dir", state.path()}, {},
                                  state.path() + "/stderr");
  ASSERT_TRUE(bridge) << bridge.error().text();
  std::map<std::string, std::string> said;
  while (!said.contains("https")) {
    auto line = (*bridge)->ReadLine(30s);
    ASSERT_TRUE(line && !line->empty()) << ReadFile(fs::path(state.path()) / "stderr");
    const size_t colon = line->find(": ");
    ASSERT_NE(colon, std::string::npos) << *line;
    said[line->substr(0, colon)] = line->substr(colon + 2);
  }
  EXPECT_EQ(said["resolver"], unboundAddr_);
  EXPECT_FALSE(said.contains("proxy"));
  EXPECT_FALSE(said.contains("pac-url"));
  ASSERT_TRUE(said["http"].starts_with("127.0.0.1:")) << said["http"];
  ASSERT_TRUE(said["https"].starts_with("127.0.0.1:")) << said["https"];
  const int https = std::stoi(said["https"].substr(said["https"].rfind(':') + 1));

  const size_t before = origin_->handshakes().size();
  EXPECT_TRUE(Handshake(https, "site.tavro")) << Logs();
  EXPECT_TRUE(origin_->WaitForHandshakes(before + 2));
  EXPECT_FALSE(Handshake(https, "site.rt"));

  (*bridge)->Signal(SIGTERM);
  auto status = (*bridge)->Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const std::string log = ReadFile(fs::path(state.path()) / "stderr");
  EXPECT_NE(log.find("site.tavro verified against the chain"), std::string::npos) << log;
  EXPECT_NE(log.find("bridge up in resolver mode"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavro::altls
