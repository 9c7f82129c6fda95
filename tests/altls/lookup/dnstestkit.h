// A small DNS server of the tests on loopback TCP, and a builder for answers
// byte by byte, so a test can send a resolver's good answers as well as every
// kind of broken one (or none at all).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavro::testing {

// The wire form of a dotted name ("site.tavro." or "site.tavro").
std::string WireName(std::string_view dotted);

// A DNS message built by hand.
class DnsMsg {
 public:
  // A reply to `query` (a packed query): its ID and question, QR, RD and RA
  // set, and the given response code.
  static DnsMsg ReplyTo(std::string_view query, int rcode = 0);
  // A record in the answer section; `owner` is in wire form (WireName, or a
  // compression pointer such as "\xC0\x0C" for the question's name).
  DnsMsg& Answer(std::string owner, uint16_t type, uint32_t ttl, std::string rdata, uint16_t cls = 1);
  // Raw bytes for the authority section, counted as `count` records.
  DnsMsg& Authority(std::string raw, uint16_t count);
  DnsMsg& SetID(uint16_t id);
  DnsMsg& SetFlags(uint16_t flags);
  // The bytes, without the TCP length prefix.
  const std::string& Bytes() const { return bytes_; }
  // The bytes with the 2-byte length prefix.
  std::string Framed() const;

 private:
  void bump(size_t countAt);
  std::string bytes_;
  std::string tail_;  // authority bytes, kept after the answers
};

// The header and question of a query, as the server received it.
struct DnsQuery {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
  std::string qname;  // dotted, as sent (ends with ".")
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  size_t size = 0;
};
std::optional<DnsQuery> ReadQuery(std::string_view packed);

// Listens on 127.0.0.1 (a free port). For each connection it reads one framed
// query and writes what `answer` returns, as it is (frame it with
// DnsMsg::Framed, or send anything else); nullopt keeps the connection open
// and silent until the client leaves.
class CannedDns {
 public:
  using AnswerFunc = std::function<std::optional<std::string>(const std::string& query)>;
  explicit CannedDns(AnswerFunc answer);
  ~CannedDns();
  CannedDns(const CannedDns&) = delete;
  CannedDns& operator=(const CannedDns&) = delete;

  // "127.0.0.1:<port>".
  std::string Addr() const;
  // Queries received so far.
  int Queries() const { return queries_.load(); }
  std::vector<std::string> Received() const;

 private:
  void serve(int fd);
  AnswerFunc answer_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> queries_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::vector<std::string> received_;
};

}  // namespace tavro::testing
