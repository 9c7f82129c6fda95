// Throughput of the HTTP bridge against a direct TLS connection to the same
// origin, measured in the same run.
//
//   build/<dir>/bench/bridge_bench [--reps N] [--threads N]
//
// --threads: I/O threads serving the bridge, each with an io_context of its
// own as in the product (2 by default); --profile-small R: only small objects over one connection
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
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "altls/bridge.h"
#include "altls/hostonly.h"
#include "base/http/server.h"
#include "base/iopool.h"
#include "support/testsupport.h"
#include "support/tls_origin.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace tavro;

constexpr size_t kBulkBytes = 64 << 20;
constexpr int kSmallCount = 2000;
constexpr const char* kSite = "bench.ulvo";

class BenchPins final : public altls::PinSource, public altls::AddrSource {
 public:
  BenchPins(std::string pin, std::string addr) : pin_(std::move(pin)), addr_(std::move(addr)) {}
  asio::awaitable<base::Result<altls::PinSet>> PinsFor(const base::Context&, std::string_view) override {
    co_return altls::PinSet{.Digests = {pin_}};
  }
  asio::awaitable<base::Result<std::string>> AddrFor(const base::Context&, std::string_view) override {
    co_return addr_;
  }

 private:
  std::string pin_;
  std::string addr_;
};

// A minimal blocking HTTP/1.1 client, the same code over TLS and plain TCP,
// that reads sized bodies into one buffer and drops them.
template <typename Stream>
class Client {
 public:
  explicit Client(Stream& s) : s_(s), buf_(256 * 1024) {}

  // Sends a GET and reads the whole answer; returns the body size.
  size_t Get(const std::string& target) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + kSite + "\r\n\r\n";
    asio::write(s_, asio::buffer(req));
    size_t headerEnd;
    for (;;) {
      std::string_view have(buf_.data() + start_, end_ - start_);
      headerEnd = have.find("\r\n\r\n");
      if (headerEnd != std::string_view::npos) break;
      Fill();
    }
    std::string_view head(buf_.data() + start_, headerEnd);
    if (!head.starts_with("HTTP/1.1 200")) throw std::runtime_error("bad answer: " + std::string(head.substr(0, 40)));
    auto cl = head.find("Content-Length: ");
    if (cl == std::string_view::npos) cl = head.find("content-length: ");
    if (cl == std::string_view::npos) throw std::runtime_error("answer without length");
    size_t length = std::stoull(std::string(head.substr(cl + 16, 20)));
    start_ += headerEnd + 4;
    size_t left = length;
    while (left > 0) {
      if (start_ == end_) Fill();
      size_t n = std::min(left, end_ - start_);
      start_ += n;
      left -= n;
    }
    return length;
  }

 private:
  void Fill() {
    if (start_ == end_) start_ = end_ = 0;
    if (end_ == buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    end_ += s_.read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_));
  }

  Stream& s_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
};

tcp::endpoint Endpoint(const std::string& host, uint16_t port) {
  return tcp::endpoint(asio::ip::make_address(host), port);
}

// One keep-alive connection of the benchmark client.
class BenchConn {
 public:
  virtual ~BenchConn() = default;
  virtual size_t Get(const std::string& target) = 0;
};
using Dial = std::function<std::unique_ptr<BenchConn>()>;

class DirectConn final : public BenchConn {
 public:
  explicit DirectConn(const std::string& host) : s_(io_, Tls()), client_(s_) {
    s_.next_layer().connect(Endpoint(host, 443));
    s_.next_layer().set_option(tcp::no_delay(true));
    SSL_set_tlsext_host_name(s_.native_handle(), kSite);
    s_.handshake(asio::ssl::stream_base::client);
  }
  size_t Get(const std::string& target) override { return client_.Get(target); }

 private:
  static asio::ssl::context& Tls() {
    static asio::ssl::context tls = [] {
      asio::ssl::context c(asio::ssl::context::tls_client);
      c.set_verify_mode(asio::ssl::verify_none);
      return c;
    }();
    return tls;
  }
  asio::io_context io_;
  asio::ssl::stream<tcp::socket> s_;
  Client<asio::ssl::stream<tcp::socket>> client_;
};

class BridgeConn final : public BenchConn {
 public:
  explicit BridgeConn(uint16_t port) : s_(io_), client_(s_) {
    s_.connect(Endpoint("127.0.0.1", port));
    s_.set_option(tcp::no_delay(true));
  }
  size_t Get(const std::string& target) override { return client_.Get(target); }

 private:
  asio::io_context io_;
  tcp::socket s_;
  Client<tcp::socket> client_;
};

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double BulkSeconds(const Dial& dial) {
  auto c = dial();
  auto t0 = Clock::now();
  if (c->Get("/big.bin") != kBulkBytes) throw std::runtime_error("short bulk body");
  return Seconds(t0);
}

// Fetches the small objects [from, to) spread over the connections, one
// thread each; returns the seconds taken.
double SmallSeconds(std::vector<std::unique_ptr<BenchConn>>& conns, int from, int to) {
  auto t0 = Clock::now();
  if (conns.size() == 1) {
    for (int i = from; i < to; ++i) conns[0]->Get("/small/" + std::to_string(i));
    return Seconds(t0);
  }
  std::vector<std::thread> threads;
  std::vector<std::exception_ptr> errs(conns.size());
  for (size_t k = 0; k < conns.size(); ++k) {
    threads.emplace_back([&, k] {
      try {
        for (int i = from + static_cast<int>(k); i < to; i += static_cast<int>(conns.size())) {
          conns[k]->Get("/small/" + std::to_string(i));
        }
      } catch (...) {
        errs[k] = std::current_exception();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& e : errs) {
    if (e) std::rethrow_exception(e);
  }
  return Seconds(t0);
}

// CPU time of this process (client threads and the bridge), in seconds, and
// how often its threads went to sleep waiting.
struct Usage {
  double cpu;
  double waits;
};
Usage ProcessUsage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
          static_cast<double>(ru.ru_nvcsw)};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed | 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// nginx with a configuration of its own, stopped on destruction.
class Nginx {
 public:
  // Runs nginx with one worker and the given server blocks; its files live in
  // `dir`/`name`.*, and it is ready once `probeHost`:`probePort` accepts.
  Nginx(const std::string& dir, const std::string& name, const std::string& servers, const std::string& probeHost,
        uint16_t probePort) {
    std::string conf = dir + "/" + name + ".conf";
    std::string log = dir + "/" + name + ".log";
    WriteFile(conf, "user root;\nworker_processes 1;\ndaemon off;\npid " + dir + "/" + name +
                        ".pid;\nerror_log " + log + " warn;\n"
                        "events { worker_connections 1024; }\n"
                        "http {\n  access_log off;\n  keepalive_requests 1000000;\n  keepalive_timeout 75s;\n"
                        "  default_type application/octet-stream;\n" +
                        servers + "}\n");
    pid_ = fork();
    if (pid_ == 0) {
      execlp("nginx", "nginx", "-p", dir.c_str(), "-e", log.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(Endpoint(probeHost, probePort), ec);
      if (!ec) return;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("nginx did not start; see " + log);
  }
  ~Nginx() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

// A free loopback port (closed again; the proxy baseline binds it at once).
uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, Endpoint("127.0.0.1", 0));
  return a.local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  int profileSmall = 0;
  bool profileDirect = false;
  int threads = 2;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--profile-small") == 0 && i + 1 < argc) {
      profileSmall = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--direct") == 0) {
      profileDirect = true;
    } else {
      std::fprintf(stderr, "usage: %s [--reps N] [--threads N] [--profile-small ROUNDS [--direct]]\n", argv[0]);
      return 2;
    }
  }
  try {
    tavro::testing::TempDir dir;
    auto cert = tavro::testing::MakeTestCert({.host = kSite});
    WriteFile(dir.path() + "/cert.pem", cert.cert_pem);
    WriteFile(dir.path() + "/key.pem", cert.key_pem);
    std::filesystem::create_directories(dir.path() + "/www/small");
    WriteFile(dir.path() + "/www/big.bin", Bytes(kBulkBytes, 7));
    for (int i = 0; i < kSmallCount; ++i) {
      WriteFile(dir.path() + "/www/small/" + std::to_string(i), Bytes(512 + (i * 7919) % (8 * 1024 - 512), i));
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

    base::IoPool io(threads);
    altls::Bridge bridge;
    bridge.Pins = std::make_shared<BenchPins>(cert.pin, host + ":443");
    std::atomic<int> originConns{0};
    bridge.OnVerified = [&](const std::string&, const altls::PinSet&) { ++originConns; };
    tcp::acceptor listener(asio::make_strand(io.Primary()), Endpoint("127.0.0.1", 0));
    uint16_t port = listener.local_endpoint().port();
    asio::co_spawn(listener.get_executor(), altls::serveHTTP(listener, bridge, io.Executors()), asio::detached);

    Dial direct = [&] { return std::unique_ptr<BenchConn>(new DirectConn(host)); };
    Dial viaBridge = [&] { return std::unique_ptr<BenchConn>(new BridgeConn(port)); };
    Dial viaNginx = [&] { return std::unique_ptr<BenchConn>(new BridgeConn(nginxPort)); };
    auto open = [](const Dial& dial, int n) {
      std::vector<std::unique_ptr<BenchConn>> conns;
      for (int i = 0; i < n; ++i) conns.push_back(dial());
      return conns;
    };
    if (profileSmall > 0) {
      auto conns = open(profileDirect ? direct : viaBridge, 1);
      for (int r = 0; r < profileSmall; ++r) SmallSeconds(conns, 0, kSmallCount);
      reps = 0;
    }
    if (reps > 0) {
      // Warm-up: pins, the bridge's pool, the page cache.
      BulkSeconds(direct);
      BulkSeconds(viaBridge);
      BulkSeconds(viaNginx);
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
      for (int w = 0; w < kWays; ++w) b[w] = kBulkBytes / BulkSeconds(*ways[w]) / 1e6;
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
            secs[w] += SmallSeconds(c[w], from, to);
            Usage u1 = ProcessUsage();
            cpu[w] += u1.cpu - u0.cpu;
            sleeps[w] += u1.waits - u0.waits;
          }
        }
        double rate[kWays];
        for (int w = 0; w < kWays; ++w) rate[w] = kSmallCount / secs[w];
        (conns == 1 ? small1 : small6).Add(rate);
        if (conns == 1) {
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
      std::printf("bridge benchmark: medians of %d repetitions, %d bridge I/O threads (origin nginx, TLS, %s:443)\n",
                  reps, threads, host.c_str());
      std::printf("%-30s %9s %9s %9s %8s %8s\n", "workload", "direct", "bridge", "nginx", "bridge/", "nginx/");
      std::printf("%-30s %9s %9s %9s %8s %8s\n", "", "", "", "proxy", "direct", "direct");
      auto row = [](const char* name, const Series& s, int decimals) {
        std::printf("%-30s %9.*f %9.*f %9.*f %8.2f %8.2f\n", name, decimals, Median(s.rate[0]), decimals,
                    Median(s.rate[1]), decimals, Median(s.rate[2]), Median(s.ratio[1]), Median(s.ratio[2]));
      };
      row("bulk 64 MiB (MB/s)", bulk, 0);
      row("2000 small, 1 conn (req/s)", small1, 0);
      row("2000 small, 6 conns (req/s)", small6, 0);
      // Where the time goes with one connection: this process's CPU (the
      // client, plus the bridge in its column) and its threads' sleeps, per
      // request. The nginx proxy runs in a process of its own.
      row("small, CPU us/request", cpu1, 1);
      row("small, thread sleeps/request", sleeps1, 1);
      std::printf("origin connections the bridge opened: %d\n", originConns.load());
      std::printf("ratios: medians of the per-repetition ratios to direct\n");
    }

    asio::post(listener.get_executor(), [&] { listener.close(); });
    bridge.ForgetIdle();
    io.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bridge_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
