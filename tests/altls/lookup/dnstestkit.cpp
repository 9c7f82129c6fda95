#include "dnstestkit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tavro::testing {

namespace {

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xFF));
}

uint16_t get16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

bool readAll(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

std::string WireName(std::string_view dotted) {
  std::string out;
  while (!dotted.empty()) {
    size_t dot = dotted.find('.');
    std::string_view label = dotted.substr(0, dot);
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  out.push_back('\0');
  return out;
}

DnsMsg DnsMsg::ReplyTo(std::string_view query, int rcode) {
  DnsMsg m;
  // The header with QR, RD and RA, then the question exactly as asked.
  m.bytes_.assign(query.substr(0, 2));
  put16(m.bytes_, static_cast<uint16_t>(0x8180 | (rcode & 0x0F)));
  put16(m.bytes_, 1);
  put16(m.bytes_, 0);
  put16(m.bytes_, 0);
  put16(m.bytes_, 0);
  m.bytes_.append(query.substr(12));
  return m;
}

void DnsMsg::bump(size_t countAt) {
  uint16_t v = get16(bytes_, countAt) + 1;
  bytes_[countAt] = static_cast<char>(v >> 8);
  bytes_[countAt + 1] = static_cast<char>(v & 0xFF);
}

DnsMsg& DnsMsg::Answer(std::string owner, uint16_t type, uint32_t ttl, std::string rdata, uint16_t cls) {
  bytes_ += owner;
  put16(bytes_, type);
  put16(bytes_, cls);
  put16(bytes_, static_cast<uint16_t>(ttl >> 16));
  put16(bytes_, static_cast<uint16_t>(ttl & 0xFFFF));
  put16(bytes_, static_cast<uint16_t>(rdata.size()));
  bytes_ += rdata;
  bump(6);
  return *this;
}

DnsMsg& DnsMsg::Authority(std::string raw, uint16_t count) {
  tail_ += raw;
  for (uint16_t i = 0; i < count; ++i) bump(8);
  return *this;
}

DnsMsg& DnsMsg::SetID(uint16_t id) {
  bytes_[0] = static_cast<char>(id >> 8);
  bytes_[1] = static_cast<char>(id & 0xFF);
  return *this;
}

DnsMsg& DnsMsg::SetFlags(uint16_t flags) {
  bytes_[2] = static_cast<char>(flags >> 8);
  bytes_[3] = static_cast<char>(flags & 0xFF);
  return *this;
}

std::string DnsMsg::Framed() const {
  std::string all = bytes_ + tail_;
  std::string out;
  put16(out, static_cast<uint16_t>(all.size()));
  return out + all;
}

std::optional<DnsQuery> ReadQuery(std::string_view p) {
  if (p.size() < 12) return std::nullopt;
  DnsQuery q;
  q.size = p.size();
  q.id = get16(p, 0);
  q.flags = get16(p, 2);
  q.qdcount = get16(p, 4);
  q.ancount = get16(p, 6);
  q.nscount = get16(p, 8);
  q.arcount = get16(p, 10);
  size_t pos = 12;
  while (true) {
    if (pos >= p.size()) return std::nullopt;
    size_t len = static_cast<uint8_t>(p[pos]);
    if (len == 0) break;
    if (len > 63 || pos + 1 + len > p.size()) return std::nullopt;
    q.qname.append(p.substr(pos + 1, len));
    q.qname.push_back('.');
    pos += 1 + len;
  }
  if (q.qname.empty()) q.qname = ".";
  if (pos + 5 > p.size()) return std::nullopt;
  q.qtype = get16(p, pos + 1);
  q.qclass = get16(p, pos + 3);
  return q;
}

CannedDns::CannedDns(AnswerFunc answer) : answer_(std::move(answer)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    throw std::runtime_error("CannedDns: cannot listen on loopback");
  }
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

CannedDns::~CannedDns() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conns_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listenFd_);
}

std::string CannedDns::Addr() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> CannedDns::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void CannedDns::serve(int fd) {
  char prefix[2];
  if (!readAll(fd, prefix, 2)) return;
  std::string query(get16(std::string_view(prefix, 2), 0), '\0');
  if (!readAll(fd, query.data(), query.size())) return;
  {
    std::lock_guard lock(mu_);
    received_.push_back(query);
  }
  ++queries_;
  auto reply = answer_(query);
  if (!reply) {
    // Silent: hold the connection until the client leaves or the server stops.
    char sink[256];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    return;
  }
  size_t sent = 0;
  while (sent < reply->size()) {
    ssize_t w = ::send(fd, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
    if (w <= 0) return;
    sent += static_cast<size_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace tavro::testing
