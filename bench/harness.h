// Shared pieces of the throughput benchmarks: the command line, a minimal
// blocking HTTP/1.1 client over any stream, keep-alive connections of several
// kinds, nginx run with a configuration of its own (as an origin and as a
// reverse proxy), timing and median helpers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "support/tls_origin.h"

namespace tavro::bench {
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A benchmark's command line: options with a number or a word, and switches.
class Flags {
 public:
  // `usage`: what follows the program's name in the usage line.
  explicit Flags(std::string usage) : usage_(std::move(usage)) {}
  // --name N, N at least `least`.
  Flags& Number(std::string name, int& value, int least);
  // --name N, N microseconds (at least 0).
  Flags& Micros(std::string name, std::chrono::microseconds& value);
  // --name WORD, WORD one of `words`.
  Flags& Word(std::string name, std::string& value, std::vector<std::string> words);
  Flags& Switch(std::string name, bool& value);
  // Reads the command line into the values; false, after printing the usage
  // line, on a word it does not know or an option without a good value.
  bool Parse(int argc, char** argv) const;

 private:
  struct Option {
    std::string name;
    bool takesValue;
    std::function<bool(const char*)> set;
  };
  std::string usage_;
  std::vector<Option> options_;
};

tcp::endpoint Endpoint(const std::string& host, uint16_t port);

// Reads sized bodies into one buffer and drops them; the same code over TLS
// and plain TCP.
template <typename Stream>
class Client {
 public:
  Client(Stream& s, std::string host) : s_(s), host_(std::move(host)), buf_(256 * 1024) {}

  // Sends a GET and reads the whole answer; returns the body size.
  size_t Get(const std::string& target) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
    boost::asio::write(s_, boost::asio::buffer(req));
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
    end_ += s_.read_some(boost::asio::buffer(buf_.data() + end_, buf_.size() - end_));
  }

  Stream& s_;
  std::string host_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
};

// One keep-alive connection of the benchmark client.
class BenchConn {
 public:
  virtual ~BenchConn() = default;
  virtual size_t Get(const std::string& target) = 0;
};
using Dial = std::function<std::unique_ptr<BenchConn>()>;

// TLS to host:port with `name` as the server name, certificates unchecked
// (the benchmark measures transfer, not trust). With `connectVia`, the
// connection first asks that HTTP proxy for a CONNECT tunnel to name:443.
std::unique_ptr<BenchConn> DialTLS(const std::string& host, uint16_t port, const std::string& name,
                                   const std::string& connectVia = "");
// Plain HTTP to 127.0.0.1:port, asking for `name`.
std::unique_ptr<BenchConn> DialPlain(uint16_t port, const std::string& name);

double Seconds(Clock::time_point t0);
// Downloads `target` over a new connection; checks its size.
double BulkSeconds(const Dial& dial, const std::string& target, size_t bytes);
// Fetches "/small/i" for i in [from, to) spread over the connections, one
// thread each; returns the seconds taken.
double SmallSeconds(std::vector<std::unique_ptr<BenchConn>>& conns, int from, int to);
std::vector<std::unique_ptr<BenchConn>> Open(const Dial& dial, int n);

// CPU time of this process, in seconds, and how often its threads went to
// sleep waiting.
struct Usage {
  double cpu;
  double waits;
};
Usage ProcessUsage();

// CPU time, in seconds, from the scheduler's own account (to the
// nanosecond): of this process (every thread, ended ones too) and of the
// calling thread.
double ProcessCPU();
double ThreadCPU();

// The CPU time this process spends beside the calling thread from its
// construction on. With the benchmark client alone on the calling thread,
// this is what an in-process proxy (the service, the bare relay) costs, the
// client's own share left out, counted the same way for every proxy.
class CPUBesideThisThread {
 public:
  CPUBesideThisThread() : process_(ProcessCPU()), thread_(ThreadCPU()) {}
  double Seconds() const { return (ProcessCPU() - process_) - (ThreadCPU() - thread_); }

 private:
  double process_, thread_;
};

double Median(std::vector<double> v);

void WriteFile(const std::filesystem::path& p, const std::string& data);

// nginx with a configuration of its own, stopped on destruction.
class Nginx {
 public:
  // Runs nginx with one worker and the given server blocks; its files live in
  // `dir`/`name`.*, and it is ready once `probeHost`:`probePort` accepts.
  Nginx(const std::string& dir, const std::string& name, const std::string& servers, const std::string& probeHost,
        uint16_t probePort);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  // CPU time its processes (the master and its worker) have used, in
  // seconds, to the nanosecond.
  double CPU() const;

 private:
  pid_t pid_ = -1;
};

// A TLS origin of nginx: `dir`/www served on `host`:`port` (a loopback
// address of its own when `host` is empty) with a fresh self-signed
// certificate for `site`, written as `dir`/cert.pem and `dir`/key.pem.
struct OriginOptions {
  std::string host;
  uint16_t port = 443;
  std::string listen;  // more words of the listen line, e.g. " http2"
  std::string server;  // more lines of the server block
};

class NginxOrigin {
 public:
  NginxOrigin(const std::string& dir, const std::string& site, OriginOptions opts = {});
  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  const tavro::testing::TestCert& Cert() const { return cert_; }
  std::filesystem::path Www() const { return www_; }

 private:
  std::string host_;
  uint16_t port_;
  std::filesystem::path www_;
  tavro::testing::TestCert cert_;
  Nginx nginx_;
};

// The throughput files of an origin: `www`/big.bin of `bulkBytes` and
// `www`/small/0 .. small/`smallCount`-1, file i of `smallSize(i)` bytes.
void WriteThroughputFiles(const std::filesystem::path& www, size_t bulkBytes, int smallCount,
                          const std::function<size_t(int)>& smallSize);

// nginx as a reverse proxy on a free port of 127.0.0.1 to `origin`, asking
// for `site` and keeping TLS connections to it (at most 4 idle, like the
// bridge). With `tls` it terminates TLS for the client with a certificate of
// its own for `site`; else it speaks plain HTTP to the client.
class NginxProxy {
 public:
  NginxProxy(const std::string& dir, const NginxOrigin& origin, const std::string& site, bool tls);
  uint16_t Port() const { return port_; }
  double CPU() const { return nginx_.CPU(); }

 private:
  uint16_t port_;
  Nginx nginx_;
};

// A free loopback port (closed again; the caller binds it at once).
uint16_t FreePort();

// The least a relay in user space can cost: a loopback listener whose
// connections are copied to and from `to` by two blocking threads each,
// which wake on data at once (no event loop, no TLS, no parsing). Its
// column shows how near to direct any relay gets on this machine.
class BareRelay {
 public:
  explicit BareRelay(tcp::endpoint to);
  ~BareRelay();
  BareRelay(const BareRelay&) = delete;
  BareRelay& operator=(const BareRelay&) = delete;
  uint16_t Port() const { return port_; }

 private:
  tcp::endpoint to_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace tavro::bench
