// The request path a browser takes: CONNECT to the proxy front, TLS with a
// leaf from the service's own authority, the HTTP bridge, verified TLS to the
// origin. Measured in one run against the same origin fetched directly and
// through nginx as a TLS-terminating reverse proxy. The service runs as the
// product does, in the automatic piece mode; beside it run one with pieces
// off, so the mode's own cost shows, and one without a local authority,
// whose tunnels pass the browser's TLS through to the verified origin. A
// bare relay (blocking threads copying bytes, nothing else) shows how near to
// direct any relay in user space comes on the machine at hand.
//
//   build/bench/bench/proxy_bench [--reps N] [--names N] [--spin-us N]
//                                 [--profile-small R | --profile-bulk R [--nginx|--pass|--off]]
//
// --spin-us: how long the service's idle I/O threads poll before they sleep
// (the product's default unless given); --profile-small: only small objects
// over one connection through the proxy front (or through nginx, with
// --nginx, passed through, with --pass, or with pieces off, with --off), R
// rounds, for a profiler attached to the process; --profile-bulk: the same
// with R bulk transfers.
//
// The origin is nginx with TLS on port 443 of a loopback address of its own,
// serving a 64 MiB file and 2000 files of 1 KiB; its key is pinned on a local
// Ulvo network of three anvil providers (tools/devnet), which the service
// reads as in direct mode. Each repetition downloads the large file and
// fetches the 2000 small ones over one kept-alive connection, each way in
// turn. The CPU per small request is what the proxy used: for the service
// the process's CPU beyond what the direct fetches cost the client, for
// nginx its own processes' CPU. Then the first visit to each of --names new
// names is broken into its parts: the chain lookup (pins and address, three
// providers agreeing, warm provider connections), the origin's verification
// (TCP, TLS handshake, pin check) and the leaf's issue, next to a whole first
// visit through the proxy (tunnel, handshake with a fresh leaf, one small
// request), a repeat visit to a name already seen, and a direct first visit
// (chain lookup, verified TLS to the origin, one small request) for
// comparison. Last, the first request of a service just started, and of one
// left alone for 200 ms after its start. Needs root (port 443), nginx and
// Node.js.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "altls/lookup/chainpins.h"
#include "altls/authority/localca.h"
#include "altls/fetch/origin.h"
#include "altls/service.h"
#include "base/iopool.h"
#include "bench/harness.h"
#include "support/devnet.h"
#include "support/testsupport.h"
#include "support/tls_origin.h"

namespace {

namespace asio = boost::asio;
using namespace tavro;
using namespace tavro::bench;
using nlohmann::json;

constexpr size_t kBulkBytes = 64 << 20;
constexpr int kSmallCount = 2000;
constexpr size_t kSmallBytes = 1024;
constexpr const char* kSite = "bench.ulvo";
const std::vector<std::string> kZones{"ulvo"};

std::string FirstVisitName(int i) { return "first" + std::to_string(i) + ".ulvo"; }

// Runs a coroutine on the pool's first thread and waits for its result.
template <typename T>
T Await(base::IoPool& io, asio::awaitable<T> aw) {
  return asio::co_spawn(asio::make_strand(io.Primary()), std::move(aw), asio::use_future).get();
}

double Millis(Clock::time_point t0) { return Seconds(t0) * 1e3; }

// The parts of one first visit, in milliseconds; `request`: one small
// request on the verified connection, to its answer's first bytes.
struct FirstVisit {
  double chain, verify, request, leaf;
};

asio::awaitable<FirstVisit> MeasureParts(altls::ChainPins& chain, const altls::LocalCA& ca, std::string name) {
  base::Context ctx = base::Context::Background();
  FirstVisit out{};
  auto t0 = Clock::now();
  auto pins = co_await chain.PinsFor(ctx, name);
  if (!pins) throw std::runtime_error("chain lookup of " + name + ": " + pins.error().text());
  auto addr = co_await altls::originAddr(ctx, {}, &chain, name);
  if (!addr) throw std::runtime_error("address of " + name + ": " + addr.error().text());
  out.chain = Millis(t0);

  t0 = Clock::now();
  auto conn = co_await altls::DialOrigin(ctx, &altls::DefaultDialer(), *addr, name, *pins);
  if (!conn) throw std::runtime_error("origin of " + name + ": " + conn.error().text());
  out.verify = Millis(t0);

  t0 = Clock::now();
  const std::string req = "GET /small/0 HTTP/1.1\r\nHost: " + name + "\r\n\r\n";
  const asio::const_buffer reqBuf = asio::buffer(req);
  if (auto ec = co_await conn->Write(std::span<const asio::const_buffer>(&reqBuf, 1))) {
    throw std::runtime_error("request to " + name + ": " + ec.message());
  }
  char answer[4096];
  auto [rec, n] = co_await conn->ReadSome(asio::buffer(answer));
  if (n == 0) throw std::runtime_error("answer from " + name + ": " + rec.message());
  out.request = Millis(t0);

  t0 = Clock::now();
  auto leaf = ca.Issue(name);
  if (!leaf) throw std::runtime_error("leaf for " + name + ": " + leaf.error().text());
  out.leaf = Millis(t0);
  co_return out;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  int names = 7;
  auto spin = base::IoPool::kDefaultSpin;
  int profileSmall = 0, profileBulk = 0;
  bool profileNginx = false, profilePass = false, profileOff = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--names") == 0 && i + 1 < argc) {
      names = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--spin-us") == 0 && i + 1 < argc) {
      spin = std::chrono::microseconds(std::max(0, std::atoi(argv[++i])));
    } else if (std::strcmp(argv[i], "--profile-small") == 0 && i + 1 < argc) {
      profileSmall = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--profile-bulk") == 0 && i + 1 < argc) {
      profileBulk = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--nginx") == 0) {
      profileNginx = true;
    } else if (std::strcmp(argv[i], "--pass") == 0) {
      profilePass = true;
    } else if (std::strcmp(argv[i], "--off") == 0) {
      profileOff = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--reps N] [--names N] [--spin-us N] [--profile-small R | --profile-bulk R "
                   "[--nginx|--pass|--off]]\n",
                   argv[0]);
      return 2;
    }
  }
  try {
    tavro::testing::TempDir dir;
    const std::string& d = dir.path();
    auto cert = tavro::testing::MakeTestCert({.host = kSite});
    WriteFile(d + "/cert.pem", cert.cert_pem);
    WriteFile(d + "/key.pem", cert.key_pem);
    std::filesystem::create_directories(d + "/www/small");
    WriteFile(d + "/www/big.bin", tavro::testing::PseudoRandomBytes(kBulkBytes, 7));
    for (int i = 0; i < kSmallCount; ++i) {
      WriteFile(d + "/www/small/" + std::to_string(i), tavro::testing::PseudoRandomBytes(kSmallBytes, i));
    }
    std::string host = tavro::testing::UniqueLoopbackAddress();
    Nginx origin(d, "origin",
                 "  server {\n    listen " + host + ":443 ssl;\n    ssl_certificate " + d +
                     "/cert.pem;\n    ssl_certificate_key " + d + "/key.pem;\n    root " + d + "/www;\n  }\n",
                 host, 443);
    // nginx terminating TLS for the client with its own certificate and
    // keeping TLS connections (at most 4 idle, like the bridge) to the origin.
    auto proxyCert = tavro::testing::MakeTestCert({.host = kSite});
    WriteFile(d + "/proxy-cert.pem", proxyCert.cert_pem);
    WriteFile(d + "/proxy-key.pem", proxyCert.key_pem);
    uint16_t nginxPort = FreePort();
    Nginx proxy(d, "proxy",
                "  upstream origin {\n    server " + host + ":443;\n    keepalive 4;\n  }\n"
                "  server {\n    listen 127.0.0.1:" + std::to_string(nginxPort) + " ssl;\n"
                "    ssl_certificate " + d + "/proxy-cert.pem;\n    ssl_certificate_key " + d + "/proxy-key.pem;\n"
                "    location / {\n"
                "      proxy_pass https://origin;\n      proxy_http_version 1.1;\n"
                "      proxy_set_header Connection \"\";\n      proxy_set_header Host " + kSite + ";\n"
                "      proxy_ssl_server_name on;\n      proxy_ssl_name " + kSite + ";\n"
                "      proxy_ssl_session_reuse off;\n    }\n  }\n",
                "127.0.0.1", nginxPort);

    // The site and the first-visit names, all served by the one origin.
    const std::string a = "300," + host;
    const std::string tlsa = "300,3 1 1 " + cert.pin;
    json records = {{kSite, {{"A", a}}}, {std::string("_443._tcp.") + kSite, {{"TLSA", tlsa}}}};
    // Two names more for the first requests of fresh services.
    for (int i = 0; i <= names + 1; ++i) {
      records[FirstVisitName(i)] = {{"A", a}};
      records["_443._tcp." + FirstVisitName(i)] = {{"TLSA", tlsa}};
    }
    tavro::testing::Devnet::Options netOpts;
    netOpts.nodes = 3;
    netOpts.seed = json{{"zones", json::array({{{"name", "ulvo"}, {"lease", {0, 0}}}})}, {"names", records}}.dump();
    auto net = tavro::testing::Devnet::Start(netOpts);
    if (!net) throw std::runtime_error("local network: " + net.error().text());

    auto ca = altls::OpenLocalCA(d + "/state", kZones);
    if (!ca) throw std::runtime_error("local authority: " + ca.error().text());
    auto startService = [&](std::unique_ptr<altls::Service>& svc, bool autoPieces, bool terminate = true) {
      altls::ServiceOptions s;
      s.Direct = true;
      s.Zones = kZones;
      s.Chain = std::make_shared<altls::ChainPins>((*net)->rpcUrls(), (*net)->registry());
      if (terminate) s.ProxyCA = *ca;
      s.Threads = 2;
      s.IoSpin = spin;
      if (autoPieces) {
        s.Pieces = altls::DefaultPieces;
        s.PiecesAuto = true;
      }
      svc = std::make_unique<altls::Service>(std::move(s));
      if (base::Error err = svc->Start()) throw std::runtime_error("service: " + err.text());
      return "127.0.0.1:" + std::to_string(svc->ProxyPort());
    };
    std::unique_ptr<altls::Service> service, serviceOff, servicePass;
    const std::string proxyAddr = startService(service, true);
    const std::string proxyOffAddr = startService(serviceOff, false);
    // No local authority: every tunnel is passed through.
    const std::string passAddr = startService(servicePass, true, false);

    Dial direct = [&] { return DialTLS(host, 443, kSite); };
    Dial viaProxy = [&] { return DialTLS("", 0, kSite, proxyAddr); };
    Dial viaProxyOff = [&] { return DialTLS("", 0, kSite, proxyOffAddr); };
    Dial viaPass = [&] { return DialTLS("", 0, kSite, passAddr); };
    Dial viaNginx = [&] { return DialTLS("127.0.0.1", nginxPort, kSite); };
    BareRelay relay(Endpoint(host, 443));
    Dial viaRelay = [&] { return DialTLS("127.0.0.1", relay.Port(), kSite); };
    constexpr int kWays = 6;
    constexpr int kNginx = 4;
    const Dial* ways[kWays] = {&direct, &viaProxy, &viaProxyOff, &viaPass, &viaNginx, &viaRelay};

    if (profileSmall > 0 || profileBulk > 0) {
      const Dial& way = profileNginx ? viaNginx : profilePass ? viaPass : profileOff ? viaProxyOff : viaProxy;
      auto u0 = ProcessUsage();
      if (profileSmall > 0) {
        auto conns = Open(way, 1);
        double secs = 0;
        for (int round = 0; round < profileSmall; ++round) secs += SmallSeconds(conns, 0, kSmallCount);
        auto u1 = ProcessUsage();
        const double requests = double(profileSmall) * kSmallCount;
        std::printf("%.0f req/s, this process %.1f us CPU and %.2f thread sleeps per request\n", requests / secs,
                    (u1.cpu - u0.cpu) * 1e6 / requests, (u1.waits - u0.waits) / requests);
      } else {
        double secs = 0;
        for (int round = 0; round < profileBulk; ++round) secs += BulkSeconds(way, "/big.bin", kBulkBytes);
        auto u1 = ProcessUsage();
        const double mb = double(profileBulk) * kBulkBytes / 1e6;
        std::printf("%.0f MB/s, this process %.2f ms CPU per MB\n", mb / secs, (u1.cpu - u0.cpu) * 1e3 / mb);
      }
      service->Stop();
      serviceOff->Stop();
      servicePass->Stop();
      return 0;
    }

    // Warm-up: the site's pins and leaf, the bridge's pool, the page cache.
    for (const Dial* dial : ways) {
      BulkSeconds(*dial, "/big.bin", kBulkBytes);
      auto c = Open(*dial, 1);
      SmallSeconds(c, 0, kSmallCount);
    }

    std::vector<double> bulk[kWays], small[kWays], bulkRatio[kWays], smallRatio[kWays], cpu[kWays], bulkCPU[kWays];
    // The small objects go in slices, the ways taking turns, so a burst of
    // other load on the machine hits all of them alike.
    constexpr int kSlices = 8;
    for (int r = 0; r < reps; ++r) {
      double b[kWays], secs[kWays] = {}, bulkSelf[kWays] = {}, bulkNginx = 0;
      // Each repetition starts with another way, so none always runs first.
      for (int turn = 0; turn < kWays; ++turn) {
        int w = (r + turn) % kWays;
        Usage u0 = ProcessUsage();
        double n0 = w == kNginx ? proxy.CPU() : 0;
        b[w] = kBulkBytes / BulkSeconds(*ways[w], "/big.bin", kBulkBytes) / 1e6;
        if (w == kNginx) bulkNginx = proxy.CPU() - n0;
        bulkSelf[w] = ProcessUsage().cpu - u0.cpu;
      }
      std::vector<std::unique_ptr<BenchConn>> conns[kWays];
      for (int w = 0; w < kWays; ++w) conns[w] = Open(*ways[w], 1);
      // This process's CPU (the client, and the service in its columns) and
      // the nginx proxy's, per way.
      double self[kWays] = {}, nginxCPU = 0;
      for (int slice = 0; slice < kSlices; ++slice) {
        int from = slice * kSmallCount / kSlices, to = (slice + 1) * kSmallCount / kSlices;
        for (int turn = 0; turn < kWays; ++turn) {
          int w = (slice + turn) % kWays;
          Usage u0 = ProcessUsage();
          double n0 = w == kNginx ? proxy.CPU() : 0;
          secs[w] += SmallSeconds(conns[w], from, to);
          if (w == kNginx) nginxCPU += proxy.CPU() - n0;
          self[w] += ProcessUsage().cpu - u0.cpu;
        }
      }
      for (int w = 0; w < kWays; ++w) {
        bulk[w].push_back(b[w]);
        small[w].push_back(kSmallCount / secs[w]);
        bulkRatio[w].push_back(b[w] / b[0]);
        smallRatio[w].push_back(secs[0] / secs[w]);
        // The client's own share is what it cost in the direct column.
        double proxyCPU = w == 0 ? 0 : w == kNginx ? nginxCPU : self[w] - self[0];
        cpu[w].push_back(proxyCPU * 1e6 / kSmallCount);
        double proxyBulkCPU = w == 0 ? 0 : w == kNginx ? bulkNginx : bulkSelf[w] - bulkSelf[0];
        bulkCPU[w].push_back(proxyBulkCPU * 1e3 / (kBulkBytes / 1e6));
      }
    }

    // First visits. The parts are measured on a chain reader of their own
    // (its provider connections warmed by one lookup), so the service's
    // caches stay cold for the whole visits measured after them.
    std::vector<double> chainMs, verifyMs, leafMs, visitMs, revisitMs, directMs;
    {
      base::IoPool io(1);
      altls::ChainPins chain((*net)->rpcUrls(), (*net)->registry());
      Await(io, MeasureParts(chain, **ca, kSite));
      for (int i = 0; i < names; ++i) {
        FirstVisit v = Await(io, MeasureParts(chain, **ca, FirstVisitName(i)));
        chainMs.push_back(v.chain);
        verifyMs.push_back(v.verify);
        leafMs.push_back(v.leaf);
        directMs.push_back(v.chain + v.verify + v.request);
      }
    }
    for (int i = 0; i < names; ++i) {
      const std::string name = FirstVisitName(i);
      auto t0 = Clock::now();
      DialTLS("", 0, name, proxyAddr)->Get("/small/0");
      visitMs.push_back(Millis(t0));
      t0 = Clock::now();
      DialTLS("", 0, name, proxyAddr)->Get("/small/0");
      revisitMs.push_back(Millis(t0));
    }

    // The very first request of a service just started, to a new name.
    double coldStartMs;
    {
      std::unique_ptr<altls::Service> fresh;
      const std::string freshAddr = startService(fresh, true);
      auto t0 = Clock::now();
      DialTLS("", 0, FirstVisitName(names), freshAddr)->Get("/small/0");
      coldStartMs = Millis(t0);
      fresh->Stop();
    }
    // The same a moment after the start, as a browser that takes its time to
    // come up meets the service: whatever the start set going has finished.
    double settledStartMs;
    {
      std::unique_ptr<altls::Service> fresh;
      const std::string freshAddr = startService(fresh, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto t0 = Clock::now();
      DialTLS("", 0, FirstVisitName(names + 1), freshAddr)->Get("/small/0");
      settledStartMs = Millis(t0);
      fresh->Stop();
    }

    std::printf("proxy front benchmark: medians of %d repetitions, I/O threads polling %lld us before sleeping "
                "(origin nginx, TLS, %s:443)\n",
                reps, static_cast<long long>(spin.count()), host.c_str());
    std::printf("%-30s %9s %9s %9s %9s %9s %9s\n", "workload", "direct", "bridge", "bridge", "pass-", "nginx", "bare");
    std::printf("%-30s %9s %9s %9s %9s %9s %9s\n", "", "", "(auto)", "(off)", "through", "TLS", "relay");
    auto row = [&](const char* name, std::vector<double>* v, int decimals) {
      std::printf("%-30s", name);
      for (int w = 0; w < kWays; ++w) std::printf(" %9.*f", decimals, Median(v[w]));
      std::printf("\n");
    };
    row("bulk 64 MiB (MB/s)", bulk, 0);
    row("  ratio to direct", bulkRatio, 2);
    row("  proxy CPU ms/MB", bulkCPU, 2);
    row("2000 x 1 KiB, 1 conn (req/s)", small, 0);
    row("  ratio to direct", smallRatio, 2);
    row("  proxy CPU us/request", cpu, 1);
    std::printf("ratios: medians of the per-repetition ratios to direct; proxy CPU: the service's beyond the\n"
                "client's (this process), nginx's own processes; bare relay: two blocking threads per connection\n"
                "copying bytes to the origin, the least any relay in user space costs here\n\n");
    std::printf("first visit to a new name, medians of %d names (ms):\n", names);
    std::printf("  chain lookup (pins + address)   %8.2f\n", Median(chainMs));
    std::printf("  origin verification             %8.2f\n", Median(verifyMs));
    std::printf("  leaf issue                      %8.2f\n", Median(leafMs));
    std::printf("  whole first visit via proxy     %8.2f\n", Median(visitMs));
    std::printf("  repeat visit, new connection    %8.2f\n", Median(revisitMs));
    std::printf("  direct first visit (chain, verified TLS, request) %8.2f\n", Median(directMs));
    std::printf("first request of a service just started (ms) %8.2f\n", coldStartMs);
    std::printf("first request 200 ms after the start (ms)    %8.2f\n", settledStartMs);
    service->Stop();
    serviceOff->Stop();
    servicePass->Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "proxy_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
