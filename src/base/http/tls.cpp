#include "base/http/tls.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>

namespace asio = boost::asio;

namespace tavro::base::http {

namespace {

using boost::system::error_code;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Ciphertext read from the socket at most at once: four full records.
constexpr size_t kReadBuffer = 4 * (16 * 1024 + 256);
// Plaintext encrypted before its records are sent.
constexpr size_t kWriteBatch = 64 * 1024;
// The most plaintext one TLS record carries.
constexpr size_t kMaxRecord = 16 * 1024;

// Empties this thread's OpenSSL error queue, which must be empty before a
// call whose failure is then classified. Looking costs a fraction of
// clearing (which wipes every slot), and the queue is almost always empty.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The ciphertext buffers of kReadBuffer bytes that this thread's connections
// gave back, for their next reads. A connection holds one only while bytes
// wait in it, so a busy one takes and gives one back at every wait: from
// here that costs neither malloc nor clearing 66 KiB, and a thread keeps
// only a few for all its connections.
class SpareBuffers {
 public:
  static std::unique_ptr<char[]> Take() {
    auto& spare = List();
    if (spare.empty()) return std::make_unique_for_overwrite<char[]>(kReadBuffer);
    auto b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  static void Give(std::unique_ptr<char[]> b) {
    auto& spare = List();
    if (spare.size() < kKeep) spare.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKeep = 4;
  static std::vector<std::unique_ptr<char[]>>& List() {
    thread_local std::vector<std::unique_ptr<char[]>> spare;
    return spare;
  }
};

}  // namespace

struct TlsStream::State {
  State(tcp::socket s, SSL* h, std::string prefix)
      : sock(std::move(s)), ssl(h), sendDone(sock.get_executor()) {
    // Waiters are woken by cancel(); the timer itself never fires.
    sendDone.expires_at(std::chrono::steady_clock::time_point::max());
    if (!prefix.empty()) {
      Reserve(prefix.size());
      std::memcpy(in.get(), prefix.data(), prefix.size());
      end = prefix.size();
    }
  }
  ~State() {
    SSL_free(ssl);
    ReleaseIfEmpty();
  }

  tcp::socket sock;
  SSL* ssl;
  // Ciphertext received and not yet taken by OpenSSL: in[begin, end) of
  // `cap` bytes; no buffer while nothing is held.
  std::unique_ptr<char[]> in;
  size_t cap = 0;
  size_t begin = 0;
  size_t end = 0;
  bool eof = false;
  // A read met a failure; OpenSSL reports it again to every later read.
  bool failed = false;
  // The last read filled the buffer: more is probably waiting in the socket.
  bool full = false;
  // Ciphertext produced and not yet sent, and the bytes a send is writing.
  std::string out;
  std::string wire;
  // Small buffers of one write gathered into one record.
  std::string gather;
  bool sending = false;
  error_code sendErr;
  asio::steady_timer sendDone;

  // OpenSSL's view of the connection: reads come out of `in`, writes go into
  // `out`; neither ever waits.
  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavro buffers");
      BIO_meth_set_read_ex(m, [](BIO* b, char* data, size_t len, size_t* got) -> int {
        auto* st = static_cast<State*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        size_t avail = st->end - st->begin;
        if (avail == 0) {
          if (st->eof) return 0;
          BIO_set_retry_read(b);
          return 0;
        }
        size_t n = std::min(len, avail);
        std::memcpy(data, st->in.get() + st->begin, n);
        st->begin += n;
        *got = n;
        return 1;
      });
      BIO_meth_set_write_ex(m, [](BIO* b, const char* data, size_t len, size_t* put) -> int {
        auto* st = static_cast<State*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        st->out.append(data, len);
        *put = len;
        return 1;
      });
      BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long, void*) -> long {
        auto* st = static_cast<State*>(BIO_get_data(b));
        switch (cmd) {
          case BIO_CTRL_FLUSH:
            return 1;
          case BIO_CTRL_EOF:
            return st->eof && st->begin == st->end ? 1 : 0;
          case BIO_CTRL_PENDING:
            return static_cast<long>(st->end - st->begin);
          case BIO_CTRL_WPENDING:
            return static_cast<long>(st->out.size());
          default:
            return 0;
        }
      });
      BIO_meth_set_create(m, [](BIO* b) -> int {
        BIO_set_init(b, 1);
        return 1;
      });
      return m;
    }();
    return method;
  }

  // The error of a failed OpenSSL call, as Asio reports it.
  error_code Failure(int ret) {
    int e = SSL_get_error(ssl, ret);
    if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    unsigned long code = ERR_get_error();
    if (e == SSL_ERROR_SSL && code != 0) {
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
      return error_code(static_cast<int>(code), asio::error::get_ssl_category());
    }
    // Our buffers never fail; OpenSSL met the end of the stream.
    return asio::ssl::error::stream_truncated;
  }

  // Gives the buffer back while it holds nothing, so that an idle
  // connection (most of a thousand open tunnels) holds none; the next read
  // takes a new one.
  void ReleaseIfEmpty() {
    if (begin != end) return;
    if (cap == kReadBuffer) SpareBuffers::Give(std::move(in));
    in.reset();
    cap = begin = end = 0;
  }

  // Makes the buffer hold at least `size` bytes, keeping in[0, end).
  void Reserve(size_t size) {
    if (cap >= size) return;
    std::unique_ptr<char[]> bigger =
        size <= kReadBuffer ? SpareBuffers::Take() : std::make_unique_for_overwrite<char[]>(size);
    if (end > 0) std::memcpy(bigger.get(), in.get(), end);
    if (cap == kReadBuffer) SpareBuffers::Give(std::move(in));
    in = std::move(bigger);
    cap = std::max(size, kReadBuffer);
  }

  // Room for more ciphertext behind what is waiting in `in`.
  asio::mutable_buffer Space() {
    if (begin == end) {
      begin = end = 0;
    } else if (begin > 0) {
      std::memmove(in.get(), in.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    Reserve(kReadBuffer);
    if (end == cap) Reserve(cap * 2);  // a record larger than the buffer
    return asio::buffer(in.get() + end, cap - end);
  }

  // Reads more ciphertext from the socket. The end of the stream is not an
  // error here: OpenSSL sees it and reports it in its own terms.
  asio::awaitable<error_code> Fill() {
    error_code ec;
    size_t n = 0;
    if (begin == end && !full && !eof) {
      // Nothing held and nothing known to be waiting: wait for the socket
      // without a buffer.
      ReleaseIfEmpty();
      std::tie(ec) = co_await sock.async_wait(tcp::socket::wait_read, kUseTuple);
      if (ec) co_return ec;
      auto space = Space();
      n = RecvNow(sock, space, ec);
      if (n == 0 && !ec) std::tie(ec, n) = co_await sock.async_read_some(space, kUseTuple);
      co_return Took(n, space.size(), ec);
    }
    auto space = Space();
    if (full) {
      // Taken at once when it is there; a read through the event loop costs
      // a trip through it even when the bytes are waiting.
      n = RecvNow(sock, space, ec);
    }
    if (n == 0 && !ec) std::tie(ec, n) = co_await sock.async_read_some(space, kUseTuple);
    co_return Took(n, space.size(), ec);
  }

  // Counts `n` bytes read into a Space() of `room` bytes; returns the read's
  // error, except the end of the stream, which is only noted here.
  error_code Took(size_t n, size_t room, error_code ec) {
    full = n == room;
    end += n;
    if (ec == asio::error::eof) {
      eof = true;
      return error_code();
    }
    return ec;
  }

  // Decrypts what is held into `buf`, as much as is whole: the bytes. A
  // failure met on the way is left in `failure`.
  size_t Decrypt(asio::mutable_buffer buf, error_code& failure) {
    // Nothing held here or in OpenSSL, and no end or failure to report (a
    // read that waits for its answer starts so): asking would only be told
    // to wait, after a pass through the record layer.
    if (begin == end && !eof && !failed && SSL_has_pending(ssl) == 0 && SSL_get_shutdown(ssl) == 0 &&
        !SSL_in_init(ssl)) {
      return 0;
    }
    auto* data = static_cast<char*>(buf.data());
    size_t total = 0;
    // Once per pass: a successful read leaves the error queue as it was, and
    // other tasks on this thread may only run while the caller waits.
    ClearErrors();
    while (total < buf.size()) {
      size_t n = 0;
      int r = SSL_read_ex(ssl, data + total, buf.size() - total, &n);
      if (r == 1) {
        total += n;
        // Nothing left to decrypt: asking again would only be told so.
        if (begin == end && SSL_pending(ssl) == 0) break;
        continue;
      }
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) {
        failure = Failure(r);
        failed = true;
      }
      break;
    }
    return total;
  }

  // Sends what was produced so far if the socket takes all of it at once
  // (the usual case), without a task of its own; true when nothing is left
  // for Flush to do. What the socket took goes from `out`.
  bool FlushNow(error_code& ec) {
    ec = sendErr;
    if (sending || sendErr) return false;
    if (out.empty()) return true;
    asio::const_buffer all = asio::buffer(out);
    size_t sent = SendNow(sock, std::span<const asio::const_buffer>(&all, 1), sendErr);
    if (sendErr) {
      out.clear();
      ec = sendErr;
      return true;
    }
    out.erase(0, sent);
    return out.empty();
  }

  // Sends everything produced so far: at once when the socket takes it,
  // else through the event loop. A send already running (a reader's reply
  // during a write, say) is waited for; it takes our bytes along.
  asio::awaitable<error_code> Flush() {
    while (sending) co_await sendDone.async_wait(kUseTuple);
    while (!out.empty() && !sendErr) {
      asio::const_buffer all = asio::buffer(out);
      size_t sent = SendNow(sock, std::span<const asio::const_buffer>(&all, 1), sendErr);
      if (sendErr) break;
      if (sent == out.size()) {
        out.clear();
        break;
      }
      sending = true;
      wire.swap(out);
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(wire) + sent, kUseTuple);
      sending = false;
      sendDone.cancel();
      if (ec && sent + n == 0 && ec == asio::error::operation_aborted) {
        // Cancelled before a byte left: the records are still whole and go
        // first next time.
        out.insert(0, wire);
        wire.clear();
        co_return ec;
      }
      wire.clear();
      // A record cut in the middle cannot be resumed.
      if (ec) sendErr = ec;
    }
    if (sendErr) out.clear();
    co_return sendErr;
  }
};

TlsStream::TlsStream(tcp::socket socket, SSL_CTX* ctx, std::string prefix) {
  SSL* ssl = SSL_new(ctx);
  // OpenSSL's own record buffers go while nothing is pending in them.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  st_ = std::make_unique<State>(std::move(socket), ssl, std::move(prefix));
  BIO* bio = BIO_new(State::Method());
  BIO_set_data(bio, st_.get());
  SSL_set_bio(ssl, bio, bio);
}

TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

SSL* TlsStream::native_handle() const { return st_->ssl; }
TlsStream::executor_type TlsStream::get_executor() { return st_->sock.get_executor(); }
tcp::socket& TlsStream::next_layer() { return st_->sock; }
TlsStream::lowest_layer_type& TlsStream::lowest_layer() { return st_->sock.lowest_layer(); }

Error TlsStream::MoveTo(const asio::any_io_executor& ex) {
  State& st = *st_;
  // The send-done timer has no waiter when no operation is pending.
  st.sendDone = asio::steady_timer(ex);
  st.sendDone.expires_at(std::chrono::steady_clock::time_point::max());
  return MoveSocket(st.sock, ex);
}

asio::awaitable<error_code> TlsStream::Handshake(Role role) {
  State& st = *st_;
  if (role == Role::kServer) {
    SSL_set_accept_state(st.ssl);
  } else {
    SSL_set_connect_state(st.ssl);
  }
  for (;;) {
    ClearErrors();
    int r = SSL_do_handshake(st.ssl);
    if (r == 1) co_return co_await st.Flush();
    if (SSL_get_error(st.ssl, r) != SSL_ERROR_WANT_READ) {
      error_code failure = st.Failure(r);
      co_await st.Flush();  // the alert, if any
      co_return failure;
    }
    if (error_code ec = co_await st.Flush()) co_return ec;
    if (error_code ec = co_await st.Fill()) co_return ec;
  }
}

asio::awaitable<std::pair<error_code, size_t>> TlsStream::ReadSome(asio::mutable_buffer buf) {
  State& st = *st_;
  for (;;) {
    error_code failure;
    size_t total = st.Decrypt(buf, failure);
    // Reading may have produced records of our own (a key update's reply).
    if (!st.out.empty()) {
      if (error_code ec = co_await st.Flush(); ec && total == 0) co_return std::pair{ec, size_t{0}};
    }
    // Bytes first; a failure after them comes again with the next read.
    if (total > 0 || buf.size() == 0) co_return std::pair{error_code(), total};
    if (failure) co_return std::pair{failure, size_t{0}};
    if (error_code ec = co_await st.Fill()) co_return std::pair{ec, size_t{0}};
  }
}

std::optional<std::pair<error_code, size_t>> TlsStream::TryReadSome(asio::mutable_buffer buf) {
  State& st = *st_;
  for (bool polled = false;; polled = true) {
    error_code failure;
    size_t total = st.Decrypt(buf, failure);
    // A reply of our own goes now if the socket takes it, else with the
    // next write.
    if (!st.out.empty()) {
      error_code ec;
      if (st.FlushNow(ec); ec && total == 0) return std::pair{ec, size_t{0}};
    }
    if (total > 0 || buf.size() == 0) return std::pair{error_code(), total};
    if (failure) return std::pair{failure, size_t{0}};
    if (polled || st.eof) return std::nullopt;
    auto space = st.Space();
    error_code ec;
    size_t n = RecvNow(st.sock, space, ec);
    // At the end of the stream the loop goes on: OpenSSL reports it.
    if (ec = st.Took(n, space.size(), ec); ec) return std::pair{ec, size_t{0}};
    if (n == 0 && !st.eof) {
      st.ReleaseIfEmpty();
      return std::nullopt;
    }
  }
}

void TlsStream::WaitInput(Conn::WaitHandler handler) {
  State& st = *st_;
  if (st.eof) {
    // Nothing more can come; the caller's next read reports the end.
    asio::post(st.sock.get_executor(), asio::append(std::move(handler), error_code()));
    return;
  }
  if (st.begin == st.end) {
    // Nothing held: the wait needs no buffer (see ReleaseIfEmpty); what came
    // is taken once the socket is readable. Finding nothing is no failure:
    // the caller's read finds nothing either and waits again.
    st.ReleaseIfEmpty();
    st.sock.async_wait(tcp::socket::wait_read, [&st, h = std::move(handler)](error_code ec) mutable {
      if (!ec) {
        auto space = st.Space();
        size_t n = RecvNow(st.sock, space, ec);
        ec = st.Took(n, space.size(), ec);
      }
      std::move(h)(ec);
    });
    return;
  }
  auto space = st.Space();
  st.sock.async_read_some(space, [&st, room = space.size(), h = std::move(handler)](error_code ec, size_t n) mutable {
    std::move(h)(st.Took(n, room, ec));
  });
}

bool TlsStream::MayHoldInput() const { return st_->begin != st_->end || SSL_has_pending(st_->ssl); }

bool TlsStream::HasUnreadInput() {
  State& st = *st_;
  // Nothing held, the stream not ended and the session neither closed nor
  // failed (the usual state of a kept connection): a peek could only be told
  // to wait, and costs a pass through OpenSSL's record layer.
  if (!st.eof && !MayHoldInput() && st.out.empty() && SSL_get_shutdown(st.ssl) == 0 && !SSL_in_init(st.ssl)) {
    return false;
  }
  ClearErrors();
  char c;
  size_t n = 0;
  int r = SSL_peek_ex(st.ssl, &c, 1, &n);
  if (r == 1) return true;
  bool waiting = SSL_get_error(st.ssl, r) == SSL_ERROR_WANT_READ;
  if (!waiting) ClearErrors();
  // A reply produced on the way (to a key update) cannot be sent from here.
  return !waiting || !st.out.empty();
}

bool TlsStream::PollInput() {
  State& st = *st_;
  if (!st.eof) {
    error_code ec;
    size_t n = RecvNow(st.sock, st.Space(), ec);
    st.end += n;
    st.ReleaseIfEmpty();
    if (ec == asio::error::eof) {
      st.eof = true;
    } else if (ec) {
      return true;  // a failure is input too: the next read reports it
    }
  }
  return HasUnreadInput();
}

asio::awaitable<error_code> TlsStream::Write(std::span<const asio::const_buffer> bufs) {
  State& st = *st_;
  // Buffers that fit one record together (a response head and a small body)
  // go out as one record: one encryption here, one decryption at the peer.
  asio::const_buffer gathered;
  if (bufs.size() > 1) {
    size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    if (total <= kMaxRecord) {
      st.gather.clear();
      for (const auto& b : bufs) st.gather.append(static_cast<const char*>(b.data()), b.size());
      gathered = asio::buffer(st.gather);
      bufs = std::span<const asio::const_buffer>(&gathered, 1);
    }
  }
  for (const auto& b : bufs) {
    auto* data = static_cast<const char*>(b.data());
    size_t left = b.size();
    while (left > 0) {
      size_t chunk = std::min(left, kWriteBatch);
      ClearErrors();
      size_t n = 0;
      int r = SSL_write_ex(st.ssl, data, chunk, &n);
      if (r != 1) co_return st.Failure(r);
      data += n;
      left -= n;
      if (st.out.size() >= kWriteBatch) {
        if (error_code ec = co_await st.Flush()) co_return ec;
      }
    }
  }
  if (error_code ec; st.FlushNow(ec)) co_return ec;
  co_return co_await st.Flush();
}

asio::awaitable<std::pair<error_code, size_t>> TlsStream::WriteOne(TlsStream* self, asio::const_buffer buf) {
  error_code ec = co_await self->Write(std::span<const asio::const_buffer>(&buf, 1));
  co_return std::pair{ec, ec ? size_t{0} : buf.size()};
}

namespace {

class TlsConn final : public Conn {
 public:
  explicit TlsConn(TlsStream s) : s_(std::move(s)) {}
  ~TlsConn() override { Close(); }

  asio::awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override {
    co_return FromAsio(co_await s_.Write(bufs));
  }
  void CloseWrite() override {
    // Ending the TCP direction tells the peer as well as close_notify would,
    // without waiting for it.
    error_code ec;
    s_.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
  }
  void Cancel() override {
    error_code ec;
    s_.lowest_layer().cancel(ec);
  }
  void Close() override {
    error_code ec;
    s_.lowest_layer().close(ec);
  }
  tcp::socket::lowest_layer_type& Socket() override { return s_.lowest_layer(); }
  bool Secure() const override { return true; }
  Error MoveTo(const asio::any_io_executor& ex) override { return s_.MoveTo(ex); }
  bool HasUnreadInput() override { return Unreads() > 0 || s_.HasUnreadInput(); }
  bool MayHoldInput() override { return Unreads() > 0 || s_.MayHoldInput(); }
  void WaitInput(WaitHandler handler) override { s_.WaitInput(std::move(handler)); }
  bool PollInput() override { return Unreads() > 0 || s_.PollInput(); }
  std::optional<Arrival> Arriving() override {
    Arrival a = SocketArrival(s_.lowest_layer());
    // While a read waits, all it has decrypted is returned: what is held is
    // a record begun and not yet whole.
    a.partial = s_.MayHoldInput();
    return a;
  }

 protected:
  asio::awaitable<Result<size_t>> DoReadSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await s_.ReadSome(buf);
    if (n > 0) co_return n;
    if (!ec) co_return Fail(Error(ErrEOF));
    co_return Fail(FromAsio(ec));
  }

  std::optional<Result<size_t>> DoTryReadSome(asio::mutable_buffer buf) override {
    auto r = s_.TryReadSome(buf);
    if (!r) return std::nullopt;
    auto [ec, n] = *r;
    if (n > 0) return n;
    if (!ec) return Fail(Error(ErrEOF));
    return Fail(FromAsio(ec));
  }

 private:
  TlsStream s_;
};

}  // namespace

ConnPtr MakeConn(TlsStream stream) { return std::make_unique<TlsConn>(std::move(stream)); }

}  // namespace tavro::base::http
