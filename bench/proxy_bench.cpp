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
//                                 [--profile-small R | --profile-bulk R [--nginx|--pass|--off|--relay]]
//                                 [--idle S]
//
// --spin-us: how long the service's idle I/O threads poll before they sleep
// (the product's default unless given); --profile-small: only small objects
// over one connection through the proxy front (or through nginx, with
// --nginx, passed through, with --pass, with pieces off, with --off, or
// through the bare relay, with --relay), R rounds, for a profiler attached to
// the process; --profile-bulk: the same with R bulk transfers; --idle: only
// the CPU this process (the services among it) uses over S seconds in which
// nothing is asked, after one request through each way on a connection that
// stays open.
//
// The origin is nginx with TLS on port 443 of a loopback address of its own,
// serving a 64 MiB file and 2000 files of 1 KiB; its key is pinned on a local
// Ulvo network of three anvil providers (tools/devnet), which the service
// reads as in direct mode. Each repetition downloads the large file and
// fetches the 2000 small ones over one kept-alive connection, each way in
// turn. The CPU per small request (and per MB of the large file) is what the
// proxy used: for the service and the bare relay, which run in this process,
// the process's CPU beside the client's own thread; for nginx its own
// processes' CPU. Then the first visit to each of --names new
// names is broken into its parts: the chain lookup (pins and address, three
// providers agreeing, warm provider connections), the origin's verification
// (TCP, TLS handshake, pin check) and the leaf's issue, next to a whole first
// visit through the proxy (tunnel, handshake with a fresh leaf, one small
// request), a repeat visit to a name already seen, and a direct first visit
// (chain lookup, verified TLS to the origin, one small request) for
// comparison. Last, the first request of a service just started, and of one
// left alone for 200 ms after its start. Needs root (port 443), nginx and
// Node.js.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "altls/authority/localca.h"
#include "altls/fetch/origin.h"
#include "altls/lookup/chainpins.h"
#include "altls/service.h"
#include "base/iopool.h"
#include "bench/harness.h"
#include "bench/localnet.h"
#include "support/testsupport.h"

namespace {

namespace asio = boost::asio;
using namespace tavro;
using namespace tavro::bench;

constexpr size_t kBulkBytes = 64 << 20;
constexpr int kSmallCount = 2000;
constexpr size_t kSmallBytes = 1024;
constexpr const char* kSite = "bench.ulvo";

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

struct Args {
  int reps = 5;
  int names = 7;
  std::chrono::microseconds spin = base::IoPool::kDefaultSpin;
  int profileSmall = 0, profileBulk = 0, idle = 0;
  bool profileNginx = false, profilePass = false, profileOff = false, profileRelay = false;
};

std::optional<Args> ParseArgs(int argc, char** argv) {
  Args a;
  if (!Flags("[--reps N] [--names N] [--spin-us N] [--profile-small R | --profile-bulk R [--nginx|--pass|--off|--relay]] "
             "[--idle S]")
           .Number("--reps", a.reps, 1)
           .Number("--names", a.names, 1)
           .Micros("--spin-us", a.spin)
           .Number("--profile-small", a.profileSmall, 1)
           .Number("--profile-bulk", a.profileBulk, 1)
           .Switch("--nginx", a.profileNginx)
           .Switch("--pass", a.profilePass)
           .Switch("--off", a.profileOff)
           .Switch("--relay", a.profileRelay)
           .Number("--idle", a.idle, 1)
           .Parse(argc, argv)) {
    return std::nullopt;
  }
  return a;
}

// The ways to the origin, in the order of the table's columns.
enum Way { kDirect, kBridge, kBridgeOff, kPass, kNginx, kRelay, kWays };

// What the measurements run against: the origin and its files, nginx
// terminating TLS for the client in front of it, the local network naming
// the site and the first-visit names (two more for the first requests of
// fresh services), the local authority, the services in each mode and the
// bare relay.
struct Rig {
  explicit Rig(const Args& args)
      : args(args),
        origin(dir.path(), kSite),
        proxy(dir.path(), origin, kSite, true),
        net(StartNetwork(NetworkNames(args.names), origin.Host(), origin.Cert().pin)),
        ca(OpenCA(dir.path() + "/state")),
        service(Service(true)),
        serviceOff(Service(false)),
        servicePass(Service(true, false)),
        relay(Endpoint(origin.Host(), 443)),
        ways{[this] { return DialTLS(origin.Host(), 443, kSite); }, Via(*service), Via(*serviceOff),
             Via(*servicePass), [this] { return DialTLS("127.0.0.1", proxy.Port(), kSite); },
             [this] { return DialTLS("127.0.0.1", relay.Port(), kSite); }} {
    WriteThroughputFiles(origin.Www(), kBulkBytes, kSmallCount, [](int) { return kSmallBytes; });
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  static std::vector<std::string> NetworkNames(int names) {
    std::vector<std::string> out{kSite};
    for (int i = 0; i <= names + 1; ++i) out.push_back(FirstVisitName(i));
    return out;
  }

  // A service in automatic piece mode or with pieces off; without
  // `terminate` it has no local authority and passes every tunnel through.
  std::unique_ptr<altls::Service> Service(bool autoPieces, bool terminate = true) const {
    altls::ServiceOptions s;
    if (terminate) s.ProxyCA = ca;
    s.Threads = 2;
    s.IoSpin = args.spin;
    if (autoPieces) {
      s.Pieces = altls::DefaultPieces;
      s.PiecesAuto = true;
    }
    return StartService(*net, std::move(s));
  }

  static Dial Via(const altls::Service& s) {
    return [addr = ProxyAddr(s)] { return DialTLS("", 0, kSite, addr); };
  }

  void Stop() {
    service->Stop();
    serviceOff->Stop();
    servicePass->Stop();
  }

  const Args& args;
  tavro::testing::TempDir dir;
  NginxOrigin origin;
  NginxProxy proxy;
  std::unique_ptr<tavro::testing::Devnet> net;
  std::shared_ptr<altls::LocalCA> ca;
  std::unique_ptr<altls::Service> service, serviceOff, servicePass;
  BareRelay relay;
  std::array<Dial, kWays> ways;
};

// Only small objects (or only bulk transfers) over one way, for a profiler.
void Profile(const Rig& rig, const Args& args) {
  const Way w = args.profileNginx   ? kNginx
                : args.profilePass  ? kPass
                : args.profileOff   ? kBridgeOff
                : args.profileRelay ? kRelay
                                    : kBridge;
  const Dial& way = rig.ways[w];
  auto u0 = ProcessUsage();
  CPUBesideThisThread proxyCPU;
  if (args.profileSmall > 0) {
    auto conns = Open(way, 1);
    double secs = 0;
    for (int round = 0; round < args.profileSmall; ++round) secs += SmallSeconds(conns, 0, kSmallCount);
    auto u1 = ProcessUsage();
    const double requests = double(args.profileSmall) * kSmallCount;
    std::printf("%.0f req/s, this process %.1f us CPU (%.1f beside the client) and %.2f thread sleeps per request\n",
                requests / secs, (u1.cpu - u0.cpu) * 1e6 / requests, proxyCPU.Seconds() * 1e6 / requests,
                (u1.waits - u0.waits) / requests);
  } else {
    double secs = 0;
    for (int round = 0; round < args.profileBulk; ++round) secs += BulkSeconds(way, "/big.bin", kBulkBytes);
    auto u1 = ProcessUsage();
    const double mb = double(args.profileBulk) * kBulkBytes / 1e6;
    std::printf("%.0f MB/s, this process %.2f ms CPU (%.2f beside the client) per MB\n", mb / secs,
                (u1.cpu - u0.cpu) * 1e3 / mb, proxyCPU.Seconds() * 1e3 / mb);
  }
}

// What the process spends while nothing is asked: the services' threads
// should all sleep, kept connections and pooled ones open.
void Idle(const Rig& rig, const Args& args) {
  std::vector<std::unique_ptr<BenchConn>> kept;
  for (const Dial& dial : rig.ways) {
    auto conns = Open(dial, 1);
    SmallSeconds(conns, 0, 1);
    kept.push_back(std::move(conns.front()));
  }
  const double cpu0 = ProcessCPU();
  std::this_thread::sleep_for(std::chrono::seconds(args.idle));
  const double cpu = ProcessCPU() - cpu0;
  std::printf("idle %d s: this process %.3f ms CPU (%.0f clock ticks)\n", args.idle, cpu * 1e3,
              cpu * static_cast<double>(sysconf(_SC_CLK_TCK)));
}

// The site's pins and leaf, the bridge's pool, the page cache.
void WarmUp(const Rig& rig) {
  for (const Dial& dial : rig.ways) {
    BulkSeconds(dial, "/big.bin", kBulkBytes);
    auto c = Open(dial, 1);
    SmallSeconds(c, 0, kSmallCount);
  }
}

// One repetition's measurements of each way, in seconds: the bulk download
// and the proxy's CPU meanwhile, the small objects and the proxy's CPU
// meanwhile. For the direct way the "proxy" is what this process spent
// beside the client anyway.
struct Round {
  double bulkSecs[kWays], bulkCPU[kWays] = {};
  double smallSecs[kWays] = {}, smallCPU[kWays] = {};
};

// Measures the proxy's CPU for one turn of way `w`: nginx's own, or this
// process's beside the client's thread.
class ProxyCPU {
 public:
  ProxyCPU(const Rig& rig, Way w) : rig_(rig), w_(w), nginx0_(w == kNginx ? rig.proxy.CPU() : 0) {}
  double Seconds() const { return w_ == kNginx ? rig_.proxy.CPU() - nginx0_ : beside_.Seconds(); }

 private:
  const Rig& rig_;
  Way w_;
  double nginx0_;
  CPUBesideThisThread beside_;
};

// Each repetition starts with another way, so none always runs first.
void RunBulk(const Rig& rig, int rep, Round& out) {
  for (int turn = 0; turn < kWays; ++turn) {
    int w = (rep + turn) % kWays;
    ProxyCPU cpu(rig, static_cast<Way>(w));
    out.bulkSecs[w] = BulkSeconds(rig.ways[w], "/big.bin", kBulkBytes);
    out.bulkCPU[w] = cpu.Seconds();
  }
}

// The small objects go in slices, the ways taking turns, so a burst of other
// load on the machine hits all of them alike.
void RunSmall(const Rig& rig, Round& out) {
  constexpr int kSlices = 8;
  std::vector<std::unique_ptr<BenchConn>> conns[kWays];
  for (int w = 0; w < kWays; ++w) conns[w] = Open(rig.ways[w], 1);
  for (int slice = 0; slice < kSlices; ++slice) {
    int from = slice * kSmallCount / kSlices, to = (slice + 1) * kSmallCount / kSlices;
    for (int turn = 0; turn < kWays; ++turn) {
      int w = (slice + turn) % kWays;
      ProxyCPU cpu(rig, static_cast<Way>(w));
      out.smallSecs[w] += SmallSeconds(conns[w], from, to);
      out.smallCPU[w] += cpu.Seconds();
    }
  }
}

// Per way, one figure a repetition.
struct Throughput {
  std::vector<double> bulk[kWays], small[kWays], bulkRatio[kWays], smallRatio[kWays], cpu[kWays], bulkCPU[kWays];

  void Add(const Round& r) {
    for (int w = 0; w < kWays; ++w) {
      double b = kBulkBytes / r.bulkSecs[w] / 1e6, b0 = kBulkBytes / r.bulkSecs[0] / 1e6;
      bulk[w].push_back(b);
      small[w].push_back(kSmallCount / r.smallSecs[w]);
      bulkRatio[w].push_back(b / b0);
      smallRatio[w].push_back(r.smallSecs[0] / r.smallSecs[w]);
      cpu[w].push_back(r.smallCPU[w] * 1e6 / kSmallCount);
      bulkCPU[w].push_back(r.bulkCPU[w] * 1e3 / (kBulkBytes / 1e6));
    }
  }
};

Throughput MeasureThroughput(const Rig& rig) {
  Throughput out;
  for (int r = 0; r < rig.args.reps; ++r) {
    Round round;
    RunBulk(rig, r, round);
    RunSmall(rig, round);
    out.Add(round);
  }
  return out;
}

// First visits to new names, in milliseconds.
struct Visits {
  std::vector<double> chain, verify, leaf, visit, revisit, direct;
  double coldStart = 0, settledStart = 0;
};

// The parts are measured on a chain reader of their own (its provider
// connections warmed by one lookup), so the service's caches stay cold for
// the whole visits measured after them.
void MeasureVisitParts(const Rig& rig, Visits& out) {
  base::IoPool io(1);
  altls::ChainPins chain(rig.net->rpcUrls(), rig.net->registry());
  Await(io, MeasureParts(chain, *rig.ca, kSite));
  for (int i = 0; i < rig.args.names; ++i) {
    FirstVisit v = Await(io, MeasureParts(chain, *rig.ca, FirstVisitName(i)));
    out.chain.push_back(v.chain);
    out.verify.push_back(v.verify);
    out.leaf.push_back(v.leaf);
    out.direct.push_back(v.chain + v.verify + v.request);
  }
}

// The first request of a service just started to a new name, `settle` after
// its start.
double FirstRequestMs(const Rig& rig, const std::string& name, std::chrono::milliseconds settle) {
  auto fresh = rig.Service(true);
  if (settle.count() > 0) std::this_thread::sleep_for(settle);
  auto t0 = Clock::now();
  DialTLS("", 0, name, ProxyAddr(*fresh))->Get("/small/0");
  double ms = Millis(t0);
  fresh->Stop();
  return ms;
}

Visits MeasureVisits(const Rig& rig) {
  Visits out;
  MeasureVisitParts(rig, out);
  const std::string proxyAddr = ProxyAddr(*rig.service);
  for (int i = 0; i < rig.args.names; ++i) {
    const std::string name = FirstVisitName(i);
    auto t0 = Clock::now();
    DialTLS("", 0, name, proxyAddr)->Get("/small/0");
    out.visit.push_back(Millis(t0));
    t0 = Clock::now();
    DialTLS("", 0, name, proxyAddr)->Get("/small/0");
    out.revisit.push_back(Millis(t0));
  }
  out.coldStart = FirstRequestMs(rig, FirstVisitName(rig.args.names), std::chrono::milliseconds(0));
  // The same a moment after the start, as a browser that takes its time to
  // come up meets the service: whatever the start set going has finished.
  out.settledStart = FirstRequestMs(rig, FirstVisitName(rig.args.names + 1), std::chrono::milliseconds(200));
  return out;
}

void PrintThroughput(const Rig& rig, const Throughput& t) {
  std::printf("proxy front benchmark: medians of %d repetitions, I/O threads polling %lld us before sleeping "
              "(origin nginx, TLS, %s:443)\n",
              rig.args.reps, static_cast<long long>(rig.args.spin.count()), rig.origin.Host().c_str());
  std::printf("%-30s %9s %9s %9s %9s %9s %9s\n", "workload", "direct", "bridge", "bridge", "pass-", "nginx", "bare");
  std::printf("%-30s %9s %9s %9s %9s %9s %9s\n", "", "", "(auto)", "(off)", "through", "TLS", "relay");
  auto row = [&](const char* name, const std::vector<double>* v, int decimals) {
    std::printf("%-30s", name);
    for (int w = 0; w < kWays; ++w) std::printf(" %9.*f", decimals, Median(v[w]));
    std::printf("\n");
  };
  row("bulk 64 MiB (MB/s)", t.bulk, 0);
  row("  ratio to direct", t.bulkRatio, 2);
  row("  proxy CPU ms/MB", t.bulkCPU, 2);
  row("2000 x 1 KiB, 1 conn (req/s)", t.small, 0);
  row("  ratio to direct", t.smallRatio, 2);
  row("  proxy CPU us/request", t.cpu, 1);
  std::printf("ratios: medians of the per-repetition ratios to direct; proxy CPU: this process's beside the\n"
              "client's thread (the service, the bare relay; for direct what the process spends anyway), nginx's\n"
              "own processes; bare relay: two blocking threads per connection copying bytes to the origin, the\n"
              "least any relay in user space costs here\n\n");
}

void PrintVisits(int names, const Visits& v) {
  std::printf("first visit to a new name, medians of %d names (ms):\n", names);
  std::printf("  chain lookup (pins + address)   %8.2f\n", Median(v.chain));
  std::printf("  origin verification             %8.2f\n", Median(v.verify));
  std::printf("  leaf issue                      %8.2f\n", Median(v.leaf));
  std::printf("  whole first visit via proxy     %8.2f\n", Median(v.visit));
  std::printf("  repeat visit, new connection    %8.2f\n", Median(v.revisit));
  std::printf("  direct first visit (chain, verified TLS, request) %8.2f\n", Median(v.direct));
  std::printf("first request of a service just started (ms) %8.2f\n", v.coldStart);
  std::printf("first request 200 ms after the start (ms)    %8.2f\n", v.settledStart);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = ParseArgs(argc, argv);
  if (!args) return 2;
  try {
    Rig rig(*args);
    if (args->idle > 0) {
      Idle(rig, *args);
    } else if (args->profileSmall > 0 || args->profileBulk > 0) {
      Profile(rig, *args);
    } else {
      WarmUp(rig);
      const Throughput throughput = MeasureThroughput(rig);
      const Visits visits = MeasureVisits(rig);
      PrintThroughput(rig, throughput);
      PrintVisits(args->names, visits);
    }
    rig.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "proxy_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
