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
#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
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

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace tavro;
using namespace tavro::bench;

constexpr size_t kBulkBytes = 64 << 20;
constexpr int kSmallCount = 2000;
constexpr const char* kSite = "bench.ulvo";

struct Args {
  int reps = 5;
  int profileSmall = 0;
  bool profileDirect = false;
  int threads = 2;
  std::chrono::microseconds spin = base::IoPool::kDefaultSpin;
  std::string pieces = "auto";
};

std::optional<Args> ParseArgs(int argc, char** argv) {
  Args a;
  if (!Flags("[--reps N] [--threads N] [--spin-us N] [--pieces auto|off] [--profile-small ROUNDS [--direct]]")
           .Number("--reps", a.reps, 1)
           .Number("--threads", a.threads, 1)
           .Micros("--spin-us", a.spin)
           .Number("--profile-small", a.profileSmall, 1)
           .Switch("--direct", a.profileDirect)
           .Word("--pieces", a.pieces, {"auto", "off"})
           .Parse(argc, argv)) {
    return std::nullopt;
  }
  return a;
}

// Three ways to the same files, in the order of the table's columns.
enum Way { kDirect, kBridge, kNginx, kWays };

// What the measurements run against: the origin and its files (small ones of
// 0.5 to 8 KiB); the baseline for a proxy hop, nginx in front of the same
// origin speaking plain HTTP to the client; and the bridge's own listener on
// its I/O threads, which counts the origin connections it verifies.
struct Rig {
  explicit Rig(const Args& args)
      : origin(dir.path(), kSite),
        proxy(dir.path(), origin, kSite, false),
        io(args.threads, args.spin),
        bridge(std::make_shared<altls::Bridge>(altls::BridgeOptions{
            .Pins = std::make_shared<BenchPins>(origin.Cert().pin, origin.Host() + ":443"),
            .OnVerified = [this](const std::string&, const altls::PinSet&) { ++originConns; },
        })),
        listener(asio::make_strand(io.Primary()), Endpoint("127.0.0.1", 0)),
        ways{[this] { return DialTLS(origin.Host(), 443, kSite); },
             [port = listener.local_endpoint().port()] { return DialPlain(port, kSite); },
             [this] { return DialPlain(proxy.Port(), kSite); }} {
    WriteThroughputFiles(origin.Www(), kBulkBytes, kSmallCount,
                         [](int i) { return size_t(512 + (i * 7919) % (8 * 1024 - 512)); });
    if (args.pieces == "auto") bridge->SetPieces(altls::DefaultPieces, std::make_shared<altls::PieceMarks>());
    asio::co_spawn(listener.get_executor(), altls::serveHTTP(listener, bridge, io.Executors()), asio::detached);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() {
    asio::post(listener.get_executor(), [&] { listener.close(); });
    bridge->ForgetIdle();
    io.Stop();
  }

  tavro::testing::TempDir dir;
  NginxOrigin origin;
  NginxProxy proxy;
  base::IoPool io;
  std::atomic<int> originConns{0};
  std::shared_ptr<altls::Bridge> bridge;
  tcp::acceptor listener;
  std::array<Dial, kWays> ways;
};

// Only small objects over one connection, for a profiler.
void Profile(const Rig& rig, const Args& args) {
  auto conns = Open(rig.ways[args.profileDirect ? kDirect : kBridge], 1);
  for (int r = 0; r < args.profileSmall; ++r) SmallSeconds(conns, 0, kSmallCount);
}

// Pins, the bridge's pool, the page cache.
void WarmUp(const Rig& rig) {
  for (const Dial& dial : rig.ways) BulkSeconds(dial, "/big.bin", kBulkBytes);
  for (const Dial& dial : rig.ways) {
    auto c = Open(dial, 6);
    SmallSeconds(c, 0, kSmallCount);
  }
}

// A figure of each way a repetition, and its ratio to direct.
struct Series {
  std::vector<double> rate[kWays], ratio[kWays];
  void Add(const double (&r)[kWays]) {
    for (int w = 0; w < kWays; ++w) {
      rate[w].push_back(r[w]);
      ratio[w].push_back(r[w] / r[0]);
    }
  }
};

struct Results {
  Series bulk, small1, small6, cpu1, sleeps1;
};

// Each repetition starts with another way, so none always runs first.
void RunBulk(const Rig& rig, int rep, Results& out) {
  double b[kWays];
  for (int turn = 0; turn < kWays; ++turn) {
    int w = (rep + turn) % kWays;
    b[w] = kBulkBytes / BulkSeconds(rig.ways[w], "/big.bin", kBulkBytes) / 1e6;
  }
  out.bulk.Add(b);
}

// Direct and proxied runs alternate in short slices, so a burst of other
// load on the machine hits all alike; with one connection, the proxy's CPU
// (the bridge's beyond the client's in this process, the nginx proxy's own
// processes) and this process's thread sleeps, per request.
void RunSmall(const Rig& rig, int conns, Results& out) {
  constexpr int kSlices = 8;
  std::vector<std::unique_ptr<BenchConn>> c[kWays];
  for (int w = 0; w < kWays; ++w) c[w] = Open(rig.ways[w], conns);
  double secs[kWays] = {}, cpu[kWays] = {}, sleeps[kWays] = {};
  for (int slice = 0; slice < kSlices; ++slice) {
    int from = slice * kSmallCount / kSlices, to = (slice + 1) * kSmallCount / kSlices;
    for (int turn = 0; turn < kWays; ++turn) {
      int w = (slice + turn) % kWays;
      Usage u0 = ProcessUsage();
      double n0 = w == kNginx ? rig.proxy.CPU() : 0;
      secs[w] += SmallSeconds(c[w], from, to);
      Usage u1 = ProcessUsage();
      cpu[w] += w == kNginx ? rig.proxy.CPU() - n0 : u1.cpu - u0.cpu;
      sleeps[w] += u1.waits - u0.waits;
    }
  }
  double rate[kWays];
  for (int w = 0; w < kWays; ++w) rate[w] = kSmallCount / secs[w];
  (conns == 1 ? out.small1 : out.small6).Add(rate);
  if (conns != 1) return;
  cpu[kBridge] -= cpu[kDirect];
  cpu[kDirect] = 0;
  for (int w = 0; w < kWays; ++w) {
    cpu[w] *= 1e6 / kSmallCount;
    sleeps[w] /= kSmallCount;
  }
  out.cpu1.Add(cpu);
  out.sleeps1.Add(sleeps);
}

Results Measure(const Rig& rig, int reps) {
  Results out;
  for (int r = 0; r < reps; ++r) {
    RunBulk(rig, r, out);
    for (int conns : {1, 6}) RunSmall(rig, conns, out);
  }
  return out;
}

void Print(const Args& args, const Rig& rig, const Results& res) {
  std::printf(
      "bridge benchmark: medians of %d repetitions, %d bridge I/O threads polling %lld us before sleeping, "
      "pieces %s (origin nginx, TLS, %s:443)\n",
      args.reps, args.threads, static_cast<long long>(args.spin.count()), args.pieces.c_str(),
      rig.origin.Host().c_str());
  std::printf("%-30s %9s %9s %9s %8s %8s\n", "workload", "direct", "bridge", "nginx", "bridge/", "nginx/");
  std::printf("%-30s %9s %9s %9s %8s %8s\n", "", "", "", "proxy", "direct", "direct");
  auto row = [](const char* name, const Series& s, int decimals) {
    std::printf("%-30s %9.*f %9.*f %9.*f %8.2f %8.2f\n", name, decimals, Median(s.rate[0]), decimals,
                Median(s.rate[1]), decimals, Median(s.rate[2]), Median(s.ratio[1]), Median(s.ratio[2]));
  };
  row("bulk 64 MiB (MB/s)", res.bulk, 0);
  row("2000 small, 1 conn (req/s)", res.small1, 0);
  row("2000 small, 6 conns (req/s)", res.small6, 0);
  auto cpuRow = [](const char* name, const Series& s) {
    std::printf("%-30s %9s %9.1f %9.1f\n", name, "-", Median(s.rate[1]), Median(s.rate[2]));
  };
  cpuRow("small, proxy CPU us/request", res.cpu1);
  row("small, thread sleeps/request", res.sleeps1, 1);
  std::printf("origin connections the bridge opened: %d\n", rig.originConns.load());
  std::printf("ratios: medians of the per-repetition ratios to direct\n");
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = ParseArgs(argc, argv);
  if (!args) return 2;
  try {
    Rig rig(*args);
    if (args->profileSmall > 0) {
      Profile(rig, *args);
    } else {
      WarmUp(rig);
      Print(*args, rig, Measure(rig, args->reps));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bridge_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
