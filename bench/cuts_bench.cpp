// The bridge on a network that cuts connections: a 10 MiB file from nginx
// through the tests' relay, which delays every byte (a 20 ms round trip by
// default) and resets, closes or freezes each connection after a few
// kilobytes, fetched through the bridge's listener in the default mode
// ("auto": plain, in pieces once a transfer is cut), with pieces always on,
// and (uncut only) with pieces off. Every run starts with a new bridge, so
// the default mode's time is that of the browser's first request.
//
// Then the hopeless site: one that serves no ranges, on a network that
// freezes its transfers before the answer's head is in, known to be cut
// and given up on (blocked). Its row is the time until the browser has the
// page that explains, which must come within the stall gap and 2 s.
//
//   build/<dir>/bench/cuts_bench [--reps N] [--rtt-ms N]
//
// Prints the median time and throughput of each, and the ratio of the
// default mode to pieces always on; then what one piece costs: connections
// through the relay (each piece has its own), the time a piece holds one of
// the parallel slots, in round trips of the link, and the bridge's CPU time
// per piece; last the default mode's figures against their bounds. Needs
// root (port 443) and nginx.
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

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
// The ratio of the default mode to pieces always on that a cut network may cost.
constexpr double kRatioBound = 1.5;
// What the hopeless site's page may take beyond the stall gap, in seconds.
constexpr double kPageSlack = 2.0;

struct Options {
  int reps = 3;
  int rttMs = 20;
};

struct Network {
  const char* name;
  std::optional<uint64_t> resetAfter, closeAfter, stallAfter;
};

// The origins: nginx serving the file with byte ranges, and the hopeless
// site's page from one that serves none.
struct Origins {
  tavro::testing::TempDir dir;
  NginxOrigin ranged = Make("ranged", "");
  NginxOrigin noRanges = Make("noranges", "    max_ranges 0;\n");

  Origins() {
    WriteFile(ranged.Www() / "ten.bin", tavro::testing::PseudoRandomBytes(kFileBytes, 27));
    WriteFile(noRanges.Www() / "page.html", tavro::testing::PseudoRandomBytes(256 * 1024, 28));
  }

 private:
  NginxOrigin Make(const std::string& name, std::string server) {
    std::string d = dir.path() + "/" + name;
    std::filesystem::create_directories(d + "/www");
    return NginxOrigin(d, kSite, {.server = std::move(server)});
  }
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

// A new bridge in `mode` ("default", "on" or "off") on a listener of its
// own, for the origin at `originAddr`.
struct BridgeUnderTest {
  base::IoPool io{2, base::IoPool::kDefaultSpin};
  std::shared_ptr<altls::Bridge> bridge;
  std::optional<tcp::acceptor> listener;
  uint16_t port = 0;

  // `marks`: what the default mode knows of the sites already.
  BridgeUnderTest(const std::string& mode, const std::string& pin, const std::string& originAddr,
                  std::shared_ptr<altls::PieceMarks> marks = std::make_shared<altls::PieceMarks>()) {
    bridge = std::make_shared<altls::Bridge>(altls::BridgeOptions{
        .Pins = std::make_shared<BenchPins>(pin, originAddr),
    });
    if (mode == "default") bridge->SetPieces(altls::DefaultPieces, std::move(marks));
    if (mode == "on") bridge->SetPieces(altls::DefaultPieces, nullptr);
    listener.emplace(asio::make_strand(io.Primary()), Endpoint("127.0.0.1", 0));
    port = listener->local_endpoint().port();
    asio::co_spawn(listener->get_executor(), altls::serveHTTP(*listener, bridge, io.Executors()), asio::detached);
  }
};

// One download of the file through a new bridge in `mode`: its seconds and
// the bridge's CPU seconds, or nothing when it failed.
std::optional<std::pair<double, double>> Fetch(const std::string& mode, const std::string& pin,
                                               const std::string& originAddr) {
  BridgeUnderTest b(mode, pin, originAddr);
  try {
    auto t0 = Clock::now();
    auto conn = DialPlain(b.port, kSite);
    size_t got = conn->Get("/ten.bin");
    double s = Seconds(t0);
    if (got != kFileBytes) return std::nullopt;
    return std::pair{s, BridgeCPU(b.io)};
  } catch (const std::exception& e) {
    std::fprintf(stderr, "  %s: %s\n", mode.c_str(), e.what());
    return std::nullopt;
  }
}

// What the downloads of one network in one mode took (medians per run).
struct PieceCost {
  std::string network, mode;
  double seconds, connections, cpu;
};

// The medians of `reps` downloads in `mode`, or nothing when all failed.
std::optional<PieceCost> MedianFetch(const std::string& mode, int reps, const std::string& pin,
                                     tavro::testing::Relay& relay) {
  std::vector<double> times, conns, cpus;
  for (int r = 0; r < reps; ++r) {
    uint64_t before = relay.accepted();
    if (auto got = Fetch(mode, pin, relay.address())) {
      times.push_back(got->first);
      conns.push_back(static_cast<double>(relay.accepted() - before));
      cpus.push_back(got->second);
    }
  }
  if (times.empty()) return std::nullopt;
  return PieceCost{{}, mode, Median(times), Median(conns), Median(cpus)};
}

// One network's rows, its costs added to `costs`; the default / on ratio
// when both modes got the file.
std::optional<double> RunNetwork(const Network& n, const Options& opt, const NginxOrigin& origin,
                                 std::vector<PieceCost>& costs) {
  const auto delay = std::chrono::milliseconds(opt.rttMs / 2);
  tavro::testing::Relay relay(Endpoint(origin.Host(), origin.Port()), {.closeAfter = n.closeAfter,
                                                                       .stallAfter = n.stallAfter,
                                                                       .resetAfter = n.resetAfter,
                                                                       .delay = delay});
  std::vector<std::string> modes{"default", "on"};
  if (!n.resetAfter && !n.closeAfter && !n.stallAfter) modes.push_back("off");
  std::map<std::string, double> median;
  for (const std::string& mode : modes) {
    auto c = MedianFetch(mode, opt.reps, origin.Cert().pin, relay);
    if (!c) {
      std::printf("%-28s %-8s %9s\n", n.name, mode.c_str(), "failed");
      continue;
    }
    c->network = n.name;
    costs.push_back(*c);
    double m = median[mode] = c->seconds;
    std::printf("%-28s %-8s %9.2f %10.2f", n.name, mode.c_str(), m, kFileBytes / (1024.0 * 1024.0) / m);
    if (mode == "on" && median.contains("default")) std::printf(" %16.2f", median["default"] / m);
    std::printf("\n");
  }
  if (!median.contains("default") || !median.contains("on")) return std::nullopt;
  return median["default"] / median["on"];
}

// With pieces always on, all DefaultPieces.Parallel slots are busy
// throughout: the wall time times the slots, over the pieces, is what one
// piece costs a slot.
void PrintPieceCosts(const std::vector<PieceCost>& costs, int rttMs) {
  std::printf("\nWhat a piece costs (medians; one connection per piece)\n\n");
  std::printf("%-28s %-8s %11s %14s %12s %14s\n", "network", "mode", "connections", "ms per piece", "round trips",
              "CPU us/piece");
  for (const PieceCost& c : costs) {
    if (c.connections < 2) continue;
    std::printf("%-28s %-8s %11.0f", c.network.c_str(), c.mode.c_str(), c.connections);
    if (c.mode == "on") {
      double slot = c.seconds * 1000 * static_cast<double>(altls::DefaultPieces.Parallel) / c.connections;
      std::printf(" %14.1f %12.2f", slot, rttMs > 0 ? slot / rttMs : 0.0);
    } else {
      std::printf(" %14s %12s", "-", "-");
    }
    std::printf(" %14.1f\n", c.cpu * 1e6 / c.connections);
  }
}

// Seconds until the head of the bridge's answer to one GET is in, and its
// status line; nothing when none came within `limit`.
std::optional<std::pair<double, std::string>> TimeToHead(uint16_t port, const std::string& target,
                                                         std::chrono::seconds limit) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(Endpoint("127.0.0.1", port));
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto t0 = Clock::now();
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + kSite + "\r\n\r\n";
  asio::write(s, asio::buffer(req));
  asio::streambuf buf;
  boost::system::error_code ec;
  asio::read_until(s, buf, "\r\n\r\n", ec);
  if (ec) return std::nullopt;
  double secs = Seconds(t0);
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  return std::pair{secs, head.substr(0, head.find("\r\n"))};
}

// The hopeless site in the default mode: the median seconds until its page
// is in, or nothing when any answer was not the page. (A site not known to
// be cut whose answer freezes before its head is waited for as a silent
// server would be.)
std::optional<double> RunHopeless(const Options& opt, const NginxOrigin& origin) {
  const auto delay = std::chrono::milliseconds(opt.rttMs / 2);
  const char* name = "hopeless: frozen at 8 KiB";
  tavro::testing::Relay relay(Endpoint(origin.Host(), origin.Port()), {.stallAfter = 8 * 1024, .delay = delay});
  std::vector<double> times;
  for (int r = 0; r < opt.reps; ++r) {
    // Its transfers were found cut before, and pieces did not help.
    auto marks = std::make_shared<altls::PieceMarks>();
    marks->Set(kSite, altls::StateBlocked);
    BridgeUnderTest b("default", origin.Cert().pin, relay.address(), std::move(marks));
    auto got = TimeToHead(b.port, "/page.html", std::chrono::seconds(30));
    if (!got || !got->second.starts_with("HTTP/1.1 502")) {
      std::printf("%-28s %-8s %9s (%s)\n", name, "default", "no page", got ? got->second.c_str() : "nothing in 30 s");
      return std::nullopt;
    }
    times.push_back(got->first);
  }
  double m = Median(times);
  std::printf("%-28s %-8s %9.2f %10s %16s\n", name, "default", m, "(page)", "");
  return m;
}

// The figures the default mode is held to, against their bounds.
void PrintSummary(const std::vector<std::pair<std::string, std::optional<double>>>& ratios,
                  std::optional<double> page) {
  std::printf("\ndefault / on where the network cuts (at most %.1f):\n", kRatioBound);
  for (const auto& [name, r] : ratios) {
    if (!r) {
      std::printf("  %-28s %8s\n", name.c_str(), "failed");
      continue;
    }
    std::printf("  %-28s %8.2f  %s\n", name.c_str(), *r, *r <= kRatioBound ? "ok" : "OVER");
  }
  const double bound = std::chrono::duration<double>(altls::stallGap).count() + kPageSlack;
  if (page) {
    std::printf("hopeless site's page (at most %.1f s): %.2f s  %s\n", bound, *page, *page <= bound ? "ok" : "OVER");
  } else {
    std::printf("hopeless site's page (at most %.1f s): none\n", bound);
  }
}

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options opt;
  bool ok = Flags("[--reps N] [--rtt-ms N]").Number("--reps", opt.reps, 1).Number("--rtt-ms", opt.rttMs, 0).Parse(argc, argv);
  if (!ok) return std::nullopt;
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = ParseArgs(argc, argv);
  if (!opt) return 2;
  try {
    Origins origins;
    const Network networks[] = {
        {"no cut", {}, {}, {}},
        {"reset after 16 KiB", 16 * 1024, {}, {}},
        {"close after 16 KiB", {}, 16 * 1024, {}},
        // A freeze at 16 KiB lands inside nginx's first 16 KiB record of the
        // answer, head and body: no head comes, and the pieces are asked
        // beside the original only once the stall gap has passed.
        {"stall after 16 KiB", {}, {}, 16 * 1024},
        {"stall after 20 KiB", {}, {}, 20 * 1024},
    };
    std::printf("10 MiB through the relay, %d ms round trip, median of %d\n\n", opt->rttMs, opt->reps);
    std::printf("%-28s %-8s %9s %10s %16s\n", "network", "mode", "seconds", "MiB/s", "default / on");
    std::vector<std::pair<std::string, std::optional<double>>> ratios;
    std::vector<PieceCost> costs;
    for (const Network& n : networks) {
      auto r = RunNetwork(n, *opt, origins.ranged, costs);
      if (n.resetAfter || n.closeAfter || n.stallAfter) ratios.emplace_back(n.name, r);
    }
    auto page = RunHopeless(*opt, origins.noRanges);
    PrintPieceCosts(costs, opt->rttMs);
    PrintSummary(ratios, page);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cuts_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
