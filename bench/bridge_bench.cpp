// Throughput of the HTTP bridge against a direct TLS connection to the same
// origin, measured in the same run.
//
//   build/<dir>/bench/bridge_bench [--reps N] [--threads N]
//
// --threads: I/O threads serving the bridge (2, as in the product, by
// default); --profile-small R: only small objects over one connection
// through the bridge (or directly, with --direct), R rounds, for a profiler
// attached to the process.
//
// The origin is nginx (Debian's nginx-light) started here with its own
// configuration in a temporary directory, TLS on port 443 of a loopback
// address of its own, serving a 64 MiB file and 2000 small files (0.5 to
// 8 KiB). Each repetition downloads the large file and fetches the 2000 small
// ones over keep-alive (a) directly from nginx over TLS and (b) as plain HTTP
// through the bridge's listener, which fetches them over its verified pool.
// Small objects are fetched once over one connection and once over six (a
// browser's connections per site). The report gives medians and the ratio
// bridge / direct for each workload. Needs root (port 443) and nginx.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Runs `work` with a fresh client of the kind asked for.
struct Target {
  std::string name;
  std::function<void(std::function<void(std::function<size_t(const std::string&)>)>)> withClient;
};

Target DirectTarget(const std::string& host) {
  return {"direct", [host](auto work) {
            static asio::ssl::context tls = [] {
              asio::ssl::context c(asio::ssl::context::tls_client);
              c.set_verify_mode(asio::ssl::verify_none);
              return c;
            }();
            asio::io_context io;
            asio::ssl::stream<tcp::socket> s(io, tls);
            s.next_layer().connect(Endpoint(host, 443));
            s.next_layer().set_option(tcp::no_delay(true));
            SSL_set_tlsext_host_name(s.native_handle(), kSite);
            s.handshake(asio::ssl::stream_base::client);
            Client<asio::ssl::stream<tcp::socket>> c(s);
            work([&](const std::string& t) { return c.Get(t); });
          }};
}

Target BridgeTarget(uint16_t port) {
  return {"bridge", [port](auto work) {
            asio::io_context io;
            tcp::socket s(io);
            s.connect(Endpoint("127.0.0.1", port));
            s.set_option(tcp::no_delay(true));
            Client<tcp::socket> c(s);
            work([&](const std::string& t) { return c.Get(t); });
          }};
}

double Bulk(const Target& t) {
  double secs = 0;
  t.withClient([&](auto get) {
    auto t0 = Clock::now();
    size_t n = get("/big.bin");
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (n != kBulkBytes) throw std::runtime_error("short bulk body");
  });
  return kBulkBytes / secs / 1e6;  // MB/s
}

double Small(const Target& t, int conns) {
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  std::vector<std::exception_ptr> errs(conns);
  for (int k = 0; k < conns; ++k) {
    threads.emplace_back([&, k] {
      try {
        t.withClient([&](auto get) {
          for (int i = k; i < kSmallCount; i += conns) get("/small/" + std::to_string(i));
        });
      } catch (...) {
        errs[k] = std::current_exception();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& e : errs) {
    if (e) std::rethrow_exception(e);
  }
  return kSmallCount / std::chrono::duration<double>(Clock::now() - t0).count();  // requests/s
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

// Runs `f`; adds this process's CPU microseconds and sleeps per request.
template <typename F>
double Measured(F f, int requests, std::vector<double>& cpu, std::vector<double>& waits) {
  Usage u0 = ProcessUsage();
  double v = f();
  Usage u1 = ProcessUsage();
  cpu.push_back((u1.cpu - u0.cpu) * 1e6 / requests);
  waits.push_back((u1.waits - u0.waits) / requests);
  return v;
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
  Nginx(const std::string& dir, const std::string& host) {
    std::string conf = dir + "/nginx.conf";
    WriteFile(conf, "user root;\nworker_processes 1;\ndaemon off;\npid " + dir +
                        "/nginx.pid;\nerror_log " + dir + "/error.log warn;\n"
                        "events { worker_connections 1024; }\n"
                        "http {\n  access_log off;\n  keepalive_requests 1000000;\n  keepalive_timeout 75s;\n"
                        "  default_type application/octet-stream;\n"
                        "  server {\n    listen " + host + ":443 ssl;\n"
                        "    ssl_certificate " + dir + "/cert.pem;\n    ssl_certificate_key " + dir + "/key.pem;\n"
                        "    root " + dir + "/www;\n  }\n}\n");
    pid_ = fork();
    if (pid_ == 0) {
      execlp("nginx", "nginx", "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c", conf.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(Endpoint(host, 443), ec);
      if (!ec) return;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("nginx did not start; see " + dir + "/error.log");
  }
  ~Nginx() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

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
    Nginx nginx(dir.path(), host);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    altls::Bridge bridge;
    bridge.Pins = std::make_shared<BenchPins>(cert.pin, host + ":443");
    tcp::acceptor listener(io, Endpoint("127.0.0.1", 0));
    uint16_t port = listener.local_endpoint().port();
    asio::co_spawn(listener.get_executor(), altls::serveHTTP(listener, bridge), asio::detached);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });

    Target direct = DirectTarget(host), viaBridge = BridgeTarget(port);
    if (profileSmall > 0) {
      // Only small objects through the bridge, for a profiler attached to this process.
      for (int r = 0; r < profileSmall; ++r) Small(profileDirect ? direct : viaBridge, 1);
      reps = 0;
    }
    // Warm-up: connections, pins, page cache.
    Bulk(direct);
    Bulk(viaBridge);
    Small(direct, 6);
    Small(viaBridge, 6);

    std::vector<double> db, bb, ds1, bs1, ds6, bs6, cds1, cbs1, wds1, wbs1;
    for (int r = 0; r < reps; ++r) {
      db.push_back(Bulk(direct));
      bb.push_back(Bulk(viaBridge));
      ds1.push_back(Measured([&] { return Small(direct, 1); }, kSmallCount, cds1, wds1));
      bs1.push_back(Measured([&] { return Small(viaBridge, 1); }, kSmallCount, cbs1, wbs1));
      ds6.push_back(Small(direct, 6));
      bs6.push_back(Small(viaBridge, 6));
    }
    if (reps > 0) {
    std::printf("bridge benchmark: median of %d repetitions (origin nginx over TLS on %s:443)\n", reps, host.c_str());
    std::printf("%-30s %10s %10s %7s\n", "workload", "direct", "bridge", "ratio");
    auto row = [](const char* name, double d, double b) {
      std::printf("%-30s %10.0f %10.0f %7.2f\n", name, d, b, b / d);
    };
    row("bulk 64 MiB (MB/s)", Median(db), Median(bb));
    row("2000 small, 1 conn (req/s)", Median(ds1), Median(bs1));
    row("2000 small, 6 conns (req/s)", Median(ds6), Median(bs6));
    // Where the time goes with one connection: CPU of this process (the
    // client, plus the bridge in the second column) per request.
    row("small, CPU us/request", Median(cds1), Median(cbs1));
    std::printf("%-30s %10.1f %10.1f\n", "small, thread sleeps/request", Median(wds1), Median(wbs1));
    }

    asio::post(io, [&] { listener.close(); });
    work.reset();
    bridge.ForgetIdle();
    io.stop();
    for (auto& t : pool) t.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bridge_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
