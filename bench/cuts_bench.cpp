// The bridge on a network that cuts connections: a 10 MiB file from nginx
// through the tests' relay, which delays every byte (a 20 ms round trip by
// default) and resets, closes or freezes each connection after a few
// kilobytes, fetched through the bridge's listener in the default mode
// ("auto": plain, in pieces once a transfer is cut), with pieces always on,
// and (uncut only) with pieces off. Every run starts with a new bridge, so
// the default mode's time is that of the browser's first request.
//
//   build/<dir>/bench/cuts_bench [--reps N] [--rtt-ms N]
//
// Prints the median time and throughput of each, and the ratio of the
// default mode to pieces always on; then what one piece costs: connections
// through the relay (each piece has its own), the time a piece holds one of
// the parallel slots, in round trips of the link, and the bridge's CPU time
// per piece. Needs root (port 443) and nginx.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "altls/fetch/autopieces.h"
#include "altls/fetch/bridge.h"
#include "base/iopool.h"
#include "bench/benchpins.h"
#include "bench/harness.h"
#include "support/relay.h"
#include "support/testsupport.h"
#include "support/tls_origin.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace tavro;
using namespace tavro::bench;

constexpr size_t kFileBytes = 10 << 20;
constexpr const char* kSite = "bench.ulvo";

struct Network {
  const char* name;
  std::optional<uint64_t> resetAfter, closeAfter, stallAfter;
};

// CPU time the bridge's I/O threads have used, in seconds, read on each
// thread itself: the client and the relay run on threads of their own.
double BridgeCPU(base::IoPool& io) {
  double sum = 0;
  for (const auto& ex : io.Executors()) {
    std::promise<double> cpu;
    asio::post(ex, [&cpu] {
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      cpu.set_value(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
    });
    sum += cpu.get_future().get();
  }
  return sum;
}

// One download of the file through a new bridge in `mode`; its seconds, or
// nothing when it failed. `cpu`, when given, gets the bridge's CPU seconds.
std::optional<double> Fetch(const std::string& mode, const std::string& pin, const std::string& originAddr,
                            double* cpu = nullptr) {
  base::IoPool io(2, base::IoPool::kDefaultSpin);
  auto bridge = std::make_shared<altls::Bridge>(altls::BridgeOptions{
      .Pins = std::make_shared<BenchPins>(pin, originAddr),
  });
  if (mode == "default") bridge->SetPieces(altls::DefaultPieces, std::make_shared<altls::PieceMarks>());
  if (mode == "on") bridge->SetPieces(altls::DefaultPieces, nullptr);
  tcp::acceptor listener(asio::make_strand(io.Primary()), Endpoint("127.0.0.1", 0));
  uint16_t port = listener.local_endpoint().port();
  asio::co_spawn(listener.get_executor(), altls::serveHTTP(listener, bridge, io.Executors()), asio::detached);
  try {
    auto t0 = Clock::now();
    auto conn = DialPlain(port, kSite);
    size_t got = conn->Get("/ten.bin");
    double s = Seconds(t0);
    if (cpu) *cpu = BridgeCPU(io);
    if (got != kFileBytes) return std::nullopt;
    return s;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "  %s: %s\n", mode.c_str(), e.what());
    return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  int rttMs = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--rtt-ms") == 0 && i + 1 < argc) {
      rttMs = std::max(0, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--reps N] [--rtt-ms N]\n", argv[0]);
      return 2;
    }
  }
  try {
    tavro::testing::TempDir dir;
    auto cert = tavro::testing::MakeTestCert({.host = kSite});
    WriteFile(dir.path() + "/cert.pem", cert.cert_pem);
    WriteFile(dir.path() + "/key.pem", cert.key_pem);
    std::filesystem::create_directories(dir.path() + "/www");
    WriteFile(dir.path() + "/www/ten.bin", tavro::testing::PseudoRandomBytes(kFileBytes, 27));
    std::string host = tavro::testing::UniqueLoopbackAddress();
    const std::string& d = dir.path();
    Nginx origin(d, "origin",
                 "  server {\n    listen " + host + ":443 ssl;\n    ssl_certificate " + d +
                     "/cert.pem;\n    ssl_certificate_key " + d + "/key.pem;\n    root " + d + "/www;\n  }\n",
                 host, 443);

    const Network networks[] = {
        {"no cut", {}, {}, {}},
        {"reset after 16 KiB", 16 * 1024, {}, {}},
        {"close after 16 KiB", {}, 16 * 1024, {}},
        {"stall after 20 KiB", {}, {}, 20 * 1024},
    };
    const auto delay = std::chrono::milliseconds(rttMs / 2);
    // Per network and mode, the medians of the connections and CPU per run.
    struct PieceCost {
      std::string network, mode;
      double seconds, connections, cpu;
    };
    std::vector<PieceCost> costs;
    std::printf("10 MiB through the relay, %d ms round trip, median of %d\n\n", rttMs, reps);
    std::printf("%-20s %-8s %9s %10s %16s\n", "network", "mode", "seconds", "MiB/s", "default / on");
    for (const Network& n : networks) {
      tavro::testing::Relay relay(Endpoint(host, 443), {.closeAfter = n.closeAfter,
                                                        .stallAfter = n.stallAfter,
                                                        .resetAfter = n.resetAfter,
                                                        .delay = delay});
      std::vector<std::string> modes{"default", "on"};
      if (!n.resetAfter && !n.closeAfter && !n.stallAfter) modes.push_back("off");
      std::map<std::string, double> median;
      for (const std::string& mode : modes) {
        std::vector<double> times, conns, cpus;
        for (int r = 0; r < reps; ++r) {
          uint64_t before = relay.accepted();
          double cpu = 0;
          if (auto s = Fetch(mode, cert.pin, relay.address(), &cpu)) {
            times.push_back(*s);
            conns.push_back(static_cast<double>(relay.accepted() - before));
            cpus.push_back(cpu);
          }
        }
        if (times.empty()) {
          std::printf("%-20s %-8s %9s\n", n.name, mode.c_str(), "failed");
          continue;
        }
        double m = Median(times);
        median[mode] = m;
        costs.push_back({n.name, mode, m, Median(conns), Median(cpus)});
        std::printf("%-20s %-8s %9.2f %10.2f", n.name, mode.c_str(), m, kFileBytes / (1024.0 * 1024.0) / m);
        if (mode == "default" || !median.contains("default")) {
          std::printf("\n");
        } else if (mode == "on") {
          std::printf(" %16.2f\n", median["default"] / m);
        } else {
          std::printf("\n");
        }
      }
    }
    // With pieces always on, all DefaultPieces.Parallel slots are busy
    // throughout: the wall time times the slots, over the pieces, is what
    // one piece costs a slot.
    std::printf("\nWhat a piece costs (medians; one connection per piece)\n\n");
    std::printf("%-20s %-8s %11s %14s %12s %14s\n", "network", "mode", "connections", "ms per piece", "round trips",
                "CPU us/piece");
    for (const PieceCost& c : costs) {
      if (c.connections < 2) continue;
      std::printf("%-20s %-8s %11.0f", c.network.c_str(), c.mode.c_str(), c.connections);
      if (c.mode == "on") {
        double slot = c.seconds * 1000 * static_cast<double>(altls::DefaultPieces.Parallel) / c.connections;
        std::printf(" %14.1f %12.2f", slot, rttMs > 0 ? slot / rttMs : 0.0);
      } else {
        std::printf(" %14s %12s", "-", "-");
      }
      std::printf(" %14.1f\n", c.cpu * 1e6 / c.connections);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cuts_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
