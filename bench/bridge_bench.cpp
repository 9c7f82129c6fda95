// Throughput of the HTTP bridge against a direct TLS connection to the same
// origin, measured in the same run.
//
//   build/<dir>/bench/bridge_bench [--reps N] [--threads N] [--spin-us N] [--pieces auto|off]
//
// --pieces: the piece mode of the bridge; "auto" (the product's default)
// fetches normally and watches for stalls, "off" fetches normally only.
// --threads: I/O threads serving the bridge, each with an io_context of its
// own as in the product (2 by default); --spin-us: how long an idle I/O
// thread polls before it sleeps (the product's default unless given); --profile-small R: only small objects over one connection
// through the bridge (or directly, with --direct), R rounds, for a profiler
// attached to the process.
//
// The origin is nginx (Debian's nginx-light) started here with its own
// configuration in a temporary directory, TLS on port 443 of a loopback
// address of its own, serving a 64 MiB file and 2000 small files (0.5 to
// 8 KiB). Each repetition downloads the large file and fetches the 2000 small
// ones over keep-alive (a) directly from nginx over TLS and (b) as plain HTTP
// through the bridge's listener, which fetches them over its verified pool,
// and (c) as plain HTTP through a second nginx acting as a reverse proxy to
// the same origin, the baseline for what a proxy hop costs on this machine.
// Small objects are fetched once over one connection and once over six (a
// browser's connections per site). The report gives medians and the ratio
// bridge / direct for each workload. Needs root (port 443) and nginx.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "altls/fetch/autopieces.h"
#include "altls/fetch/bridge.h"
#include "base/http/server.h"
#include "base/iopool.h"
#include "bench/benchpins.h"
#include "bench/harness.h"
#include "support/testsupport.h"
#include "support/tls_origin.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace tavro;
using namespace tavro::bench;

constexpr size_t kBulkBytes = 64 << 20;
constexpr int kSmallCount = 2000;
constexpr const char* kSite = "bench.ulvo";

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  int profileSmall = 0;
  bool profileDirect = false;
  int threads = 2;
  auto spin = base::IoPool::kDefaultSpin;
  std::string pieces = "auto";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--spin-us") == 0 && i + 1 < argc) {
      spin = std::chrono::microseconds(std::max(0, std::atoi(argv[++i])));
    } else if (std::strcmp(argv[i], "--profile-small") == 0 && i + 1 < argc) {
      profileSmall = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--direct") == 0) {
      profileDirect = true;
    } else if (std::strcmp(argv[i], "--pieces") == 0 && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "auto") == 0 || std::strcmp(argv[i + 1], "off") == 0)) {
      pieces = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--reps N] [--threads N] [--spin-us N] [--pieces auto|off] "
                   "[--profile-small ROUNDS [--direct]]\n",
                   argv[0]);
      return 2;
    }
  }
  try {
    tavro::testing::TempDir dir;
    auto cert = tavro::testing::MakeTestCert({.host = kSite});
    WriteFile(dir.path() + "/cert.pem", cert.cert_pem);
    WriteFile(dir.path() + "/key.pem", cert.key_pem);
    std::filesystem::create_directories(dir.path() + "/www/small");
    WriteFile(dir.path() + "/www/big.bin", tavro::testing::PseudoRandomBytes(kBulkBytes, 7));
    for (int i = 0; i < kSmallCount; ++i) {
      WriteFile(dir.path() + "/www/small/" + std::to_string(i),
                tavro::testing::PseudoRandomBytes(512 + (i * 7919) % (8 * 1024 - 512), i));
    }
    std::string host = tavro::testing::UniqueLoopbackAddress();
    const std::string& d = dir.path();
    Nginx origin(d, "origin",
                 "  server {\n    listen " + host + ":443 ssl;\n    ssl_certificate " + d +
                     "/cert.pem;\n    ssl_certificate_key " + d + "/key.pem;\n    root " + d + "/www;\n  }\n",
                 host, 443);
    // The baseline for a proxy hop: nginx in front of the same origin, plain
    // HTTP towards the client and kept TLS connections (at most 4 idle, like
    // the bridge) towards the origin.
    uint16_t nginxPort = FreePort();
    Nginx proxy(d, "proxy",
                "  upstream origin {\n    server " + host + ":443;\n    keepalive 4;\n  }\n"
                "  server {\n    listen 127.0.0.1:" + std::to_string(nginxPort) + ";\n    location / {\n"
                "      proxy_pass https://origin;\n      proxy_http_version 1.1;\n"
                "      proxy_set_header Connection \"\";\n      proxy_set_header Host " + kSite + ";\n"
                "      proxy_ssl_server_name on;\n      proxy_ssl_name " + kSite + ";\n"
                "      proxy_ssl_session_reuse off;\n    }\n  }\n",
                "127.0.0.1", nginxPort);

    base::IoPool io(threads, spin);
    std::atomic<int> originConns{0};
    auto bridge = std::make_shared<altls::Bridge>(altls::BridgeOptions{
        .Pins = std::make_shared<BenchPins>(cert.pin, host + ":443"),
        .OnVerified = [&](const std::string&, const altls::PinSet&) { ++originConns; },
    });
    if (pieces == "auto") bridge->SetPieces(altls::DefaultPieces, std::make_shared<altls::PieceMarks>());
    tcp::acceptor listener(asio::make_strand(io.Primary()), Endpoint("127.0.0.1", 0));
    uint16_t port = listener.local_endpoint().port();
    asio::co_spawn(listener.get_executor(), altls::serveHTTP(listener, bridge, io.Executors()), asio::detached);

    Dial direct = [&] { return DialTLS(host, 443, kSite); };
    Dial viaBridge = [&] { return DialPlain(port, kSite); };
    Dial viaNginx = [&] { return DialPlain(nginxPort, kSite); };
    auto open = Open;
    if (profileSmall > 0) {
      auto conns = open(profileDirect ? direct : viaBridge, 1);
      for (int r = 0; r < profileSmall; ++r) SmallSeconds(conns, 0, kSmallCount);
      reps = 0;
    }
    if (reps > 0) {
      // Warm-up: pins, the bridge's pool, the page cache.
      BulkSeconds(direct, "/big.bin", kBulkBytes);
      BulkSeconds(viaBridge, "/big.bin", kBulkBytes);
      BulkSeconds(viaNginx, "/big.bin", kBulkBytes);
      for (const Dial* dial : {&direct, &viaBridge, &viaNginx}) {
        auto c = open(*dial, 6);
        SmallSeconds(c, 0, kSmallCount);
      }
    }

    // Direct and bridged runs alternate in short slices, so a burst of other
    // load on the machine hits both alike; each repetition gives one ratio.
    constexpr int kSlices = 8;
    // Three ways to the same files: 0 direct, 1 the bridge, 2 nginx as proxy.
    constexpr int kWays = 3;
    const Dial* ways[kWays] = {&direct, &viaBridge, &viaNginx};
    struct Series {
      std::vector<double> rate[kWays], ratio[kWays];  // ratio: to direct, per repetition
      void Add(const double (&r)[kWays]) {
        for (int w = 0; w < kWays; ++w) {
          rate[w].push_back(r[w]);
          ratio[w].push_back(r[w] / r[0]);
        }
      }
    } bulk, small1, small6, cpu1, sleeps1;
    for (int r = 0; r < reps; ++r) {
      double b[kWays];
      // Each repetition starts with another way, so none always runs first.
      for (int turn = 0; turn < kWays; ++turn) {
        int w = (r + turn) % kWays;
        b[w] = kBulkBytes / BulkSeconds(*ways[w], "/big.bin", kBulkBytes) / 1e6;
      }
      bulk.Add(b);
      for (int conns : {1, 6}) {
        std::vector<std::unique_ptr<BenchConn>> c[kWays];
        for (int w = 0; w < kWays; ++w) c[w] = open(*ways[w], conns);
        double secs[kWays] = {}, cpu[kWays] = {}, sleeps[kWays] = {};
        for (int slice = 0; slice < kSlices; ++slice) {
          int from = slice * kSmallCount / kSlices, to = (slice + 1) * kSmallCount / kSlices;
          for (int turn = 0; turn < kWays; ++turn) {
            int w = (slice + turn) % kWays;
            Usage u0 = ProcessUsage();
            double n0 = w == 2 ? proxy.CPU() : 0;
            secs[w] += SmallSeconds(c[w], from, to);
            Usage u1 = ProcessUsage();
            // The proxy's CPU: the bridge's is this process's beyond what
            // the client alone used (the direct way), nginx's its own.
            cpu[w] += w == 2 ? proxy.CPU() - n0 : u1.cpu - u0.cpu;
            sleeps[w] += u1.waits - u0.waits;
          }
        }
        double rate[kWays];
        for (int w = 0; w < kWays; ++w) rate[w] = kSmallCount / secs[w];
        (conns == 1 ? small1 : small6).Add(rate);
        if (conns == 1) {
          cpu[1] -= cpu[0];
          cpu[0] = 0;
          for (int w = 0; w < kWays; ++w) {
            cpu[w] *= 1e6 / kSmallCount;
            sleeps[w] /= kSmallCount;
          }
          cpu1.Add(cpu);
          sleeps1.Add(sleeps);
        }
      }
    }
    if (reps > 0) {
      std::printf(
          "bridge benchmark: medians of %d repetitions, %d bridge I/O threads polling %lld us before sleeping, "
          "pieces %s (origin nginx, TLS, %s:443)\n",
          reps, threads, static_cast<long long>(spin.count()), pieces.c_str(), host.c_str());
      std::printf("%-30s %9s %9s %9s %8s %8s\n", "workload", "direct", "bridge", "nginx", "bridge/", "nginx/");
      std::printf("%-30s %9s %9s %9s %8s %8s\n", "", "", "", "proxy", "direct", "direct");
      auto row = [](const char* name, const Series& s, int decimals) {
        std::printf("%-30s %9.*f %9.*f %9.*f %8.2f %8.2f\n", name, decimals, Median(s.rate[0]), decimals,
                    Median(s.rate[1]), decimals, Median(s.rate[2]), Median(s.ratio[1]), Median(s.ratio[2]));
      };
      row("bulk 64 MiB (MB/s)", bulk, 0);
      row("2000 small, 1 conn (req/s)", small1, 0);
      row("2000 small, 6 conns (req/s)", small6, 0);
      // Where the time goes with one connection: the proxy's CPU (the
      // bridge's beyond the client's in this process, the nginx proxy's own
      // processes) and this process's thread sleeps, per request.
      auto cpuRow = [](const char* name, const Series& s) {
        std::printf("%-30s %9s %9.1f %9.1f\n", name, "-", Median(s.rate[1]), Median(s.rate[2]));
      };
      cpuRow("small, proxy CPU us/request", cpu1);
      row("small, thread sleeps/request", sleeps1, 1);
      std::printf("origin connections the bridge opened: %d\n", originConns.load());
      std::printf("ratios: medians of the per-repetition ratios to direct\n");
    }

    asio::post(listener.get_executor(), [&] { listener.close(); });
    bridge->ForgetIdle();
    io.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bridge_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
