/*
 * Carries bytes between tasks and TCP sockets, trying a direct non-blocking system call where it
 * can and waiting on the event loop otherwise. A read takes pushed-back bytes first, then a
 * PrefixedSocket's prefix, then the socket, and TryReadSome keeps the same order without waiting.
 * A write sends what fits at once and awaits the remainder. Moving a connection to another
 * executor changes only the socket inside it, so bytes held in front of it stay in place.
 */
#include "base/http/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;

namespace tavro::base::http {

Error FromAsio(const boost::system::error_code& ec) {
  if (!ec) return Error();
  if (ec == asio::error::eof) return Error(ErrEOF);
  if (ec == asio::ssl::error::stream_truncated) {
    // Carries both kinds under ErrEOF's text, so a caller that tests for ErrEOF needs no case of
    // its own for TLS. Built once and copied out.
    static const Error truncated = Error::Make(std::string(ErrEOF.text()), {&ErrEOF, &ErrTruncated});
    return truncated;
  }
  if (ec == asio::error::connection_reset) return Error(ErrConnReset);
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return Error(ErrClosed);
  return Error::New(ec.message());
}

namespace {

// The kernel's tcp_info goes on past the C library's copy of it; these are
// the fields that follow, in the kernel's order.
struct TcpInfo {
  tcp_info base;
  uint64_t pacingRate;
  uint64_t maxPacingRate;
  uint64_t bytesAcked;
  uint64_t bytesReceived;
};
// Three 8-byte fields precede bytesReceived, so this holds only if base, padding included, ends at
// 104; another tcp_info layout stops the build instead of yielding shifted counts.
static_assert(offsetof(TcpInfo, bytesReceived) == 128);

}  // namespace

Arrival SocketArrival(tcp::socket::lowest_layer_type& socket) {
  Arrival a;
  TcpInfo info{};
  // Goes in as the room offered and comes back as the bytes the kernel filled; bytesReceived
  // counts only when that reaches 136 (128 + 8).
  socklen_t len = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return a;
  a.quiet = std::chrono::milliseconds(info.base.tcpi_last_data_recv);
  a.rtt = std::chrono::microseconds(info.base.tcpi_rtt);
  a.rto = std::chrono::microseconds(info.base.tcpi_rto);
  // (A kernel older than the byte count leaves it 0.)
  if (len >= offsetof(TcpInfo, bytesReceived) + sizeof info.bytesReceived) a.received = info.bytesReceived;
  return a;
}

size_t SendNow(tcp::socket::lowest_layer_type& socket, std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) {
  ec.clear();
  std::array<iovec, 16> iov;
  size_t count = 0;
  for (const auto& b : bufs) {
    if (b.size() == 0) continue;
    if (count == iov.size()) break;  // the rest goes with the next send
    iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
  }
  // Nothing but empty buffers: 0 with `ec` clear, the same answer as for a full send buffer.
  if (count == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, asio::error::get_system_category());
    return 0;
  }
}

Error MoveSocket(tcp::socket& socket, const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  if (!socket.is_open()) {
    // No descriptor to carry over, but the socket must still be bound to the new executor for
    // later use.
    socket = tcp::socket(ex);
    return Error();
  }
  tcp::endpoint local = socket.local_endpoint(ec);
  // assign needs the address family, and it has to be asked for while the socket still owns its
  // descriptor.
  const tcp protocol = ec ? tcp::v4() : local.protocol();
  // Takes the descriptor out of the old reactor without closing it.
  tcp::socket::native_handle_type fd = socket.release(ec);
  if (ec) {
    Error err = FromAsio(ec);
    socket.close(ec);
    return err;
  }
  tcp::socket moved(ex);
  moved.assign(protocol, fd, ec);
  // After release no socket object owns the descriptor, so it is closed by hand here or it would
  // leak.
  if (ec) {
    ::close(fd);
    socket = tcp::socket(ex);
    return FromAsio(ec);
  }
  socket = std::move(moved);
  return Error();
}

size_t RecvNow(tcp::socket::lowest_layer_type& socket, asio::mutable_buffer buf, boost::system::error_code& ec) {
  ec.clear();
  // recv with no room also returns 0, which the loop below would take for the end of the stream.
  if (buf.size() == 0) return 0;
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, asio::error::get_system_category());
    return 0;
  }
}

asio::awaitable<Result<size_t>> Conn::ReadSome(asio::mutable_buffer buf) {
  // Not a coroutine itself: the usual read is the connection's own, and a
  // frame here would only pass its result on.
  if (unread_pos_ < unread_.size()) return ReadUnread(buf);
  return DoReadSome(buf);
}

asio::awaitable<Result<size_t>> Conn::ReadUnread(asio::mutable_buffer buf) { co_return TakeUnreadInto(buf); }

// Advances a position rather than erasing from the front: with 10 bytes held and room for 4,
// unread_pos_ becomes 4 and 6 remain. Once drained, both are reset.
size_t Conn::TakeUnreadInto(asio::mutable_buffer buf) {
  size_t n = std::min(buf.size(), unread_.size() - unread_pos_);
  std::memcpy(buf.data(), unread_.data() + unread_pos_, n);
  unread_pos_ += n;
  if (unread_pos_ == unread_.size()) {
    unread_.clear();
    unread_pos_ = 0;
  }
  return n;
}

std::optional<Result<size_t>> Conn::TryReadSome(asio::mutable_buffer buf) {
  if (buf.size() == 0) return size_t{0};
  if (unread_pos_ < unread_.size()) return TakeUnreadInto(buf);
  return DoTryReadSome(buf);
}

namespace {

// A read of what waits in the socket, without waiting.
std::optional<Result<size_t>> TryFromSocket(tcp::socket::lowest_layer_type& socket, asio::mutable_buffer buf) {
  boost::system::error_code ec;
  size_t n = RecvNow(socket, buf, ec);
  if (n > 0) return n;
  if (ec == asio::error::eof) return Fail(Error(ErrEOF));
  if (ec) return Fail(FromAsio(ec));
  // No bytes and no error means that nothing has arrived yet; the end of the stream was reported
  // above as a failure.
  return std::nullopt;
}

}  // namespace

void Conn::Unread(std::string_view bytes) {
  if (bytes.empty()) return;
  // New bytes go before the leftovers: "AB" pushed back while "CD" is unread gives "ABCD". The
  // joined string is complete before it replaces unread_, so `bytes` may point into unread_
  // itself.
  unread_ = std::string(bytes) + unread_.substr(unread_pos_);
  unread_pos_ = 0;
}

namespace {

// A Conn over a plain TCP socket, with or without a prefix.
template <typename Stream>
class StreamConn final : public Conn {
 public:
  explicit StreamConn(Stream s) : s_(std::move(s)) {}
  ~StreamConn() override { Close(); }

  asio::awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override {
    boost::system::error_code ec;
    size_t sent = SendNow(s_.lowest_layer(), bufs, ec);
    if (ec) co_return FromAsio(ec);
    std::vector<asio::const_buffer> rest;
    // Drops what SendNow took. With buffers of 10 and 20 bytes and 15 sent, the first is skipped,
    // leaving 5; the second is queued from offset 5, and later ones go whole. Only the views are
    // copied, so the caller's bytes must stay until the write completes.
    for (const auto& b : bufs) {
      if (sent >= b.size()) {
        sent -= b.size();
        continue;
      }
      rest.push_back(b + sent);
      sent = 0;
    }
    if (rest.empty()) co_return Error();
    auto [wec, n] = co_await asio::async_write(s_, rest, asio::as_tuple(asio::use_awaitable));
    co_return FromAsio(wec);
  }

  void CloseWrite() override {
    boost::system::error_code ec;
    // The error code is dropped: a socket that is already closed or disconnected has no sending
    // direction left to end.
    s_.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
  }

  void Cancel() override {
    boost::system::error_code ec;
    s_.lowest_layer().cancel(ec);
  }

  void Close() override {
    boost::system::error_code ec;
    s_.lowest_layer().close(ec);
  }

  tcp::socket::lowest_layer_type& Socket() override { return s_.lowest_layer(); }

  bool Secure() const override { return false; }

  bool MayHoldInput() override {
    if constexpr (std::is_same_v<Stream, PrefixedSocket>) {
      if (!s_.pending().empty()) return true;
    }
    return Unreads() > 0;
  }

  Error MoveTo(const asio::any_io_executor& ex) override {
    if constexpr (std::is_same_v<Stream, PrefixedSocket>) {
      // Only the inner socket is replaced; the prefix and its read position stay in s_.
      return MoveSocket(s_.next_layer(), ex);
    } else {
      return MoveSocket(s_, ex);
    }
  }

  std::optional<PrefixedSocket> Release() override {
    std::string front = TakeUnread();
    if constexpr (std::is_same_v<Stream, PrefixedSocket>) {
      auto [sock, rest] = std::move(s_).release();
      // Pushed-back bytes precede the prefix, as in reads: front "AB" and rest "CD" become "ABCD".
      return PrefixedSocket(std::move(sock), front + rest);
    } else {
      return PrefixedSocket(std::move(s_), std::move(front));
    }
  }

 protected:
  asio::awaitable<Result<size_t>> DoReadSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await s_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    // Bytes that came are returned even if an error came with them. ReadSome gets here only once
    // the pushed-back bytes are used up.
    if (n > 0) co_return n;
    if (!ec) co_return Fail(Error(ErrEOF));
    co_return Fail(FromAsio(ec));
  }

  std::optional<Result<size_t>> DoTryReadSome(asio::mutable_buffer buf) override {
    if constexpr (std::is_same_v<Stream, PrefixedSocket>) {
      // The prefix was taken from the socket earlier, so reading the socket first would put bytes
      // out of order.
      if (!s_.pending().empty()) return s_.read_pending(buf);
    }
    return TryFromSocket(s_.lowest_layer(), buf);
  }

 private:
  Stream s_;
};

}  // namespace

// Ownership of the socket passes to the Conn, whose destructor closes it unless Release has moved
// it out.
ConnPtr MakeConn(tcp::socket socket) { return std::make_unique<StreamConn<tcp::socket>>(std::move(socket)); }
ConnPtr MakeConn(PrefixedSocket socket) { return std::make_unique<StreamConn<PrefixedSocket>>(std::move(socket)); }

}  // namespace tavro::base::http
