#include "base/http/conn.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tavro::base::http {

Error FromAsio(const boost::system::error_code& ec) {
  if (!ec) return Error();
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return Error(ErrEOF);
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return Error(ErrClosed);
  return Error::New(ec.message());
}

asio::awaitable<Result<size_t>> Conn::ReadSome(asio::mutable_buffer buf) {
  if (unread_pos_ < unread_.size()) {
    size_t n = std::min(buf.size(), unread_.size() - unread_pos_);
    std::memcpy(buf.data(), unread_.data() + unread_pos_, n);
    unread_pos_ += n;
    if (unread_pos_ == unread_.size()) {
      unread_.clear();
      unread_pos_ = 0;
    }
    co_return n;
  }
  co_return co_await DoReadSome(buf);
}

void Conn::Unread(std::string_view bytes) {
  if (bytes.empty()) return;
  unread_ = std::string(bytes) + unread_.substr(unread_pos_);
  unread_pos_ = 0;
}

namespace {

template <typename Stream>
class StreamConn final : public Conn {
 public:
  explicit StreamConn(Stream s) : s_(std::move(s)) {}
  ~StreamConn() override { Close(); }

  asio::awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override {
    if constexpr (!kPlain) {
      // A TLS stream makes a record (and a send) of every buffer it is
      // given; pieces that fit a few records go out as one.
      if (bufs.size() > 1) {
        size_t total = 0;
        for (const auto& b : bufs) total += b.size();
        if (total <= kCoalesce) {
          scratch_.resize(total);
          asio::buffer_copy(asio::buffer(scratch_), bufs);
          auto [ec, n] = co_await asio::async_write(s_, asio::buffer(scratch_), asio::as_tuple(asio::use_awaitable));
          co_return FromAsio(ec);
        }
      }
    }
    auto [ec, n] = co_await asio::async_write(s_, bufs, asio::as_tuple(asio::use_awaitable));
    co_return FromAsio(ec);
  }

  void CloseWrite() override {
    // A TLS stream has no half-close that does not wait for the peer; ending
    // the TCP direction tells the peer just as well.
    boost::system::error_code ec;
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

  bool Secure() const override { return !kPlain; }

  std::optional<PrefixedSocket> Release() override {
    if constexpr (kPlain) {
      std::string front = TakeUnread();
      if constexpr (std::is_same_v<Stream, PrefixedSocket>) {
        auto [sock, rest] = std::move(s_).release();
        return PrefixedSocket(std::move(sock), front + rest);
      } else {
        return PrefixedSocket(std::move(s_), std::move(front));
      }
    } else {
      return std::nullopt;
    }
  }

 protected:
  asio::awaitable<Result<size_t>> DoReadSome(asio::mutable_buffer buf) override {
    if (deferred_) co_return Fail(std::exchange(deferred_, Error()));
    auto [ec, n] = co_await s_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    if (n == 0) {
      if (!ec) co_return Fail(Error(ErrEOF));
      co_return Fail(FromAsio(ec));
    }
    if constexpr (!kPlain) {
      // A TLS read gives at most one record (16 KiB). While whole records are
      // already here, read on, so a large transfer moves in large pieces and
      // the next hop gets fewer, larger writes. Reading stops before anything
      // would have to wait.
      while (buf.size() - n >= kMaxRecord && WholeRecordWaiting()) {
        auto [more_ec, more] = co_await s_.async_read_some(buf + n, asio::as_tuple(asio::use_awaitable));
        n += more;
        if (more_ec || more == 0) {
          // What was read is delivered now, the failure with the next read.
          deferred_ = more == 0 && !more_ec ? Error(ErrEOF) : FromAsio(more_ec);
          break;
        }
      }
    }
    co_return n;
  }

 private:
  static constexpr bool kPlain = std::is_same_v<Stream, tcp::socket> || std::is_same_v<Stream, PrefixedSocket>;
  static constexpr size_t kCoalesce = 64 * 1024;
  // The largest TLS record's plaintext, and at least as many bytes as the
  // stream's own read buffer may hold of a record begun but not finished.
  static constexpr size_t kMaxRecord = 16 * 1024;
  static constexpr size_t kEngineBuffer = 17 * 1024;

  // A further read completes at once: decrypted bytes are left over, or the
  // socket holds more than a record's worth beyond what the stream buffered.
  bool WholeRecordWaiting() {
    if constexpr (kPlain) {
      return false;
    } else {
      if (SSL_pending(s_.native_handle()) > 0) return true;
      boost::system::error_code ec;
      size_t waiting = s_.lowest_layer().available(ec);
      return !ec && waiting >= kEngineBuffer;
    }
  }
  Stream s_;
  std::string scratch_;
  // A failure met while reading on after a successful read.
  Error deferred_;
};

}  // namespace

ConnPtr MakeConn(tcp::socket socket) { return std::make_unique<StreamConn<tcp::socket>>(std::move(socket)); }
ConnPtr MakeConn(PrefixedSocket socket) { return std::make_unique<StreamConn<PrefixedSocket>>(std::move(socket)); }

namespace {

// Asio asks OpenSSL to free a connection's record buffers whenever they run
// empty, which costs an allocation and a free per record on a busy
// connection. A kept connection keeps its buffers (about 34 KiB).
template <typename Stream>
ConnPtr MakeTLSConn(asio::ssl::stream<Stream> stream) {
  SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return std::make_unique<StreamConn<asio::ssl::stream<Stream>>>(std::move(stream));
}

}  // namespace

ConnPtr MakeConn(asio::ssl::stream<tcp::socket> stream) { return MakeTLSConn(std::move(stream)); }
ConnPtr MakeConn(asio::ssl::stream<PrefixedSocket> stream) { return MakeTLSConn(std::move(stream)); }

}  // namespace tavro::base::http
