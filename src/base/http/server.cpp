#include "base/http/server.h"

#include "base/platform.h"

#include <array>
#include <charconv>
#include <memory>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "base/context_asio.h"
#include "base/http/fields.h"
#include "base/http/handler.h"
#include "base/http/wire.h"
#include "base/log.h"
#include "base/memreturn.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace tavro::base::http {

namespace {

// Read size while waiting for the first bytes of a request.
constexpr size_t kFirstRead = 16 * 1024;
// An unread request body up to this size is read and dropped so the
// connection can serve the next request; a larger one closes it.
constexpr uint64_t kMaxDrain = 256 * 1024;
// How long a refused connection is drained before it is closed, so the
// client can read the refusal instead of a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);

// A response head's room kept by an idle connection for the next one; a
// larger one (a head with many cookies) is given back.
constexpr size_t kKeptHeadRoom = 4 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool HasToken(std::string_view list, std::string_view token) {
  for (auto t : bhttp::token_list(list)) {
    if (beast::iequals(t, token)) return true;
  }
  return false;
}

// Cancels a connection's pending I/O when a limit passes. Arming and lifting
// a limit only note the time: the one timer wakes at the earliest time that
// may matter and then looks again, so a request costs no timer operation.
// The timer runs on the connection's strand.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, Conn* conn) : st_(std::make_shared<State>(ex, conn)) {}
  ~Deadline() { Detach(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Arm(Clock::time_point when) {
    st_->when = when;
    if (!st_->waiting || when < st_->expiry) Start(st_, when);
  }
  void Disarm() { st_->when = Clock::time_point::max(); }
  bool Fired() const { return st_->fired; }
  void Detach() {
    st_->conn = nullptr;
    st_->when = Clock::time_point::max();
    st_->timer.cancel();
  }

 private:
  struct State {
    State(const asio::any_io_executor& ex, Conn* c) : timer(ex), conn(c) {}
    asio::steady_timer timer;
    Conn* conn;
    Clock::time_point when = Clock::time_point::max();  // the limit in force
    Clock::time_point expiry{};                          // when the pending wait ends
    bool waiting = false;
    uint64_t gen = 0;
    bool fired = false;
  };

  static void Start(const std::shared_ptr<State>& st, Clock::time_point at) {
    uint64_t gen = ++st->gen;
    st->waiting = true;
    st->expiry = at;
    st->timer.expires_at(at);
    st->timer.async_wait([st, gen](boost::system::error_code ec) {
      if (ec || gen != st->gen) return;  // replaced by a newer wait, or stopped
      st->waiting = false;
      if (!st->conn || st->when == Clock::time_point::max()) return;
      if (st->when > Clock::now()) {
        Start(st, st->when);
        return;
      }
      st->fired = true;
      st->conn->Cancel();
    });
  }

  std::shared_ptr<State> st_;
};

// Whether `buf` holds the end of a request header already.
bool HeaderComplete(const beast::flat_buffer& buf) {
  std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
  return data.find("\r\n\r\n") != std::string_view::npos || data.find("\n\n") != std::string_view::npos;
}

class ServerConn;

// Run's resumption while it waits for the client watch to end.
struct WatchWaiter {
  std::optional<asio::any_completion_handler<void()>> resume;
};

// Held by the watch's pending wait. Nothing but that resumption owns Run's
// suspended coroutine, so when the wait is destroyed without having run (its
// io_context went away) the coroutine goes with it, and the connection
// closes as it would with any other operation pending, instead of staying
// open with its frames until the process ends.
class WatchGuard {
 public:
  explicit WatchGuard(std::shared_ptr<WatchWaiter> w) : w_(std::move(w)) {}
  WatchGuard(WatchGuard&&) noexcept = default;
  WatchGuard& operator=(WatchGuard&&) = delete;
  ~WatchGuard() {
    if (!w_ || !w_->resume) return;
    asio::any_completion_handler<void()> dropped = std::move(*w_->resume);
    w_->resume.reset();
  }
  // The wait ran: its handler takes it from here.
  void Release() { w_.reset(); }

 private:
  std::shared_ptr<WatchWaiter> w_;
};

// What a request's body and writer share with the connection. `sc` is reset
// when the handler returns, so a body kept beyond it cannot reach the
// connection any more.
struct ReqState {
  ServerConn* sc = nullptr;
  BodyReader reader;
  bool watchAllowed = false;
  bool expectContinue = false;
  bool continueSent = false;
  bool headerSent = false;
};

class ServerConn {
 public:
  ServerConn(const asio::any_io_executor& ex, Context base, ConnPtr conn, HandlerPtr handler, ServerOptions opts)
      : ex_(ex),
        base_(std::move(base)),
        conn_(std::move(conn)),
        handler_(std::move(handler)),
        opts_(opts),
        deadline_(ex, conn_.get()) {}

  asio::awaitable<void> Run();

  Conn& conn() { return *conn_; }
  beast::flat_buffer& buf() { return buf_; }
  // Where the running response's head is serialised; empty between
  // responses.
  std::string& headBuffer() { return head_; }

  // Watches the connection while the handler runs, once the request has been
  // read: the client going away cancels the request's context, and bytes of
  // the next request stay in the buffer.
  void StartWatch();
  asio::awaitable<void> StopWatch();
  asio::awaitable<ConnPtr> Surrender();

 private:
  enum class Outcome { kNext, kClose, kTaken };
  enum class Watch { kIdle, kRunning, kData, kGone };

  asio::awaitable<Outcome> ServeOne(RequestHead head);
  void ArmWatch();
  void OnReadable(const boost::system::error_code& ec);
  bool TakeInput();
  asio::awaitable<void> WaitWatch();
  asio::awaitable<bool> Drain(BodyReader& reader);
  asio::awaitable<void> Refuse(std::string_view status);

  asio::any_io_executor ex_;
  Context base_;
  ConnPtr conn_;
  HandlerPtr handler_;
  ServerOptions opts_;
  beast::flat_buffer buf_;
  std::string head_;
  Deadline deadline_;
  Watch watch_ = Watch::kIdle;
  // Run, while it waits for the watch to end; shared with the watch's
  // pending wait (see WatchGuard).
  std::shared_ptr<WatchWaiter> watchWaiter_ = std::make_shared<WatchWaiter>();
  // The running request's cancel, which lives in ServeOne's frame while the
  // handler runs; null between requests.
  CancelFunc* cancelRequest_ = nullptr;
};

class ServerBody final : public Body {
 public:
  explicit ServerBody(std::shared_ptr<ReqState> rs) : rs_(std::move(rs)) {}

  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    ServerConn* sc = rs_->sc;
    if (closed_ || !sc) co_return Fail(Error(ErrClosed));
    // A client that asked to be invited sends its body after "100 Continue";
    // it is sent on the first read, unless the answer is already on its way.
    if (rs_->expectContinue && !rs_->continueSent && !rs_->headerSent) {
      rs_->continueSent = true;
      if (Error err = co_await sc->conn().Write(asio::buffer(kContinue))) co_return Fail(err);
    }
    auto n = co_await rs_->reader.Read(buf);
    if (rs_->reader.Done() && rs_->watchAllowed && rs_->sc) {
      rs_->watchAllowed = false;
      rs_->sc->StartWatch();
    }
    co_return n;
  }
  void Close() override { closed_ = true; }

 private:
  std::shared_ptr<ReqState> rs_;
  bool closed_ = false;
};

class Writer final : public ResponseWriter {
 public:
  Writer(ServerConn& sc, std::shared_ptr<ReqState> rs, const RequestHeader& req)
      : sc_(sc),
        rs_(std::move(rs)),
        head_(req.method() == bhttp::verb::head),
        http11_(req.version() >= 11),
        pending_(sc.headBuffer()) {
    pending_.clear();
    close_ = !KeepAlive(req, req.version());
  }

  Fields& Header() override { return fields_; }

  void WriteHeader(unsigned status) override {
    if (status_ == 0) status_ = status;
  }

  asio::awaitable<Error> Write(asio::const_buffer data) override {
    if (status_ == 0) status_ = 200;
    if (broken_) co_return broken_;
    if (!headerSent_) PrepareHead(false);
    std::array<asio::const_buffer, 4> bufs;
    size_t k = 0;
    if (!pending_.empty()) bufs[k++] = asio::buffer(pending_);
    size_t n = data.size();
    bool over = false;
    switch (mode_) {
      case Mode::kNoBody:
        n = 0;
        break;
      case Mode::kSized:
        if (written_ + n > declared_) {
          n = static_cast<size_t>(declared_ - written_);
          over = true;
        }
        if (n > 0) bufs[k++] = asio::buffer(data.data(), n);
        break;
      case Mode::kChunked:
        if (n > 0) {
          bufs[k++] = asio::buffer(chunkLine_, ChunkSizeLine(chunkLine_, n));
          bufs[k++] = data;
          bufs[k++] = asio::buffer("\r\n", 2);
        }
        break;
      case Mode::kClose:
        if (n > 0) bufs[k++] = data;
        break;
    }
    if (k > 0) {
      if (Error err = co_await sc_.conn().Write(std::span<const asio::const_buffer>(bufs.data(), k))) {
        broken_ = err;
        co_return err;
      }
    }
    SentHead();
    written_ += n;
    if (over) co_return Error::New("http: wrote more than the declared Content-Length");
    co_return Error();
  }

  asio::awaitable<Error> Flush() override {
    if (status_ == 0) status_ = 200;
    if (broken_) co_return broken_;
    if (headerSent_) co_return Error();
    PrepareHead(false);
    if (Error err = co_await sc_.conn().Write(asio::buffer(pending_))) {
      broken_ = err;
      co_return err;
    }
    SentHead();
    co_return Error();
  }

  bool Started() const override { return status_ != 0; }

  void Abort() override { aborted_ = true; }

  // Answers a request whose handler failed with a bare 500, whatever the
  // handler had set, and closes the connection after it. Once the head is
  // on its way (or the connection was taken over) nothing can be said any
  // more: the response is cut off instead.
  asio::awaitable<void> AnswerFailure() {
    if (headerSent_ || taken_ || broken_) {
      Abort();
      co_return;
    }
    fields_.clear();
    status_ = 0;
    close_ = true;
    co_await WriteText(*this, 500, "internal server error");
  }

  asio::awaitable<Result<ConnPtr>> TakeOver() override {
    if (headerSent_ || taken_) co_return Fail(Error::New("http: the connection can no longer be taken over"));
    taken_ = true;
    co_return co_await sc_.Surrender();
  }

  bool Taken() const { return taken_; }

  // Completes the response after the handler returned, when that needs no
  // write (the usual case): whether the connection may serve another
  // request. Nothing when Finish must write.
  std::optional<bool> FinishNow() {
    if (aborted_ || broken_) return false;
    if (status_ == 0) status_ = 200;
    if (!headerSent_) PrepareHead(true);
    if (!pending_.empty() || mode_ == Mode::kChunked) return std::nullopt;
    return Finished();
  }

  // Completes the response as FinishNow found it must: false when the
  // connection must close.
  asio::awaitable<bool> Finish() {
    std::array<asio::const_buffer, 2> bufs;
    size_t k = 0;
    if (!pending_.empty()) bufs[k++] = asio::buffer(pending_);
    if (mode_ == Mode::kChunked) bufs[k++] = asio::buffer("0\r\n\r\n", 5);
    if (Error err = co_await sc_.conn().Write(std::span<const asio::const_buffer>(bufs.data(), k))) co_return false;
    co_return Finished();
  }

 private:
  enum class Mode { kNoBody, kSized, kChunked, kClose };

  // Fixes the framing and serialises the header. `complete`: the handler
  // has returned without writing a body.
  void PrepareHead(bool complete) {
    unsigned s = status_;
    // One walk over the fields finds what the framing depends on, where a
    // look-up per name would search the field tree each time. Framing is
    // ours to choose: a Transfer-Encoding goes, except on the answer to a
    // HEAD, where it tells how a GET would have come.
    std::optional<std::string_view> length;
    std::optional<std::string_view> connection;
    for (auto it = fields_.begin(); it != fields_.end();) {
      switch (it->name()) {
        case bhttp::field::transfer_encoding:
          if (!head_) {
            it = fields_.erase(it);
            continue;
          }
          break;
        case bhttp::field::content_length:
          if (!length) length = it->value();
          break;
        case bhttp::field::connection:
          if (!connection) connection = it->value();
          break;
        default:
          break;
      }
      ++it;
    }
    if (connection && HasToken(*connection, "close")) close_ = true;
    if (head_ || s / 100 == 1 || s == 204 || s == 304) {
      mode_ = Mode::kNoBody;
    } else {
      uint64_t v = 0;
      bool valid = false;
      if (length) {
        std::string_view t = *length;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        valid = ec == std::errc() && p == t.data() + t.size() && !t.empty();
      }
      if (valid) {
        mode_ = Mode::kSized;
        declared_ = v;
      } else {
        fields_.erase(bhttp::field::content_length);
        if (complete) {
          fields_.set(bhttp::field::content_length, "0");
          mode_ = Mode::kSized;
          declared_ = 0;
        } else if (http11_) {
          fields_.insert(bhttp::field::transfer_encoding, "chunked");  // none is left
          mode_ = Mode::kChunked;
        } else {
          mode_ = Mode::kClose;
        }
      }
    }
    if (close_ || mode_ == Mode::kClose) {
      fields_.set(bhttp::field::connection, "close");
    } else if (!http11_) {
      fields_.set(bhttp::field::connection, "keep-alive");
    }
    pending_.clear();
    AppendResponseHead(pending_, s, fields_);
  }

  void SentHead() {
    headerSent_ = true;
    rs_->headerSent = true;
    pending_.clear();
  }

  bool Finished() {
    SentHead();
    if (mode_ == Mode::kSized && written_ < declared_) return false;
    return !close_ && mode_ != Mode::kClose;
  }

  ServerConn& sc_;
  std::shared_ptr<ReqState> rs_;
  bool head_;
  bool http11_;
  bool close_ = false;
  Fields fields_;
  unsigned status_ = 0;
  bool headerSent_ = false;
  // The serialised head until it is sent; the connection's, so its room
  // serves every response on it.
  std::string& pending_;
  Mode mode_ = Mode::kNoBody;
  uint64_t declared_ = 0;
  uint64_t written_ = 0;
  char chunkLine_[24];
  Error broken_;
  bool aborted_ = false;
  bool taken_ = false;
};

// The watch is a wait for input through the event loop (for TLS, a read of
// ciphertext into the connection's buffer), not a read task of its own: most
// requests end before the client sends anything, and then the watch costs no
// task, no read that finds nothing, and no hand-over through the event loop;
// the bytes are taken at once when they come.
void ServerConn::StartWatch() {
  if (watch_ != Watch::kIdle) return;
  if (buf_.size() > 0) {
    watch_ = Watch::kData;
    return;
  }
  watch_ = Watch::kRunning;
  // Input the connection holds already would never make the socket readable.
  if (conn_->MayHoldInput() && TakeInput()) return;
  ArmWatch();
}

void ServerConn::ArmWatch() {
  conn_->WaitInput(asio::bind_executor(ex_, [this, guard = WatchGuard(watchWaiter_)](boost::system::error_code ec) mutable {
    guard.Release();
    OnReadable(ec);
  }));
}

// Takes what has arrived into the buffer; false when nothing has yet (or
// only protocol messages that carry no input).
bool ServerConn::TakeInput() {
  auto n = conn_->TryReadSome(buf_.prepare(kFirstRead));
  if (!n) return false;
  if (*n) {
    buf_.commit(**n);
    watch_ = Watch::kData;
  } else {
    watch_ = Watch::kGone;
    if (cancelRequest_) (*cancelRequest_)();
  }
  return true;
}

void ServerConn::OnReadable(const boost::system::error_code& ec) {
  if (ec) {
    // Cancelled: by StopWatch, or by a limit that passed.
    watch_ = Watch::kGone;
    if (cancelRequest_) (*cancelRequest_)();
  } else if (!TakeInput()) {
    ArmWatch();
    return;
  }
  // Resumes Run here and now when it waits; it may end the connection, so
  // nothing of this object is used after.
  if (watchWaiter_->resume) {
    // Moved out first: the handle's own move assignment cannot be used.
    asio::any_completion_handler<void()> resume = std::move(*watchWaiter_->resume);
    watchWaiter_->resume.reset();
    std::move(resume)();
  }
}

asio::awaitable<void> ServerConn::WaitWatch() {
  // Both sides run on this strand, and the watch wakes the waiter as soon as
  // its state leaves kRunning, so no wake-up is missed.
  if (watch_ != Watch::kRunning) co_return;
  // Named, not a temporary of the co_await expression: g++ 12 destroys such
  // temporaries twice.
  auto init = [this](auto handler) { watchWaiter_->resume.emplace(std::move(handler)); };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(init, asio::use_awaitable);
}

asio::awaitable<void> ServerConn::StopWatch() {
  if (watch_ != Watch::kRunning) co_return;
  conn_->Cancel();
  co_await WaitWatch();
}

asio::awaitable<ConnPtr> ServerConn::Surrender() {
  co_await StopWatch();
  deadline_.Detach();
  ConnPtr c = std::move(conn_);
  if (buf_.size() > 0) {
    c->Unread(std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size()));
    buf_.consume(buf_.size());
  }
  // The connection is served elsewhere now (a tunnel, often for long).
  buf_.shrink_to_fit();
  co_return c;
}

asio::awaitable<bool> ServerConn::Drain(BodyReader& reader) {
  if (reader.framing() == Framing::kLength && reader.Remaining() > kMaxDrain) co_return false;
  deadline_.Arm(Clock::now() + opts_.readHeaderTimeout);
  char scratch[16 * 1024];
  uint64_t total = 0;
  while (!reader.Done() && total <= kMaxDrain) {
    auto n = co_await reader.Read(asio::buffer(scratch));
    if (!n) break;
    total += *n;
  }
  deadline_.Disarm();
  co_return reader.Done() && !deadline_.Fired();
}

asio::awaitable<void> ServerConn::Refuse(std::string_view status) {
  std::string msg = "HTTP/1.1 ";
  msg.append(status);
  msg.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  msg.append(status);
  if (co_await conn_->Write(asio::buffer(msg))) co_return;
  conn_->CloseWrite();
  deadline_.Arm(Clock::now() + kLinger);
  char scratch[16 * 1024];
  while (co_await conn_->ReadSome(asio::buffer(scratch))) {
  }
  deadline_.Disarm();
}

asio::awaitable<ServerConn::Outcome> ServerConn::ServeOne(RequestHead head) {
  // Shared with the request's body, which may outlive this; a request
  // without one keeps it here.
  ReqState here;
  auto rs = head.framing != Framing::kNone ? std::make_shared<ReqState>()
                                           : std::shared_ptr<ReqState>(std::shared_ptr<ReqState>(), &here);
  rs->sc = this;
  rs->reader = BodyReader(*conn_, buf_, head.framing, head.length);

  Request req;
  req.header = std::move(head.header);
  req.scheme = conn_->Secure() ? "https" : "http";
  req.host = std::string(HostOf(req));
  // The bytes after a CONNECT or an upgrade belong to whoever takes the
  // connection over, so nobody watches them.
  bool tunnel = req.header.method() == bhttp::verb::connect ||
                FindField(req.header, bhttp::field::upgrade) != req.header.end();
  rs->watchAllowed = !tunnel;
  rs->expectContinue = req.header.version() >= 11 &&
                       beast::iequals(FieldValue(req.header, bhttp::field::expect), std::string_view("100-continue"));
  if (head.framing != Framing::kNone) {
    req.body = std::make_unique<ServerBody>(rs);
    if (head.framing == Framing::kLength) req.content_length = head.length;
  } else if (!tunnel) {
    rs->watchAllowed = false;
    StartWatch();
  }

  auto [ctx, cancel] = WithCancel(base_);
  cancelRequest_ = &cancel;
  Writer w(*this, rs, req.header);
  std::optional<std::string> failure;
  try {
    co_await handler_->ServeHTTP(ctx, w, req);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an exception of unknown type";
  }
  if (failure) {
    // The path is left out: it may be the check page's secret one.
    Logf("http: the handler for %s %s failed: %s", std::string(req.header.method_string()), req.host, *failure);
    co_await w.AnswerFailure();
  }
  cancel();
  cancelRequest_ = nullptr;
  rs->sc = nullptr;
  req.body.reset();
  if (w.Taken()) co_return Outcome::kTaken;

  std::optional<bool> finished = w.FinishNow();
  bool keep = finished ? *finished : co_await w.Finish();
  if (keep && !rs->reader.Done()) {
    // A client still waiting for "100 Continue" never sends the body.
    keep = !(rs->expectContinue && !rs->continueSent) && co_await Drain(rs->reader);
  }
  co_return keep ? Outcome::kNext : Outcome::kClose;
}

asio::awaitable<void> ServerConn::Run() {
  boost::system::error_code ec;
  conn_->Socket().set_option(tcp::no_delay(true), ec);
  auto headerDeadline = Clock::now() + opts_.readHeaderTimeout;
  bool first = true;
  for (;;) {
    if (!first) {
      auto idleUntil = Clock::now() + opts_.idleTimeout;
      // A kept connection keeps a buffer of the first read's size for its
      // next request; one that grew past it (a long head, a body's bytes)
      // waits without one, so an idle connection holds at most that much.
      if (buf_.size() == 0 && buf_.capacity() > kFirstRead) buf_.shrink_to_fit();
      if (head_.capacity() > kKeptHeadRoom) std::string().swap(head_);
      if (watch_ == Watch::kRunning) {
        deadline_.Arm(idleUntil);
        co_await WaitWatch();
        deadline_.Disarm();
      }
      if (watch_ == Watch::kGone) break;
      watch_ = Watch::kIdle;
      if (buf_.size() == 0) {
        deadline_.Arm(idleUntil);
        auto n = co_await conn_->ReadSome(buf_.prepare(kFirstRead));
        deadline_.Disarm();
        if (!n) break;
        buf_.commit(*n);
      }
      headerDeadline = Clock::now() + opts_.readHeaderTimeout;
    }
    // A header that arrived whole needs no limit (the usual case).
    const bool limited = first || !HeaderComplete(buf_);
    first = false;
    if (limited) deadline_.Arm(headerDeadline);
    auto head = co_await ReadRequestHead(*conn_, buf_, opts_.maxHeaderBytes);
    if (limited) deadline_.Disarm();
    if (!head) {
      if (head.error().Is(ErrHeaderTooLarge)) {
        co_await Refuse("431 Request Header Fields Too Large");
      } else if (head.error().Is(ErrMalformed)) {
        co_await Refuse("400 Bad Request");
      }
      break;
    }
    Outcome out = co_await ServeOne(std::move(*head));
    if (out == Outcome::kTaken) co_return;
    if (out == Outcome::kClose) break;
  }
  co_await StopWatch();
  conn_->Close();
}

}  // namespace

asio::awaitable<void> ServeConn(Context ctx, ConnPtr conn, HandlerPtr handler, ServerOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  ServerConn sc(ex, std::move(ctx), std::move(conn), std::move(handler), opts);
  co_await sc.Run();
}

asio::any_io_executor ConnectionExecutor(const std::vector<asio::any_io_executor>& pool, size_t i,
                                         const asio::any_io_executor& fallback) {
  if (pool.empty()) return asio::make_strand(fallback);
  return pool[i % pool.size()];
}

namespace {

// One accepted connection: refused unread when the listener's admission says
// no, served otherwise.
asio::awaitable<void> serveAccepted(Context ctx, tcp::socket sock, HandlerPtr handler, ServerOptions opts) {
  const LiveConnection counted(sock.get_executor());
  if (opts.admit && !opts.admit(sock)) {
    boost::system::error_code ignored;
    sock.close(ignored);
    co_return;
  }
  co_await ServeConn(std::move(ctx), MakeConn(std::move(sock)), std::move(handler), std::move(opts));
}

}  // namespace

asio::awaitable<Error> Serve(tcp::acceptor& listener, HandlerPtr handler, ServerOptions opts, Context ctx) {
  auto backoff = std::chrono::milliseconds(0);
  size_t next = 0;
  for (;;) {
    tcp::socket sock(ConnectionExecutor(opts.connectionExecutors, next++, listener.get_executor()));
    auto [ec] = co_await listener.async_accept(sock, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!listener.is_open() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        co_return Error(ErrClosed);
      }
      // Running out of descriptors or memory passes; wait a little and go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        asio::steady_timer t(co_await asio::this_coro::executor, backoff);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      co_return FromAsio(ec);
    }
    backoff = std::chrono::milliseconds(0);
    SetCloseOnExec(sock.native_handle());
    auto ex = sock.get_executor();
    asio::co_spawn(ex, serveAccepted(ctx, std::move(sock), handler, opts), asio::detached);
  }
}

}  // namespace tavro::base::http
