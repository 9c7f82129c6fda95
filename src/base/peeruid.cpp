#include "base/peeruid.h"

#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "base/gofmt.h"

namespace tavro::base {

namespace tcpip = boost::asio::ip;

#if defined(__linux__)
namespace {

// Closes the netlink socket on every path.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The address as the family it really has: an IPv4-mapped IPv6 address is
// the IPv4 peer of a dual-stack socket.
tcpip::address unmapped(const tcpip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return tcpip::make_address_v4(tcpip::v4_mapped, a.to_v6());
  return a;
}

// Writes the address into a 4-word inet_diag field (network byte order).
void putAddr(__be32 out[4], const tcpip::address& a) {
  std::memset(out, 0, 4 * sizeof(__be32));
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(out, b.data(), b.size());
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(out, b.data(), b.size());
  }
}

}  // namespace

Result<uint32_t> PeerUID(const tcpip::tcp::endpoint& local, const tcpip::tcp::endpoint& remote) {
  const tcpip::address la = unmapped(local.address());
  const tcpip::address ra = unmapped(remote.address());
  if (la.is_v4() != ra.is_v4()) return Fail(Error::New("peer uid: the two ends are of different address families"));

  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return Fail(Errorf("peer uid: open the socket table: %s", std::strerror(errno)));
  // The kernel answers while the request is being sent, so the reply is
  // queued by the time send returns and the receive does not wait. The limit
  // only bounds the time an I/O thread could spend here if that ever changed.
  timeval limit{.tv_sec = 0, .tv_usec = 200'000};
  ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr hdr;
    inet_diag_req_v2 req;
  } msg{};
  msg.hdr.nlmsg_len = sizeof msg;
  msg.hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // An exact lookup by the 4-tuple, not a dump of the table.
  msg.hdr.nlmsg_flags = NLM_F_REQUEST;
  msg.hdr.nlmsg_seq = 1;
  msg.req.sdiag_family = la.is_v4() ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  // The peer's socket: its source is our remote end, its destination us.
  msg.req.id.idiag_sport = htons(remote.port());
  msg.req.id.idiag_dport = htons(local.port());
  putAddr(msg.req.id.idiag_src, ra);
  putAddr(msg.req.id.idiag_dst, la);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Fail(Errorf("peer uid: ask the socket table: %s", std::strerror(errno)));

  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Errorf("peer uid: read the socket table: %s", std::strerror(errno)));

  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)) || e->error == 0) continue;
      if (e->error == -ENOENT) return Fail(Error::New("peer uid: no such connection in the socket table"));
      return Fail(Errorf("peer uid: the socket table refused the lookup: %s", std::strerror(-e->error)));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // Without a connection of that tuple the kernel may answer with a
    // listener on the same address and port; and TIME_WAIT or half-open
    // entries carry no owner (they read as uid 0). Only a socket of exactly
    // this connection, in a state that has an owner, counts.
    __be32 src[4], dst[4];
    putAddr(src, ra);
    putAddr(dst, la);
    const bool same = m->id.idiag_sport == htons(remote.port()) && m->id.idiag_dport == htons(local.port()) &&
                      std::memcmp(m->id.idiag_src, src, sizeof src) == 0 &&
                      std::memcmp(m->id.idiag_dst, dst, sizeof dst) == 0;
    const bool live = m->idiag_state == TCP_ESTABLISHED || m->idiag_state == TCP_SYN_SENT ||
                      m->idiag_state == TCP_FIN_WAIT1 || m->idiag_state == TCP_FIN_WAIT2 ||
                      m->idiag_state == TCP_CLOSE_WAIT || m->idiag_state == TCP_LAST_ACK ||
                      m->idiag_state == TCP_CLOSING;
    if (!same || !live) return Fail(Error::New("peer uid: no such connection in the socket table"));
    return m->idiag_uid;
  }
  return Fail(Error::New("peer uid: the socket table gave no answer"));
}

#else

Result<uint32_t> PeerUID(const tcpip::tcp::endpoint&, const tcpip::tcp::endpoint&) {
  return Fail(Error::New("peer uid: the socket table cannot be read on this system"));
}

#endif

Result<uint32_t> PeerUID(const tcpip::tcp::socket& conn) {
  boost::system::error_code ec;
  auto local = conn.local_endpoint(ec);
  if (ec) return Fail(Errorf("peer uid: %s", ec.message()));
  auto remote = conn.remote_endpoint(ec);
  if (ec) return Fail(Errorf("peer uid: %s", ec.message()));
  return PeerUID(local, remote);
}

uint32_t OwnUID() {
#if defined(_WIN32)
  return 0;
#else
  // Sockets belong to the file-system uid, which follows the effective one.
  return static_cast<uint32_t>(::geteuid());
#endif
}

}  // namespace tavro::base
