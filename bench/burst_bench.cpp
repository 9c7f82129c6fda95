// Resident memory of the tavro-bridge command around bursts of many tunnels.
//
//   build/bench/bench/burst_bench [--tunnels N] [--rounds R] [--bursts B]
//
// The command runs as a user starts it (the automatic piece mode, its own
// authority terminating the tunnels) against a local Ulvo network of three
// anvil providers and a TLS origin on port 443 of a loopback address. Each
// burst opens N tunnels through its proxy front (CONNECT, TLS with the
// command's leaf, default 1000) and keeps them all open while each asks for
// a small page R times, a round every 200 ms (slow traffic); then every
// tunnel is closed. The bridge's resident memory and open descriptors are
// printed idle, at the peak of each burst and 1 s, 5 s and 15 s after it.
// Needs root (port 443) and Node.js.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "e2e/child.h"
#include "e2e/ulvonet.h"
#include "support/testsupport.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace tavro;

constexpr const char* kSite = "site.tavro";

// Resident memory (MiB) and open descriptors of a process.
struct Footprint {
  double rssMiB = 0;
  size_t fds = 0;
};

Footprint FootprintOf(pid_t pid) {
  Footprint f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.rssMiB = std::stod(line.substr(6)) / 1024.0;
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.fds;
  }
  return f;
}

void Print(const char* when, pid_t pid) {
  Footprint f = FootprintOf(pid);
  std::printf("%-28s %7.1f MiB resident, %5zu descriptors\n", when, f.rssMiB, f.fds);
  std::fflush(stdout);
}

// One tunnel through the proxy front: CONNECT, then TLS to the site with the
// bridge's leaf (not checked: the benchmark measures memory, not trust).
class Tunnel {
 public:
  Tunnel(asio::io_context& io, ssl::context& tls, const tcp::endpoint& proxy) : s_(io, tls) {
    s_.next_layer().connect(proxy);
    const std::string connect =
        std::string("CONNECT ") + kSite + ":443 HTTP/1.1\r\nHost: " + kSite + ":443\r\n\r\n";
    asio::write(s_.next_layer(), asio::buffer(connect));
    size_t n = asio::read_until(s_.next_layer(), buf_, "\r\n\r\n");
    std::string head(static_cast<const char*>(buf_.data().data()), n);
    buf_.consume(n);
    if (!head.starts_with("HTTP/1.1 200")) throw std::runtime_error("CONNECT answered " + head.substr(0, 40));
    SSL_set_tlsext_host_name(s_.native_handle(), kSite);
    s_.handshake(ssl::stream_base::client);
  }

  // Asks for the site's page and reads the whole answer.
  void Get() {
    const std::string req = std::string("GET / HTTP/1.1\r\nHost: ") + kSite + "\r\n\r\n";
    asio::write(s_, asio::buffer(req));
    size_t n = asio::read_until(s_, buf_, "\r\n\r\n");
    std::string head(static_cast<const char*>(buf_.data().data()), n);
    buf_.consume(n);
    if (!head.starts_with("HTTP/1.1 200")) throw std::runtime_error("the page answered " + head.substr(0, 40));
    auto at = head.find("Content-Length: ");
    if (at == std::string::npos) at = head.find("content-length: ");
    if (at == std::string::npos) throw std::runtime_error("an answer without length");
    size_t length = std::stoul(head.substr(at + 16));
    if (buf_.size() < length) asio::read(s_, buf_, asio::transfer_exactly(length - buf_.size()));
    buf_.consume(length);
  }

 private:
  ssl::stream<tcp::socket> s_;
  asio::streambuf buf_;
};

// Opens `n` tunnels from `threads` threads, asks each for the page `rounds`
// times 200 ms apart with all of them open, prints the peak, closes them.
void Burst(const tcp::endpoint& proxy, int n, int rounds, pid_t bridge, int index) {
  constexpr int kThreads = 8;
  asio::io_context io;
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_none);
  std::vector<std::unique_ptr<Tunnel>> tunnels(n);
  std::atomic<int> failed{0};
  std::mutex mu;
  std::string firstFailure;
  // Runs fn(i) for every tunnel still up; a tunnel that fails is dropped
  // and counted.
  auto each = [&](auto fn) {
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = t; i < n; i += kThreads) {
          try {
            fn(i);
          } catch (const std::exception& e) {
            tunnels[i].reset();
            if (failed++ == 0) {
              std::lock_guard lock(mu);
              firstFailure = e.what();
            }
          }
        }
      });
    }
    for (auto& th : pool) th.join();
  };
  each([&](int i) { tunnels[i] = std::make_unique<Tunnel>(io, tls, proxy); });
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    each([&](int i) {
      if (tunnels[i]) tunnels[i]->Get();
    });
    std::this_thread::sleep_until(t0 + 200ms);
  }
  Print(("burst " + std::to_string(index) + ": " + std::to_string(n) + " tunnels open").c_str(), bridge);
  if (failed > 0) std::printf("  %d tunnels failed, the first: %s\n", failed.load(), firstFailure.c_str());
  tunnels.clear();
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int tunnels = 1000, rounds = 10, bursts = 2;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tunnels") == 0 && i + 1 < argc) {
      tunnels = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--bursts") == 0 && i + 1 < argc) {
      bursts = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--tunnels N] [--rounds R] [--bursts B]\n", argv[0]);
      return 2;
    }
  }
  try {
    // Room for every tunnel's descriptors, here and in the bridge (which
    // inherits the limit).
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    auto net = e2e::UlvoNet::Start();
    if (!net) throw std::runtime_error("local network: " + net.error().text());
    tavro::testing::TempDir dir;
    auto child = e2e::Child::Start(TAVRO_BRIDGE_BIN, {"--listen=127.0.0.1:0"},
                                   {{"ULVO_STATE_DIR", dir.path() + "/state"},
                                    {"ULVO_CHAIN_RPC_URLS", Join((*net)->RPCs())},
                                    {"ULVO_CHAIN_ZONE_REGISTRY", (*net)->Registry()}},
                                   dir.path() + "/bridge.log");
    if (!child) throw std::runtime_error("tavro-bridge: " + child.error().text());
    std::map<std::string, std::string> said;
    while (!said.contains("root-cert")) {
      auto line = (*child)->ReadLine(60s);
      if (!line) throw std::runtime_error("tavro-bridge stopped talking; see its log");
      size_t colon = line->find(": ");
      if (colon != std::string::npos) said[line->substr(0, colon)] = line->substr(colon + 2);
    }
    const std::string& proxy = said["proxy"];
    const size_t colon = proxy.rfind(':');
    const tcp::endpoint ep(asio::ip::make_address(proxy.substr(0, colon)),
                           static_cast<uint16_t>(std::stoi(proxy.substr(colon + 1))));
    const pid_t pid = (*child)->Pid();

    // One tunnel first, so the site's pins, leaf and origin pool are in.
    Burst(ep, 1, 1, pid, 0);
    std::this_thread::sleep_for(1s);
    Print("idle", pid);
    for (int b = 1; b <= bursts; ++b) {
      Burst(ep, tunnels, rounds, pid, b);
      auto ended = std::chrono::steady_clock::now();
      for (auto after : {1s, 5s, 15s}) {
        std::this_thread::sleep_until(ended + after);
        Print(("burst " + std::to_string(b) + ": " + std::to_string(after.count()) + " s after").c_str(), pid);
      }
    }
    (*child)->Signal(SIGTERM);
    (*child)->Wait(30s);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "burst_bench: %s\n", e.what());
    return 1;
  }
}
