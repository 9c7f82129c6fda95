#include "bench/harness.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <thread>

#include <boost/asio/read.hpp>

#include "support/testsupport.h"

namespace asio = boost::asio;

namespace tavro::bench {

// The host must be a numeric address: make_address resolves no names and throws on anything else.
tcp::endpoint Endpoint(const std::string& host, uint16_t port) {
  return tcp::endpoint(asio::ip::make_address(host), port);
}

Flags& Flags::Number(std::string name, int& value, int least) {
  options_.push_back({std::move(name), true, [&value, least](const char* v) {
                        value = std::max(least, std::atoi(v));
                        return true;
                      }});
  return *this;
}

Flags& Flags::Micros(std::string name, std::chrono::microseconds& value) {
  options_.push_back({std::move(name), true, [&value](const char* v) {
                        value = std::chrono::microseconds(std::max(0, std::atoi(v)));
                        return true;
                      }});
  return *this;
}

Flags& Flags::Word(std::string name, std::string& value, std::vector<std::string> words) {
  options_.push_back({std::move(name), true, [&value, words = std::move(words)](const char* v) {
                        if (std::find(words.begin(), words.end(), v) == words.end()) return false;
                        value = v;
                        return true;
                      }});
  return *this;
}

Flags& Flags::Switch(std::string name, bool& value) {
  options_.push_back({std::move(name), false, [&value](const char*) {
                        value = true;
                        return true;
                      }});
  return *this;
}

bool Flags::Parse(int argc, char** argv) const {
  for (int i = 1; i < argc; ++i) {
    auto o = std::find_if(options_.begin(), options_.end(), [&](const Option& o) { return o.name == argv[i]; });
    bool ok = o != options_.end();
    if (ok && o->takesValue) {
      ok = i + 1 < argc && o->set(argv[i + 1]);
      ++i;
    } else if (ok) {
      o->set(nullptr);
    }
    if (!ok) {
      std::fprintf(stderr, "usage: %s %s\n", argv[0], usage_.c_str());
      return false;
    }
  }
  return true;
}

namespace {

asio::ssl::context& ClientTLS() {
  static asio::ssl::context tls = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_verify_mode(asio::ssl::verify_none);
    // The key exchange a browser offers (X25519 first), not whatever the
    // system's configuration puts first: the client is the browser here.
    SSL_CTX_set1_groups_list(c.native_handle(), "X25519:P-256:P-384");
    return c;
  }();
  return tls;
}

// Asks the proxy at `s` for a tunnel to name:443 and reads its answer.
void OpenTunnel(tcp::socket& s, const std::string& name) {
  std::string req = "CONNECT " + name + ":443 HTTP/1.1\r\nHost: " + name + ":443\r\n\r\n";
  asio::write(s, asio::buffer(req));
  // Byte by byte, so nothing of the TLS stream that follows is taken.
  std::string head;
  char c;
  // Ends at the blank line after the proxy's headers; the next byte on the socket belongs to the
  // TLS handshake. A proxy that closes early makes the read throw.
  while (!head.ends_with("\r\n\r\n")) {
    asio::read(s, asio::buffer(&c, 1));
    head += c;
    if (head.size() > 4096) throw std::runtime_error("proxy answer too long");
  }
  if (!head.starts_with("HTTP/1.1 200")) throw std::runtime_error("proxy refused: " + head.substr(0, 60));
}

class TLSConn final : public BenchConn {
 public:
  TLSConn(const std::string& host, uint16_t port, const std::string& name, const std::string& connectVia)
      : s_(io_, ClientTLS()), client_(s_, name) {
    auto& sock = s_.next_layer();
    // With a proxy given, host and port go unused, so callers may pass "" and 0.
    if (connectVia.empty()) {
      sock.connect(Endpoint(host, port));
    } else {
      auto colon = connectVia.rfind(':');
      sock.connect(Endpoint(connectVia.substr(0, colon), static_cast<uint16_t>(std::stoi(connectVia.substr(colon + 1)))));
      OpenTunnel(sock, name);
    }
    sock.set_option(tcp::no_delay(true));
    // The server name travels in the ClientHello, so it has to be set before the handshake.
    SSL_set_tlsext_host_name(s_.native_handle(), name.c_str());
    s_.handshake(asio::ssl::stream_base::client);
  }
  size_t Get(const std::string& target) override { return client_.Get(target); }

 private:
  // The order of these members matters: the stream needs the io_context and the client holds a
  // reference to the stream. They are built top down and destroyed in reverse.
  asio::io_context io_;
  asio::ssl::stream<tcp::socket> s_;
  Client<asio::ssl::stream<tcp::socket>> client_;
};

class PlainConn final : public BenchConn {
 public:
  PlainConn(uint16_t port, const std::string& name) : s_(io_), client_(s_, name) {
    s_.connect(Endpoint("127.0.0.1", port));
    s_.set_option(tcp::no_delay(true));
  }
  size_t Get(const std::string& target) override { return client_.Get(target); }

 private:
  asio::io_context io_;
  tcp::socket s_;
  Client<tcp::socket> client_;
};

}  // namespace

std::unique_ptr<BenchConn> DialTLS(const std::string& host, uint16_t port, const std::string& name,
                                   const std::string& connectVia) {
  return std::make_unique<TLSConn>(host, port, name, connectVia);
}

std::unique_ptr<BenchConn> DialPlain(uint16_t port, const std::string& name) {
  return std::make_unique<PlainConn>(port, name);
}

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double BulkSeconds(const Dial& dial, const std::string& target, size_t bytes) {
  // Dialled before the clock starts, so connecting and the TLS handshake are not part of the time.
  auto c = dial();
  auto t0 = Clock::now();
  if (c->Get(target) != bytes) throw std::runtime_error("short bulk body");
  return Seconds(t0);
}

double SmallSeconds(std::vector<std::unique_ptr<BenchConn>>& conns, int from, int to) {
  auto t0 = Clock::now();
  // A single connection is driven from the calling thread, which keeps thread start and join out
  // of the measurement.
  if (conns.size() == 1) {
    for (int i = from; i < to; ++i) conns[0]->Get("/small/" + std::to_string(i));
    return Seconds(t0);
  }
  std::vector<std::thread> threads;
  std::vector<std::exception_ptr> errs(conns.size());
  for (size_t k = 0; k < conns.size(); ++k) {
    threads.emplace_back([&, k] {
      try {
        // Connection k takes every size-th number starting at from + k. With 3 connections and [0,
        // 10), the first fetches 0, 3, 6, 9, the second 1, 4, 7 and the third 2, 5, 8.
        for (int i = from + static_cast<int>(k); i < to; i += static_cast<int>(conns.size())) {
          conns[k]->Get("/small/" + std::to_string(i));
        }
      } catch (...) {
        // An exception leaving a thread function would end the process, so it is parked here, one
        // slot per thread without a lock, and rethrown once all threads are joined.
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

std::vector<std::unique_ptr<BenchConn>> Open(const Dial& dial, int n) {
  std::vector<std::unique_ptr<BenchConn>> conns;
  for (int i = 0; i < n; ++i) conns.push_back(dial());
  return conns;
}

Usage ProcessUsage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // User and system time are added, over all threads: 2.5 s user and 1.25 s system give 3.75. The
  // second value counts voluntary context switches.
  return {ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
          static_cast<double>(ru.ru_nvcsw)};
}

namespace {

double ClockSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

double ProcessCPU() { return ClockSeconds(CLOCK_PROCESS_CPUTIME_ID); }
double ThreadCPU() { return ClockSeconds(CLOCK_THREAD_CPUTIME_ID); }

// Takes a copy, so sorting leaves the caller's order alone. {3, 1, 2} gives 2, {4, 1, 3, 2} gives
// 2.5, and an empty list gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

Nginx::Nginx(const std::string& dir, const std::string& name, const std::string& servers, const std::string& probeHost,
             uint16_t probePort) {
  std::string conf = dir + "/" + name + ".conf";
  std::string log = dir + "/" + name + ".log";
  WriteFile(conf, "user root;\nworker_processes 1;\ndaemon off;\npid " + dir + "/" + name +
                      ".pid;\nerror_log " + log + " warn;\n"
                      "events { worker_connections 1024; }\n"
                      "http {\n  access_log off;\n  keepalive_requests 1000000;\n  keepalive_timeout 75s;\n"
                      "  default_type application/octet-stream;\n"
                      // TLS 1.3 beside 1.2, as sites and newer nginx offer it;
                      // this nginx's own default stops at 1.2.
                      "  ssl_protocols TLSv1.2 TLSv1.3;\n" +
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
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  throw std::runtime_error("nginx did not start; see " + log);
}

namespace {

// A fresh self-signed certificate for `site`, written as `dir`/<prefix>cert.pem
// and `dir`/<prefix>key.pem.
tavro::testing::TestCert WriteCert(const std::string& dir, const std::string& site, const std::string& prefix) {
  auto cert = tavro::testing::MakeTestCert({.host = site});
  WriteFile(dir + "/" + prefix + "cert.pem", cert.cert_pem);
  WriteFile(dir + "/" + prefix + "key.pem", cert.key_pem);
  return cert;
}

// The lines of a server block naming the files WriteCert wrote.
std::string CertLines(const std::string& dir, const std::string& prefix) {
  return "    ssl_certificate " + dir + "/" + prefix + "cert.pem;\n    ssl_certificate_key " + dir + "/" + prefix +
         "key.pem;\n";
}

// The listen line of the proxy's server block; with TLS, and a certificate
// of its own for `site`.
std::string ProxyListen(const std::string& dir, const std::string& site, uint16_t port, bool tls) {
  const std::string listen = "    listen 127.0.0.1:" + std::to_string(port);
  if (!tls) return listen + ";\n";
  WriteCert(dir, site, "proxy-");
  return listen + " ssl;\n" + CertLines(dir, "proxy-");
}

}  // namespace

NginxOrigin::NginxOrigin(const std::string& dir, const std::string& site, OriginOptions opts)
    : host_(opts.host.empty() ? tavro::testing::UniqueLoopbackAddress() : std::move(opts.host)),
      port_(opts.port),
      www_(dir + "/www"),
      cert_(WriteCert(dir, site, "")),
      nginx_(dir, "origin",
             "  server {\n    listen " + host_ + ":" + std::to_string(port_) + " ssl" + opts.listen + ";\n" +
                 CertLines(dir, "") + "    root " + www_.string() + ";\n" + opts.server + "  }\n",
             host_, port_) {}

NginxProxy::NginxProxy(const std::string& dir, const NginxOrigin& origin, const std::string& site, bool tls)
    : port_(FreePort()),
      nginx_(dir, "proxy",
             "  upstream origin {\n    server " + origin.Host() + ":" + std::to_string(origin.Port()) +
                 ";\n    keepalive 4;\n  }\n"
                 "  server {\n" +
                 ProxyListen(dir, site, port_, tls) +
                 "    location / {\n"
                 "      proxy_pass https://origin;\n      proxy_http_version 1.1;\n"
                 "      proxy_set_header Connection \"\";\n      proxy_set_header Host " +
                 site +
                 ";\n"
                 "      proxy_ssl_server_name on;\n      proxy_ssl_name " +
                 site +
                 ";\n"
                 "      proxy_ssl_session_reuse off;\n    }\n  }\n",
             "127.0.0.1", port_) {}

void WriteThroughputFiles(const std::filesystem::path& www, size_t bulkBytes, int smallCount,
                          const std::function<size_t(int)>& smallSize) {
  std::filesystem::create_directories(www / "small");
  WriteFile(www / "big.bin", tavro::testing::PseudoRandomBytes(bulkBytes, 7));
  for (int i = 0; i < smallCount; ++i) {
    WriteFile(www / "small" / std::to_string(i), tavro::testing::PseudoRandomBytes(smallSize(i), i));
  }
}

namespace {

// CPU time one process has run, from the scheduler's own account (getrusage
// and /proc/<pid>/stat count in clock ticks for other processes).
double SchedSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  // The first field is the time spent on the CPU in nanoseconds. If the file cannot be read, ns
  // stays 0 and the process adds nothing.
  f >> ns;
  return ns / 1e9;
}

}  // namespace

double Nginx::CPU() const {
  double total = SchedSeconds(pid_);
  // The worker is a child of the master, so its pid is found in the list kept for the master's
  // main thread.
  std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  pid_t child;
  while (children >> child) total += SchedSeconds(child);
  return total;
}

Nginx::~Nginx() {
  kill(pid_, SIGTERM);
  int status;
  // Waits for the master to exit, which also reaps it, so no zombie is left behind.
  waitpid(pid_, &status, 0);
}

uint16_t FreePort() {
  asio::io_context io;
  // Port 0 lets the kernel choose; the acceptor closes on return and releases the port.
  tcp::acceptor a(io, Endpoint("127.0.0.1", 0));
  return a.local_endpoint().port();
}

namespace {

// Copies `from` to `to` until either side ends, then ends both directions.
void CopyBlocking(int from, int to) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n <= 0) break;
    // send may take only part of the data, so the rest is offered again. A failed send sets n to
    // -1 to leave the outer loop too.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(to, buf.data() + off, size_t(n - off), MSG_NOSIGNAL);
      if (w <= 0) {
        n = -1;
        break;
      }
      off += w;
    }
    if (n < 0) break;
  }
  ::shutdown(to, SHUT_WR);
  ::shutdown(from, SHUT_RD);
}

}  // namespace

BareRelay::BareRelay(tcp::endpoint to) : to_(std::move(to)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Bound to port 0; getsockname then overwrites the address with the port the kernel chose.
  // Listening begins before the accept thread starts, so clients can connect as soon as the
  // constructor returns.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("bare relay: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  threads_.emplace_back([this] {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;  // the listener was shut down
      int origin = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (origin < 0 || ::connect(origin, to_.data(), to_.size()) != 0) {
        ::close(client);
        if (origin >= 0) ::close(origin);
        continue;
      }
      // Turns off Nagle's algorithm on both sides, so small writes are not held back waiting for
      // acknowledgements.
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(origin, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The connection's two copiers own its descriptors together: the
      // second to finish closes them.
      struct Pair {
        int client, origin;
        std::atomic<int> running{2};
      };
      auto pair = std::make_shared<Pair>(client, origin);
      auto run = [pair](int from, int to) {
        CopyBlocking(from, to);
        // fetch_sub returns the earlier value: the first copier sees 2 and leaves, the second sees
        // 1 and closes. Closing sooner could let a descriptor number be reused while the other
        // copier still works with it.
        if (pair->running.fetch_sub(1) == 1) {
          ::close(pair->client);
          ::close(pair->origin);
        }
      };
      // The copiers hold only the shared pair and nothing of the relay object, so they can be
      // detached and may outlive it.
      std::thread(run, client, origin).detach();
      std::thread(run, origin, client).detach();
    }
  });
}

BareRelay::~BareRelay() {
  ::shutdown(listener_, SHUT_RDWR);
  // The shutdown makes the blocked accept4 fail, which ends the thread. The descriptor is closed
  // only after the join, so the thread cannot accept on a reused number.
  for (auto& t : threads_) t.join();
  ::close(listener_);
}

}  // namespace tavro::bench
