#include "base/http/tunnel.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;

namespace tavro::base::http {

namespace {

asio::awaitable<void> OneWay(Conn& from, Conn& to, char* buf, size_t size) {
  for (;;) {
    auto n = co_await from.ReadSome(asio::buffer(buf, size));
    if (!n) {
      if (n.error().Is(ErrEOF)) {
        to.CloseWrite();
      } else {
        // The other direction is waiting on these connections; closing them
        // ends it too.
        from.Close();
        to.Close();
      }
      co_return;
    }
    // Awaited before `buf` is filled again, so a slow receiver holds back the sender.
    if (Error err = co_await to.Write(asio::buffer(buf, *n))) {
      from.Close();
      to.Close();
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> Splice(Conn& a, Conn& b, size_t bufferSize) {
  std::unique_ptr<char[]> bufs(new char[2 * bufferSize]);
  using namespace asio::experimental::awaitable_operators;
  // Waits for both loops, since each uses its own half of `bufs`.
  co_await (OneWay(a, b, bufs.get(), bufferSize) && OneWay(b, a, bufs.get() + bufferSize, bufferSize));
}

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The copy buffer of a direction: large, as a tunnel mostly carries bulk TLS
// records.
constexpr size_t kCopyBuffer = 64 * 1024;
// A read of more than one full TLS record (16 KiB and its header): the
// direction carries bulk, and its bytes go through a pipe from then on.
// Small exchanges stay with the copy, which costs less per read.
constexpr size_t kBulkRead = 16 * 1024 + 5;
// The pipe's default size (16 pages): a larger one moved no more per system
// call on loopback, where a sender's writes come one TLS record at a time,
// and would count against the user's limit of pipe pages.
constexpr size_t kPipeBytes = 64 * 1024;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// splice(2) cannot be asked not to raise SIGPIPE, as send(2) can with
// MSG_NOSIGNAL: the thread keeps it blocked instead.
void BlockSigpipe() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

// Takes back the SIGPIPE that a failed splice into a socket left pending.
void DropSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec now{};
  while (sigtimedwait(&set, nullptr, &now) < 0 && errno == EINTR) {
  }
}

ssize_t SpliceNow(int from, int to, size_t n) {
  ssize_t r;
  do {
    r = ::splice(from, nullptr, to, nullptr, n, kSpliceFlags);
  } while (r < 0 && errno == EINTR);
  return r;
}

// One direction of a relay.
class SocketWay {
 public:
  SocketWay(tcp::socket& from, tcp::socket& to) : from_(from), to_(to) {}
  ~SocketWay() {
    if (pipe_[0] >= 0) {
      ::close(pipe_[0]);
      ::close(pipe_[1]);
    }
  }
  SocketWay(const SocketWay&) = delete;
  SocketWay& operator=(const SocketWay&) = delete;

  // Moves bytes until `from` ends or either socket fails.
  asio::awaitable<void> Run() {
    for (;;) {
      bool more;
      if (pipe_[0] >= 0) {
        more = co_await SpliceSome();
      } else {
        more = co_await CopySome();
      }
      if (!more) co_return;
    }
  }

 private:
  // Moves what one read brings through the buffer; false once the
  // direction has ended.
  asio::awaitable<bool> CopySome() {
    boost::system::error_code rec;
    size_t n = 0;
    // Bytes that are probably waiting are taken at once: a read through the
    // event loop costs a trip through it even when they are there.
    if (full_) n = RecvNow(from_, asio::buffer(buf_), rec);
    if (n == 0 && !rec) std::tie(rec, n) = co_await from_.async_read_some(asio::buffer(buf_), kUseTuple);
    full_ = n == buf_.size();
    if (n > 0) {
      // Sent at once when the socket takes it (the usual case): a write
      // through the event loop would cost a trip through it even then.
      boost::system::error_code wec;
      const asio::const_buffer data = asio::buffer(buf_.data(), n);
      size_t sent = SendNow(to_, std::span<const asio::const_buffer>(&data, 1), wec);
      if (wec) co_return false;
      if (sent < n) {
        std::tie(wec, std::ignore) = co_await asio::async_write(to_, asio::buffer(buf_.data() + sent, n - sent), kUseTuple);
        if (wec) co_return false;
      }
    }
    if (rec) co_return false;
    if (n >= kBulkRead && !pipeTried_) OpenPipe();
    co_return true;
  }

  // Without a pipe (out of descriptors) the direction goes on copying.
  void OpenPipe() {
    pipeTried_ = true;
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      pipe_[0] = pipe_[1] = -1;
      return;
    }
    // splice(2) into and out of a socket waits unless its descriptor is
    // non-blocking.
    boost::system::error_code ignored;
    from_.non_blocking(true, ignored);
    to_.non_blocking(true, ignored);
    BlockSigpipe();
    std::vector<char>().swap(buf_);
  }

  // Moves what one splice takes from `from` into the pipe on to `to`, the
  // pipe emptied before the next read; false once the direction has ended.
  asio::awaitable<bool> SpliceSome() {
    ssize_t n = SpliceNow(from_.native_handle(), pipe_[1], kPipeBytes);
    if (n < 0 && errno == EAGAIN) {
      auto [ec] = co_await from_.async_wait(tcp::socket::wait_read, kUseTuple);
      co_return !ec;
    }
    if (n <= 0) co_return false;  // the end of the stream, or a failure
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      ssize_t m = SpliceNow(pipe_[0], to_.native_handle(), left);
      if (m > 0) {
        left -= static_cast<size_t>(m);
      } else if (m < 0 && errno == EAGAIN) {
        auto [ec] = co_await to_.async_wait(tcp::socket::wait_write, kUseTuple);
        if (ec) co_return false;
      } else {
        if (m < 0 && errno == EPIPE) DropSigpipe();
        co_return false;
      }
    }
    co_return true;
  }

  tcp::socket& from_;
  tcp::socket& to_;
  std::vector<char> buf_ = std::vector<char>(kCopyBuffer);
  // The last copy filled the buffer: more is probably waiting.
  bool full_ = false;
  bool pipeTried_ = false;
  int pipe_[2] = {-1, -1};
};

asio::awaitable<void> RelayOneWay(tcp::socket& from, tcp::socket& to, bool halfCloseTo) {
  {
    SocketWay way(from, to);
    co_await way.Run();
  }
  if (halfCloseTo) {
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }
}

}  // namespace

asio::awaitable<void> Relay(tcp::socket& a, bool halfCloseA, tcp::socket& b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (RelayOneWay(a, b, true) && RelayOneWay(b, a, halfCloseA));
}

}  // namespace tavro::base::http
