#include "altls/fetch/autopieces.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>

#include "altls/core/diagnosis.h"
#include "altls/core/hostonly.h"
#include "base/context_asio.h"
#include "base/gofmt.h"
#include "base/http/fields.h"
#include "base/http/headparser.h"
#include "base/http/pipe.h"
#include "base/http/pool.h"
#include "base/http/wire.h"

namespace asio = boost::asio;
namespace http = tavro::base::http;

namespace tavro::altls {

namespace bhttp = boost::beast::http;
using base::Fail;
using base::Result;

// ---- PieceMarks ----

base::Clock::time_point PieceMarks::now() const { return Now ? Now() : base::Clock::now(); }

base::Duration PieceMarks::ttl() const { return TTL > base::Duration{0} ? TTL : DefaultMarkTTL; }

mark PieceMarks::liveOrEmpty(std::string_view name, base::Clock::time_point t) const {
  auto it = at.find(name);
  if (it == at.end() || !(t < it->second.until)) return mark{};
  return it->second;
}

void PieceMarks::Set(std::string_view name, PieceState state) {
  std::lock_guard lock(mu);
  at.insert_or_assign(std::string(name), mark{state, now() + ttl(), 0, 0});
}

PieceState PieceMarks::State(std::string_view name) {
  std::lock_guard lock(mu);
  return liveOrEmpty(name, now()).state;
}

int64_t PieceMarks::Level(std::string_view name, int64_t cap) {
  std::lock_guard lock(mu);
  mark m = liveOrEmpty(name, now());
  if (m.level <= 0) return 1;
  return std::min(m.level, std::max<int64_t>(cap, 1));
}

void PieceMarks::Climbed(std::string_view name, int64_t cap) {
  std::lock_guard lock(mu);
  auto t = now();
  mark m = liveOrEmpty(name, t);
  m.until = t + ttl();
  int64_t next = m.level <= 0 ? 2 : m.level * 2;
  if (m.ceil > 0 && next >= m.ceil) next = m.ceil - 1;
  next = std::min(next, std::max<int64_t>(cap, 1));
  m.level = std::max<int64_t>(next, 1);
  at.insert_or_assign(std::string(name), m);
}

void PieceMarks::Fell(std::string_view name, int64_t level) {
  std::lock_guard lock(mu);
  auto t = now();
  mark m = liveOrEmpty(name, t);
  m.until = t + ttl();
  m.level = 1;
  if (level > 1 && (m.ceil == 0 || m.ceil > level)) m.ceil = level;
  at.insert_or_assign(std::string(name), m);
}

void PieceMarks::Forget() {
  std::lock_guard lock(mu);
  at.clear();
}

std::vector<std::string> PieceMarks::Names(PieceState state) {
  std::lock_guard lock(mu);
  auto t = now();
  std::vector<std::string> out;
  for (const auto& [name, m] : at) {  // the map keeps byte order
    if (t < m.until && m.state == state) out.push_back(name);
  }
  return out;
}

// ---- watchedBody ----

struct watchedBody::state {
  std::shared_ptr<http::Body> clos;
  base::Duration gap;
  base::Duration poll;
  Callbacks cb;
  // Ends the watcher at once when the body is closed or finished; stopNow
  // may be called from any thread.
  base::Context stop;
  base::CancelFunc stopOwner;
  std::function<void()> stopNow;

  std::mutex mu;
  // When the read now waiting for the origin began; only that waiting
  // counts towards the gap, never time in which the reader asks for nothing
  // (a paused video, a download the user paused).
  base::Clock::time_point since{};
  bool reading = false;
  bool done = false;
  bool watching = false;
};

namespace {

asio::awaitable<void> watch(std::shared_ptr<watchedBody::state> st) {
  for (;;) {
    if (co_await base::Sleep(st->stop, st->poll)) co_return;
    bool stalled = false;
    {
      std::lock_guard lock(st->mu);
      if (st->done) co_return;
      if (st->reading && base::Clock::now() - st->since >= st->gap) {
        st->done = true;
        stalled = true;
      }
    }
    if (stalled) {
      if (st->cb.onStall) st->cb.onStall();
      // A read blocked right now fails, and the transfer ends incomplete.
      st->clos->Close();
      co_return;
    }
  }
}

}  // namespace

watchedBody::watchedBody(std::shared_ptr<http::Body> rc, std::shared_ptr<http::Body> clos, base::Duration gap,
                         Callbacks cb, base::Duration poll)
    : rc_(std::move(rc)), st_(std::make_shared<state>()) {
  st_->clos = std::move(clos);
  st_->gap = gap;
  st_->poll = poll;
  st_->cb = std::move(cb);
  auto [stop, stopOwner] = base::WithCancel(base::Context());
  st_->stop = stop;
  st_->stopNow = stopOwner.Shared();
  st_->stopOwner = std::move(stopOwner);
}

watchedBody::~watchedBody() { Close(); }

void watchedBody::start(const asio::any_io_executor& ex) {
  {
    std::lock_guard lock(st_->mu);
    if (st_->watching) return;
    st_->watching = true;
  }
  // On the reader's executor, so closing `clos` is serialised with its reads.
  asio::co_spawn(ex, watch(st_), asio::detached);
}

asio::awaitable<Result<size_t>> watchedBody::Read(asio::mutable_buffer buf) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  start(ex);
  {
    std::lock_guard lock(st_->mu);
    st_->reading = true;
    st_->since = base::Clock::now();
  }
  auto r = co_await rc_->Read(buf);
  bool wasDone;
  {
    std::lock_guard lock(st_->mu);
    st_->reading = false;
    wasDone = st_->done;
    if (!r) st_->done = true;
  }
  if (!r) st_->stopNow();
  if (!wasDone && !r) {
    if (r.error().Is(base::ErrEOF)) {
      if (st_->cb.onDone) st_->cb.onDone();
    } else if (st_->cb.onError) {
      st_->cb.onError();
    }
  }
  co_return r;
}

void watchedBody::Close() {
  {
    std::lock_guard lock(st_->mu);
    st_->done = true;
  }
  st_->stopNow();
  st_->clos->Close();
}

// ---- read-ahead ----

// Everything on it happens on the strand of the task that reads, so it needs
// no lock.
struct originRead {
  originRead(asio::any_io_executor ex, std::string buf, size_t got)
      : buf(std::move(buf)), got(got), wake(std::move(ex)) {}
  std::string buf;  // sized to the read; its first `got` bytes came
  size_t got = 0;
  bool done = false;   // the read has ended
  bool ended = false;  // ... with the end of the body, or failing with `err`
  base::Error err;
  asio::steady_timer wake;
  // Whose wait this read also wakes, as it brings bytes and when it ends.
  std::weak_ptr<originRead> partner;

  // Wakes the partner's wait.
  void poke() {
    if (auto p = partner.lock()) p->wake.expires_at(asio::steady_timer::time_point::min());
  }
  // For another read into the same buffer.
  void reuse() {
    got = 0;
    done = ended = false;
    err = {};
  }
  // Waits until the read ends or `until` passes; true when it ended.
  asio::awaitable<bool> waitUntil(base::Clock::time_point until) {
    if (!done) {
      wake.expires_at(until);
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return done;
  }
};

namespace {

// Returns the bytes read ahead first, then the rest of the origin's body.
class prefixedBody final : public http::Body {
 public:
  prefixedBody(std::string prefix, std::shared_ptr<http::Body> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  ~prefixedBody() override { Close(); }
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (pos_ < prefix_.size()) co_return takePrefix(buf);
    co_return co_await rest_->Read(buf);
  }
  std::optional<Result<size_t>> TryRead(asio::mutable_buffer buf) override {
    if (pos_ < prefix_.size()) return takePrefix(buf);
    return rest_->TryRead(buf);
  }
  void Close() override { rest_->Close(); }
  std::optional<http::Arrival> Arriving() override { return rest_->Arriving(); }

 private:
  size_t takePrefix(asio::mutable_buffer buf) {
    size_t n = std::min(buf.size(), prefix_.size() - pos_);
    std::memcpy(buf.data(), prefix_.data() + pos_, n);
    pos_ += n;
    if (pos_ == prefix_.size()) std::string().swap(prefix_), pos_ = 0;
    return n;
  }

  std::string prefix_;
  size_t pos_ = 0;
  std::shared_ptr<http::Body> rest_;
};

// Reads into the first `room` bytes of `rd`'s buffer until `need` bytes are
// in, the body ends, or a read fails.
asio::awaitable<void> readInto(std::shared_ptr<http::Body> body, std::shared_ptr<originRead> rd, size_t need,
                               size_t room) {
  while (rd->got < need) {
    auto r = co_await body->Read(asio::buffer(rd->buf.data() + rd->got, room - rd->got));
    if (!r) {
      rd->ended = true;
      if (!r.error().Is(base::ErrEOF)) rd->err = r.error();
      break;
    }
    rd->got += *r;
    rd->poke();
  }
  rd->done = true;
  rd->wake.expires_at(asio::steady_timer::time_point::min());
  rd->poke();
}

// Waits until `rd` ends or `until` passes, and gives up sooner once `src`,
// which it reads, shows that the network holds the bytes it waits for: true
// when the read ended.
asio::awaitable<bool> waitUnlessHeld(originRead& rd, http::Body& src, base::Clock::time_point since,
                                     base::Clock::time_point until) {
  for (auto look = since + heldFloor; look < until; look += heldLookEvery) {
    if (co_await rd.waitUntil(look)) co_return true;
    if (auto a = src.Arriving(); a && heldByNetwork(*a)) co_return false;
  }
  co_return co_await rd.waitUntil(until);
}

}  // namespace

aheadInHand takeAhead(http::Body& body, int64_t n) {
  aheadInHand out;
  if (n <= 0) return out;
  out.buf.resize(static_cast<size_t>(n));
  while (out.got < out.buf.size()) {
    auto r = body.TryRead(asio::buffer(out.buf.data() + out.got, out.buf.size() - out.got));
    if (!r) break;
    if (!*r) {
      out.ended = true;
      out.whole = r->error().Is(base::ErrEOF);
      if (!out.whole) out.err = r->error();
      break;
    }
    out.got += **r;
  }
  return out;
}

asio::awaitable<readAheadResult> readAhead(std::shared_ptr<http::Body> body, aheadInHand inHand, base::Duration gap,
                                           base::Duration hedge) {
  if (inHand.ended) {
    inHand.buf.resize(inHand.got);
    co_return readAheadResult{std::move(inHand.buf), false, true, std::move(inHand.err)};
  }
  if (inHand.got == inHand.buf.size()) co_return readAheadResult{std::move(inHand.buf), false, false};

  // The task and this wait share the caller's strand. The task may run to
  // its end inside co_spawn when the bytes are already buffered.
  auto ex = co_await asio::this_coro::executor;
  const auto start = base::Clock::now();
  const size_t n = inHand.buf.size();
  auto rd = std::make_shared<originRead>(ex, std::move(inHand.buf), inHand.got);
  asio::co_spawn(ex, readInto(body, rd, n, n), asio::detached);
  const bool hedging = hedge > base::Duration{0} && hedge < gap;
  readAheadResult out;
  bool ended = hedging ? co_await waitUnlessHeld(*rd, *body, start, start + hedge) : co_await rd->waitUntil(start + gap);
  if (!ended) {
    if (!hedging) {
      out.stalled = true;
      co_return out;
    }
    out.buf.assign(rd->buf, 0, rd->got);
    out.deadline = start + gap;
    out.pending = std::move(rd);
    co_return out;
  }
  rd->buf.resize(rd->got);
  out.buf = std::move(rd->buf);
  out.ended = rd->ended;
  out.err = std::move(rd->err);
  co_return out;
}

// ---- keptRequest ----

keptRequest::keptRequest(const http::Request& req, bool sentLater) : scheme_(req.scheme), host_(req.host) {
  if (!sentLater) http::AppendRequestHead(head_, req.header);
}

Result<http::Request> keptRequest::restore() const {
  http::HeadParser<true> p;
  p.header_limit(static_cast<std::uint32_t>(std::max<size_t>(head_.size(), 8192)));
  boost::system::error_code ec;
  p.put(asio::buffer(head_), ec);
  if (ec || !p.is_header_done()) {
    return Fail(base::Errorf("altls: the request kept for a pieced retry does not read back: %s",
                             ec ? ec.message() : std::string("incomplete")));
  }
  http::Request out;
  out.header = p.Release();
  out.scheme = scheme_;
  out.host = host_;
  return out;
}

// ---- autoTransport ----

bool cutBeforeAnswer(const base::Error& err) {
  return err.Is(http::ErrConnReset) || err.Is(base::ErrUnexpectedEOF) || err.Is(base::ErrEOF);
}

// The browser's values and deadline, and ended with the browser's request
// until let go: from then on, the exchange's own watch ends it. So a
// transfer whose rest goes on in pieces is still watched to its verdict
// when the browser has had the whole file before the stall gap.
struct exchangeScope {
  explicit exchangeScope(const base::Context& browser) {
    auto [c, stop] = base::WithCancelApart(browser);
    ctx = std::move(c);
    cancel = std::move(stop);
    follow = browser.AfterDone(cancel.Shared());
  }
  void letGo() { follow.Reset(); }

  base::Context ctx;
  base::CancelFunc cancel;  // ends the exchange when the scope goes
  base::Registration follow;
};

namespace {

void setMark(PieceMarks& marks, const OnMarkFunc& onMark, const std::string& name, PieceState state) {
  marks.Set(name, state);
  if (onMark) onMark(name, state);
}

// The level a pieced download starts at, and where the download tells the
// highest it reaches: a failure is recorded at the level it had climbed to.
struct piecedLevel {
  explicit piecedLevel(int64_t at) : start(at), reached(std::make_shared<std::atomic<int64_t>>(at)) {}
  // The request's context for the download.
  base::Context of(const base::Context& ctx) const { return WithLevelReached(WithParallel(ctx, start), reached); }
  int64_t highest() const { return reached->load(); }

  int64_t start;
  std::shared_ptr<std::atomic<int64_t>> reached;
};

// What a transfer whose rest went on in pieces before it was known to be
// cut learns from its original later: a stall until the gap, or a cut, marks
// the site (`onCut`); bytes that come before leave it as it was. The rest's
// own outcome (a complete or a failed pieced download) counts for the site
// only once the site is marked, and after the mark, as for any pieced
// download; for a site whose original came back it counts for nothing.
class hedgeVerdict {
 public:
  explicit hedgeVerdict(std::function<void()> onCut) : onCut_(std::move(onCut)) {}

  void originalCut() {
    std::function<void()> rest;
    {
      std::lock_guard lock(mu_);
      if (state_ != kOpen) return;
      state_ = kCut;
      rest = std::move(rest_);
    }
    onCut_();
    if (rest) rest();
  }
  void originalBack() {
    std::lock_guard lock(mu_);
    if (state_ != kOpen) return;
    state_ = kBack;
    rest_ = nullptr;
  }
  // Applies the rest's outcome now, later, or never (see above).
  void restEnded(std::function<void()> outcome) {
    {
      std::lock_guard lock(mu_);
      if (state_ == kBack) return;
      if (state_ == kOpen) {
        rest_ = std::move(outcome);
        return;
      }
    }
    outcome();
  }

 private:
  std::function<void()> onCut_;
  std::mutex mu_;
  enum { kOpen, kCut, kBack } state_ = kOpen;
  std::function<void()> rest_;
};

// The callbacks of a pieced body at `level`: a failure or a stall blocks
// the site, a complete download climbs; with a `verdict`, as it tells. A
// browser that went away says nothing about the site.
watchedBody::Callbacks piecedCallbacks(std::shared_ptr<PieceMarks> marks, OnMarkFunc onMark, std::string name,
                                       piecedLevel level, int64_t cap, base::Context browser,
                                       std::shared_ptr<hedgeVerdict> verdict = nullptr) {
  std::function<void()> fell = [marks, onMark, name, level] {
    marks->Fell(name, level.highest());
    setMark(*marks, onMark, name, StateBlocked);
  };
  std::function<void()> climbed = [marks, name, cap] { marks->Climbed(name, cap); };
  if (verdict) {
    fell = [verdict, fell] { verdict->restEnded(fell); };
    climbed = [verdict, climbed] { verdict->restEnded(climbed); };
  }
  watchedBody::Callbacks cb;
  cb.onStall = [fell, browser] {
    if (!browser.Done()) fell();
  };
  cb.onError = cb.onStall;
  cb.onDone = std::move(climbed);
  return cb;
}

// A body that fails at once with `err`.
http::BodyPtr failedBody(base::Error err) {
  auto pipe = http::MakePipe();
  pipe.writer->Close(std::move(err));
  return std::move(pipe.reader);
}

// What a transfer needs to go on in pieces from the byte where it stopped:
// the whole file (200) in its identity form, from an origin that serves byte
// ranges and names the file's version. The length may be unknown (chunked).
struct resumePoint {
  int64_t total = -1;
  std::string validator;
};
std::optional<resumePoint> resumable(const http::Response& resp) {
  const auto& h = resp.header;
  if (h.result_int() != 200) return std::nullopt;
  if (!http::HasFieldToken(h, bhttp::field::accept_ranges, "bytes")) return std::nullopt;
  auto coding = h[bhttp::field::content_encoding];
  if (!coding.empty() && !boost::beast::iequals(coding, std::string_view("identity"))) return std::nullopt;
  std::string validator = rangeValidator(h);
  if (validator.empty()) return std::nullopt;
  int64_t total = resp.content_length ? static_cast<int64_t>(*resp.content_length) : -1;
  return resumePoint{total, std::move(validator)};
}

// Watches an original transfer whose rest goes on in pieces, from the read
// of it that waits: that read ending with bytes (or at the end of the body)
// before `deadline`, where its gap ends, is a transfer that came back; one
// that fails is a cut, and one still waiting then a stall. The transfer is
// closed after. A scope ended from outside (the bridge stopping) tells
// nothing.
asio::awaitable<void> watchLetGo(std::shared_ptr<originRead> rd, std::shared_ptr<http::Body> body,
                                 base::Clock::time_point deadline, std::shared_ptr<hedgeVerdict> verdict,
                                 std::shared_ptr<exchangeScope> scope) {
  bool ended = co_await rd->waitUntil(deadline);
  body->Close();
  if (scope->ctx.Done()) co_return;
  if (ended && !rd->err) {
    verdict->originalBack();
  } else {
    verdict->originalCut();
  }
}

// How many bytes of a rest in pieces must have come before a transfer
// switches to it: the first read of them.
constexpr size_t kFirstRead = 16 * 1024;

// What came first of a rest asked in pieces beside a waiting original.
struct firstCome {
  std::optional<std::string> pieces;  // their first bytes
  bool originalBack = false;          // the original delivered again before them
};

// Starts reading `rest` in the background: its first bytes, when they come
// before `deadline` and before `original`'s read brings more or ends;
// nothing when they fail or are late (the caller closes `rest`).
asio::awaitable<firstCome> firstBytes(std::shared_ptr<http::Body> rest, base::Clock::time_point deadline,
                                      std::shared_ptr<originRead> original) {
  auto ex = co_await asio::this_coro::executor;
  auto first = std::make_shared<originRead>(ex, std::string(kFirstRead, '\0'), 0);
  original->partner = first;
  const size_t had = original->got;
  asio::co_spawn(ex, readInto(rest, first, 1, kFirstRead), asio::detached);
  // (A cut of the original leaves the pieces to be waited for.)
  auto back = [&] { return original->got > had || (original->done && !original->err); };
  firstCome out;
  while (!first->done && !back() && base::Clock::now() < deadline) {
    first->wake.expires_at(deadline);
    co_await first->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  original->partner.reset();
  if (back()) {
    out.originalBack = true;
  } else if (first->done && first->got > 0) {
    first->buf.resize(first->got);
    out.pieces = std::move(first->buf);
  }
  co_return out;
}

// The body of a plain transfer that can go on in pieces from the byte where
// it stopped; the reader sees one unbroken body. A read that fails before
// the end (a cut) marks the site, and the rest comes in pieces. A read that
// waits `hedge` for the origin, or finds its record held by the network
// sooner, does not wait for the stall gap: the rest is asked for in pieces
// at once, and once its first bytes are in, the reader goes on with them and
// the original goes to a watch of its own (watchLetGo) that tells at the gap
// whether it was a stall. An original that delivers again first carries on,
// and the pieces are dropped. When the pieces do not come, the original is
// waited for to the gap as without a hedge (a stall then marks the site and
// ends the transfer), and this transfer tries no more pieces. So that the
// original can still be waited for while the
// reader is answered from the pieces, reads that must wait go into a buffer
// of their own.
class continuingBody final : public http::Body {
 public:
  using Resume = std::function<http::BodyPtr(const asio::any_io_executor& ex, int64_t from,
                                             std::shared_ptr<hedgeVerdict> verdict)>;
  struct Original {
    std::shared_ptr<http::Body> body;
    std::shared_ptr<exchangeScope> scope;  // the exchange's, let go with it
    base::Duration gap;
    base::Duration hedge;
    std::function<void()> onCut;  // marks the site, unless the browser has gone
    // Marks the site: what the original tells once the rest went on in
    // pieces is the network's doing, whatever the browser did since.
    std::function<void()> onStalledAfterAll;
  };
  continuingBody(Original original, int64_t total, base::Context browser, Resume resume)
      : o_(std::move(original)), total_(total), browser_(std::move(browser)), resume_(std::move(resume)) {}
  ~continuingBody() override { Close(); }

  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (rest_) co_return co_await rest_->Read(buf);
    if (closed_ || stalled_) co_return Fail(base::Error(base::ErrClosed));
    if (buf.size() == 0) co_return size_t{0};
    auto ex = co_await asio::this_coro::executor;
    std::optional<Result<size_t>> r = o_.body->TryRead(buf);
    if (!r) r = co_await fromOrigin(ex, buf);
    // Answered by the pieces, or the end of a stalled transfer.
    if (rest_ || stalled_) co_return std::move(*r);
    if (*r) {
      at_ += static_cast<int64_t>(**r);
      co_return std::move(*r);
    }
    const base::Error& err = r->error();
    if (err.Is(base::ErrEOF) || closed_ || browser_.Done() || (total_ >= 0 && at_ >= total_)) co_return std::move(*r);
    // A cut.
    if (o_.onCut) o_.onCut();
    o_.body->Close();
    rest_ = resume_(ex, at_, nullptr);
    co_return co_await rest_->Read(buf);
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (o_.body) o_.body->Close();
    if (rest_) rest_->Close();
  }

 private:
  // Reads that wait go into a buffer of at most this size.
  static constexpr size_t kOwnRead = 64 * 1024;

  // A read of the origin that waits, into the buffer of our own: what it
  // brought, or the pieces' first read once they stood in for it (rest_ is
  // set then), or the failure of a stalled transfer (stalled_).
  asio::awaitable<Result<size_t>> fromOrigin(const asio::any_io_executor& ex, asio::mutable_buffer buf) {
    const auto since = base::Clock::now();
    if (!own_) own_ = std::make_shared<originRead>(ex, std::string(std::min(buf.size(), kOwnRead), '\0'), 0);
    own_->reuse();
    asio::co_spawn(ex, readInto(o_.body, own_, 1, std::min(buf.size(), own_->buf.size())), asio::detached);
    if (!hedged_ && !co_await waitUnlessHeld(*own_, *o_.body, since, since + o_.hedge) && !browser_.Done() &&
        !closed_) {
      hedged_ = true;
      if (auto switched = co_await intoPieces(ex, since, buf)) co_return std::move(*switched);
    }
    if (!co_await own_->waitUntil(since + o_.gap) && !browser_.Done() && !closed_) {
      // A stall: the site is marked and the transfer ends incomplete.
      stalled_ = true;
      if (o_.onCut) o_.onCut();
      o_.body->Close();
      co_await own_->waitUntil(base::Clock::time_point::max());
      co_return Fail(base::Errorf("the transfer stalled for %v", o_.gap));
    }
    // (A browser gone ends the read too: the scope follows it.)
    co_await own_->waitUntil(base::Clock::time_point::max());
    if (own_->got == 0) co_return Fail(own_->err ? own_->err : base::Error(base::ErrEOF));
    std::memcpy(buf.data(), own_->buf.data(), own_->got);
    co_return own_->got;
  }

  // The rest in pieces from here: once its first bytes are in, the original
  // goes to its watch and the reader goes on with them. Nothing when they
  // do not come before the gap, or when the original delivers again first
  // (it carries on then, and may be hedged again).
  asio::awaitable<std::optional<Result<size_t>>> intoPieces(const asio::any_io_executor& ex,
                                                            base::Clock::time_point since, asio::mutable_buffer buf) {
    auto verdict = std::make_shared<hedgeVerdict>(o_.onStalledAfterAll);
    std::shared_ptr<http::Body> rest = resume_(ex, at_, verdict);
    auto first = co_await firstBytes(rest, since + o_.gap, own_);
    if (!first.pieces) {
      // (What the pieces' failure told goes with the verdict: nothing.)
      rest->Close();
      if (first.originalBack) hedged_ = false;
      co_return std::nullopt;
    }
    o_.scope->letGo();
    asio::co_spawn(ex, watchLetGo(std::move(own_), std::move(o_.body), since + o_.gap, std::move(verdict), o_.scope),
                   asio::detached);
    rest_ = std::make_unique<prefixedBody>(std::move(*first.pieces), std::move(rest));
    co_return co_await rest_->Read(buf);
  }

  Original o_;
  int64_t total_;
  base::Context browser_;
  Resume resume_;
  std::shared_ptr<originRead> own_;
  http::BodyPtr rest_;
  int64_t at_ = 0;  // bytes of the file passed on so far
  bool hedged_ = false;  // pieces were tried (and did not come)
  bool stalled_ = false;
  bool closed_ = false;
};

}  // namespace

// How the read-ahead of a plain exchange went.
struct lookedAhead {
  // kHedged: the read-ahead waited `hedge` and goes on in ahead.pending.
  enum How { kGoesOn, kCut, kHedged } how = kGoesOn;
  readAheadResult ahead;
  std::shared_ptr<http::Body> body;  // the origin's body
  base::Error why;                   // for kCut: the stall or the read's error
};

namespace {

// Tells a read-ahead that stalled or failed (a cut) from one that goes on.
void settle(lookedAhead& looked, base::Duration gap) {
  looked.how = lookedAhead::kGoesOn;
  if (looked.ahead.stalled) {
    looked.how = lookedAhead::kCut;
    looked.why = base::Errorf("the transfer stalled for %v", gap);
  } else if (looked.ahead.err) {
    looked.how = lookedAhead::kCut;
    looked.why = base::Errorf("the transfer was cut: %w", looked.ahead.err);
  }
}

// Reads ahead on `resp`'s body past what came with its head (`inHand`, not
// the whole body). One that stalls or fails within the read-ahead is a cut;
// one that waits `hedge` (when positive, and the transfer can go on in
// pieces) is hedged.
asio::awaitable<lookedAhead> lookFurther(http::Response& resp, aheadInHand inHand, base::Duration gap,
                                         base::Duration hedge) {
  lookedAhead out;
  asio::awaitable<readAheadResult> reading;
  {
    // (In a block: what lives across a co_await takes room in the frame.)
    // Asked only now: most bodies come whole with their heads.
    if (hedge > base::Duration{0} && !resumable(resp)) hedge = {};
    out.body = std::move(resp.body);
    reading = readAhead(out.body, std::move(inHand), gap, hedge);
  }
  out.ahead = co_await std::move(reading);
  if (out.ahead.pending) {
    out.how = lookedAhead::kHedged;
  } else {
    settle(out, gap);
  }
  co_return out;
}

// Reads ahead on `resp`'s body. Not a coroutine: a body that came whole
// with its head goes on at once as the bytes in hand (nothing is left to
// stall, and the origin's connection is already back in its pool), and no
// task is returned; any other is read further by the task returned.
asio::awaitable<lookedAhead> lookAhead(http::Response& resp, int64_t probe, base::Duration gap,
                                       base::Duration hedge = {}) {
  // A body known to be shorter than the probe is read to its end (one byte
  // more shows the end), without a probe-sized buffer.
  if (resp.content_length && static_cast<int64_t>(*resp.content_length) < probe) {
    probe = static_cast<int64_t>(*resp.content_length) + 1;
  }
  aheadInHand inHand = takeAhead(*resp.body, probe);
  if (inHand.whole) {
    inHand.buf.resize(inHand.got);
    resp.body = http::StringBody(std::move(inHand.buf));
    return {};
  }
  return lookFurther(resp, std::move(inHand), gap, hedge);
}

}  // namespace

std::shared_ptr<headWatches> newHeadWatches(base::Duration poll);

autoTransport::autoTransport(std::shared_ptr<http::RoundTripper> plain, std::shared_ptr<piecedTransport> pieced,
                             std::shared_ptr<PieceMarks> marks, int64_t probe, int64_t cap, base::Duration gap,
                             OnMarkFunc onMark, OnGiveUpFunc onGiveUp)
    : plain_(std::move(plain)),
      pieced_(std::move(pieced)),
      marks_(std::move(marks)),
      probe_(probe),
      cap_(cap),
      gap_(gap),
      onMark_(std::move(onMark)),
      onGiveUp_(std::move(onGiveUp)),
      heads_(newHeadWatches(poll_)),
      plainTellsHeads_(dynamic_cast<http::PoolTransport*>(plain_.get()) != nullptr) {}

void autoTransport::setStallPoll(base::Duration poll) {
  poll_ = poll;
  heads_ = newHeadWatches(poll);
}

base::Duration autoTransport::stallGap() const { return gap_ > base::Duration{0} ? gap_ : altls::stallGap; }

base::Duration autoTransport::hedgeDelay() const {
  return std::min(hedge_ > base::Duration{0} ? hedge_ : hedgeAfter, stallGap() / 2);
}

void autoTransport::setHedgeAfter(base::Duration hedge) { hedge_ = hedge; }

bool heldByNetwork(const http::Arrival& a) {
  if (!a.partial) return false;
  return a.quiet >= std::max<base::Duration>(heldFloor, 2 * a.rto);
}

void autoTransport::mark(const std::string& name, PieceState state) { setMark(*marks_, onMark_, name, state); }

void autoTransport::CloseIdleConnections() {
  plain_->CloseIdleConnections();
  pieced_->CloseIdleConnections();
}

// Not a coroutine itself: it picks the exchange and hands back its task, so
// the plain and pieced paths each keep a frame no larger than they need
// (frames over 1 KiB miss Asio's recycling cache and cost a heap round trip
// per request).
asio::awaitable<Result<http::Response>> autoTransport::RoundTrip(const base::Context& ctx, http::Request req) {
  if (req.header.method_string() != "GET") return plain_->RoundTrip(ctx, std::move(req));
  auto hostField = req.header[bhttp::field::host];
  std::string name = hostOnly(hostField.empty() ? std::string_view(req.host) : std::string_view(hostField));

  switch (marks_->State(name)) {
    case StateBlocked:
      return blockedFirst(ctx, std::move(req), std::move(name));
    case StatePieced:
      return piecedWatched(ctx, std::move(req), std::move(name));
    case StatePlain:
      break;
  }
  // Kept for a pieced retry should the transfer be cut or stall.
  keptRequest again(req, plainTellsHeads_);
  return plainFirst(ctx, std::move(req), std::move(again), std::move(name));
}

namespace {

// A body that keeps the context its exchange ran under until it is gone.
class ctxBody final : public http::Body {
 public:
  ctxBody(http::BodyPtr body, base::CancelFunc cancel) : cancel_(std::move(cancel)), body_(std::move(body)) {}
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override { return body_->Read(buf); }
  void Close() override { body_->Close(); }
  std::optional<Result<size_t>> TryRead(asio::mutable_buffer buf) override { return body_->TryRead(buf); }
  std::optional<http::Arrival> Arriving() override { return body_->Arriving(); }

 private:
  base::CancelFunc cancel_;  // destroyed after the body
  http::BodyPtr body_;
};

// A body that keeps its exchange's scope until it is gone.
class scopedBody final : public http::Body {
 public:
  scopedBody(http::BodyPtr body, std::shared_ptr<exchangeScope> scope)
      : scope_(std::move(scope)), body_(std::move(body)) {}
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override { return body_->Read(buf); }
  void Close() override { body_->Close(); }
  std::optional<Result<size_t>> TryRead(asio::mutable_buffer buf) override { return body_->TryRead(buf); }
  std::optional<http::Arrival> Arriving() override { return body_->Arriving(); }

 private:
  std::shared_ptr<exchangeScope> scope_;  // destroyed after the body
  http::BodyPtr body_;
};

}  // namespace

namespace {

// Runs `start`'s exchange under a context of its own that is cancelled when
// no answer has come within `gap`; `late` tells that it was. The answer's
// body (found with `body`) keeps that context until it is gone.
template <typename T, typename Start, typename BodyOf>
asio::awaitable<Result<T>> withinGap(const base::Context& ctx, base::Duration gap, Start start, BodyOf body,
                                     bool& late) {
  auto [ectx, cancel] = base::WithCancel(ctx);
  auto [waiting, stopWaiting] = base::WithCancel(ctx);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](base::Context waiting, base::Duration gap, std::function<void()> giveUp,
         std::shared_ptr<std::atomic<bool>> fired) -> asio::awaitable<void> {
        if (co_await base::Sleep(waiting, gap)) co_return;
        fired->store(true);
        giveUp();
      }(waiting, gap, cancel.Shared(), fired),
      asio::detached);
  auto exchange = start(ectx);
  Result<T> got = co_await std::move(exchange);
  stopWaiting();
  if (fired->load() && !ctx.Done()) {
    if (got) body(*got)->Close();
    late = true;
    co_return Fail(base::Errorf("no answer came within %v", gap));
  }
  if (got) body(*got) = std::make_unique<ctxBody>(std::move(body(*got)), std::move(cancel));
  co_return got;
}

}  // namespace

asio::awaitable<Result<http::Response>> autoTransport::exchangeWithinGap(const base::Context& ctx, http::Request req,
                                                                         bool& late) {
  auto plain = plain_;
  auto start = [plain, r = std::make_shared<http::Request>(std::move(req))](const base::Context& c) {
    return plain->RoundTrip(c, std::move(*r));
  };
  auto body = [](http::Response& resp) -> http::BodyPtr& { return resp.body; };
  co_return co_await withinGap<http::Response>(ctx, stallGap(), std::move(start), body, late);
}

asio::awaitable<Result<piecedTransport::Answer>> autoTransport::piecedWithinGap(const base::Context& ctx,
                                                                                http::Request req, bool& late) {
  auto pieced = pieced_;
  auto start = [pieced, r = std::make_shared<http::Request>(std::move(req))](const base::Context& c) {
    return pieced->Fetch(c, std::move(*r));
  };
  auto body = [](piecedTransport::Answer& a) -> http::BodyPtr& { return a.resp.body; };
  co_return co_await withinGap<piecedTransport::Answer>(ctx, stallGap(), std::move(start), body, late);
}

// The plain exchanges of one transport whose heads are awaited, looked at by
// one task that runs while there are any and wakes at most every
// heldLookEvery (or poll, when shorter): each exchange is told, on its own
// thread, to look at how its answer arrives from heldFloor on, then every
// heldLookEvery, and once more when its head has not come by its time. An
// idle transport has no entries and no timer, and an exchange costs no timer
// of its own.
struct headWatches {
  // What an exchange is told: true once its head is late, false to look.
  using Tell = std::function<void(bool late)>;
  struct entry {
    asio::any_io_executor ex;
    base::Clock::time_point due;
    base::Clock::time_point look;
    // Only on the exchange's thread; emptied there when it settles.
    Tell tell;
    bool settled = false;  // under the lock
  };

  explicit headWatches(base::Duration poll) : every(std::min(poll, heldLookEvery)) {}

  // Watches from now; `tell` is posted to `ex` until settled.
  static std::shared_ptr<entry> add(const std::shared_ptr<headWatches>& self, asio::any_io_executor ex,
                                    base::Clock::time_point due, Tell tell) {
    auto e = std::make_shared<entry>(entry{ex, due, base::Clock::now() + heldFloor, std::move(tell)});
    bool start = false;
    {
      std::lock_guard lock(self->mu);
      self->open.push_back(e);
      start = !std::exchange(self->ticking, true);
    }
    if (start) asio::co_spawn(ex, tick(self), asio::detached);
    return e;
  }
  // The head came, or the exchange ended. On the exchange's thread, so what
  // `tell` holds goes there.
  void settle(entry& e) {
    {
      std::lock_guard lock(mu);
      e.settled = true;
    }
    e.tell = nullptr;
  }

  static asio::awaitable<void> tick(std::shared_ptr<headWatches> self) {
    // A task ended with its io_context lets the next watch start another.
    struct restart {
      headWatches& w;
      bool done = false;
      ~restart() {
        if (done) return;
        std::lock_guard lock(w.mu);
        w.ticking = false;
      }
    } guard{*self};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      std::vector<std::pair<std::shared_ptr<entry>, bool>> told;
      base::Clock::time_point next = base::Clock::time_point::max();
      base::Clock::time_point now = base::Clock::now();
      {
        std::lock_guard lock(self->mu);
        std::erase_if(self->open, [&](const std::shared_ptr<entry>& e) {
          if (e->settled) return true;
          if (e->due <= now) {
            told.emplace_back(e, true);
            return true;
          }
          if (e->look <= now) {
            told.emplace_back(e, false);
            e->look = now + heldLookEvery;
          }
          next = std::min({next, e->look, e->due});
          return false;
        });
        if (self->open.empty()) {
          self->ticking = false;
          guard.done = true;
        }
      }
      for (auto& [e, late] : told) {
        asio::post(e->ex, [e, late] {
          if (e->tell) e->tell(late);
        });
      }
      if (guard.done) co_return;
      timer.expires_at(std::max(next, now + self->every));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  const base::Duration every;
  std::mutex mu;
  std::vector<std::shared_ptr<entry>> open;
  bool ticking = false;
};

std::shared_ptr<headWatches> newHeadWatches(base::Duration poll) { return std::make_shared<headWatches>(poll); }

// One plain exchange whose head is awaited, on its own thread: where the
// pool shows its connection, and the pieced answer asked beside it, kept
// when it came first.
struct lateHead {
  http::ExchangeWatch watch;
  bool headCame = false;
  bool asking = false;      // pieces are asked for right now
  bool askedHeld = false;   // ... were asked for once a record was held
  bool askedLate = false;   // ... were asked for once the head was late
  // When the pieces were asked because a record was held: when its last
  // byte came, and how many had come then.
  bool held = false;
  base::Clock::time_point heldSince{};
  uint64_t heldAt = 0;
  std::optional<piecedLevel> level;
  std::optional<piecedTransport::Answer> pieces;
  bool piecesHeld = false;      // `pieces` answered a held record
  base::CancelFunc stopPieces;  // ends the pieces that lost
};

namespace {

// Whether the network still holds the record it held when the pieces were
// asked: not a byte came since.
bool stillHeld(const lateHead& lh) {
  if (!lh.watch.conn) return false;
  auto a = lh.watch.conn->Arriving();
  return a && a->received == lh.heldAt && heldByNetwork(*a);
}

asio::awaitable<void> piecesBeside(std::shared_ptr<piecedTransport> pieced, base::Context ctx, http::Request req,
                                   std::weak_ptr<lateHead> weak, std::function<void()> stopPlain) {
  auto got = co_await pieced->Fetch(ctx, std::move(req));
  auto lh = weak.lock();
  if (lh) lh->asking = false;
  if (!got) co_return;  // the original is waited for, as without pieces
  if (!lh || lh->headCame || (lh->held && !stillHeld(*lh))) {
    // (The original delivered again first: it carries on.)
    got->resp.body->Close();
    co_return;
  }
  lh->pieces = std::move(*got);
  lh->piecesHeld = lh->held;
  // A held original is watched on to the gap, on its own connection.
  lh->watch.keepOnCancel = lh->held;
  stopPlain();  // the original's wait ends, and it finds the pieces' answer
}

// Watches the connection of an original whose head the pieces answered
// first while the network held a record of it: a byte that comes before
// `deadline` is an original that came back; the end of the connection, a
// failure, or silence until then is a cut. The connection is closed after.
asio::awaitable<void> watchHeld(http::ConnPtr conn, base::Clock::time_point deadline,
                                std::shared_ptr<hedgeVerdict> verdict) {
  struct waiting {
    explicit waiting(const asio::any_io_executor& ex) : wake(ex) {}
    bool done = false;
    boost::system::error_code ec;
    asio::steady_timer wake;
  };
  auto w = std::make_shared<waiting>(co_await asio::this_coro::executor);
  w->wake.expires_at(deadline);
  conn->WaitInput([w](boost::system::error_code ec) {
    w->done = true;
    w->ec = ec;
    w->wake.cancel();
  });
  co_await w->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  bool back = false;
  if (w->done && !w->ec) {
    // Bytes came, or the end: a read tells which.
    char some[512];
    auto r = conn->TryReadSome(asio::buffer(some));
    back = !r || *r;
  }
  if (!w->done) {
    // The connection must stay until its wait has ended.
    conn->Cancel();
    while (!w->done) {
      w->wake.expires_at(asio::steady_timer::time_point::max());
      co_await w->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  conn->Close();
  if (back) {
    verdict->originalBack();
  } else {
    verdict->originalCut();
  }
}

}  // namespace

asio::awaitable<Result<http::Response>> autoTransport::plainFirst(const base::Context& ctx, http::Request req,
                                                                  keptRequest again, std::string name) {
  auto scope = std::make_shared<exchangeScope>(ctx);
  // A head whose record the network holds, or that is late, is waited for
  // on, and asked in pieces beside it.
  auto ex = co_await asio::this_coro::executor;
  auto lh = std::make_shared<lateHead>();
  req.watch = &lh->watch;
  // While `lh` lives and no head came, this frame waits for the exchange
  // below, so the request and the name it keeps can be read from here. The
  // watch's callback is made in a plain call, so it takes no room in this
  // frame.
  auto watch = [&] {
    auto tell = [pieced = pieced_, marks = marks_, cap = cap_, kept = &again, site = &name, ctx,
                 weak = std::weak_ptr<lateHead>(lh), stopPlain = scope->cancel.Shared(), ex](bool late) {
      auto lh = weak.lock();
      if (!lh || lh->headCame || lh->asking || ctx.Done()) return;
      if (late) {
        if (std::exchange(lh->askedLate, true)) return;
        lh->held = false;
      } else {
        if (lh->askedHeld || !lh->watch.conn) return;
        auto a = lh->watch.conn->Arriving();
        if (!a || !heldByNetwork(*a)) return;
        lh->askedHeld = lh->held = true;
        lh->heldSince = base::Clock::now() - a->quiet;
        lh->heldAt = a->received;
      }
      auto req = kept->restore();
      if (!req) return;
      lh->asking = true;
      lh->level.emplace(marks->Level(*site, cap));
      auto [pctx, stop] = base::WithCancel(ctx);
      lh->stopPieces = std::move(stop);
      asio::co_spawn(ex, piecesBeside(pieced, lh->level->of(pctx), std::move(*req), weak, stopPlain), asio::detached);
    };
    return headWatches::add(heads_, ex, base::Clock::now() + stallGap(), std::move(tell));
  }();
  if (plainTellsHeads_) req.sentHead = again.headSlot();
  auto exchange = plain_->RoundTrip(scope->ctx, std::move(req));
  auto resp = co_await std::move(exchange);
  lh->headCame = true;
  heads_->settle(*watch);
  auto answered = plainAnswered(ctx, resp, *lh, again, name, scope);
  // (No task: settled already.)
  if (!answered.valid()) co_return std::move(resp);
  co_return co_await std::move(answered);
}

// Not a coroutine: an answer whose body came whole with its head, and no
// pieces asked beside it (the usual small answer), is settled at once and
// no task is returned.
asio::awaitable<Result<http::Response>> autoTransport::plainAnswered(const base::Context& ctx,
                                                                     Result<http::Response>& exchanged, lateHead& lh,
                                                                     keptRequest& again, std::string& name,
                                                                     std::shared_ptr<exchangeScope>& scope) {
  if (lh.pieces || !exchanged) return plainAnsweredLater(ctx, exchanged, lh, {}, again, name, scope);
  lh.stopPieces();
  auto further = lookAhead(*exchanged, probe_, stallGap(), hedgeDelay());
  if (!further.valid()) return {};
  return plainAnsweredLater(ctx, exchanged, lh, std::move(further), again, name, scope);
}

// What follows a plain exchange's end or head, a coroutine of its own so
// that what it holds takes no room in the frame that waits for the head.
// `further` reads on the answer's body (none when there are pieces, or no
// answer).
asio::awaitable<Result<http::Response>> autoTransport::plainAnsweredLater(
    const base::Context& ctx, Result<http::Response>& exchanged, lateHead& lh, asio::awaitable<lookedAhead> further,
    keptRequest& again, std::string& name, std::shared_ptr<exchangeScope>& scope) {
  if (lh.pieces) co_return piecesFirst(ctx, lh, exchanged, name);
  lh.stopPieces();
  if (!exchanged) {
    if (ctx.Done() || !cutBeforeAnswer(exchanged.error())) co_return Fail(exchanged.error());
    auto retrying = piecedRetry(ctx, std::move(again), std::move(name),
                                base::Errorf("the connection was cut before the answer: %w", exchanged.error()));
    co_return co_await std::move(retrying);
  }
  http::Response& resp = *exchanged;
  auto looked = co_await std::move(further);
  if (looked.how == lookedAhead::kHedged) {
    auto hedged = piecesAhead(ctx, resp, looked.ahead, looked.body, name, again, scope);
    if (http::BodyPtr body = co_await std::move(hedged)) {
      resp.body = std::move(body);
      co_return std::move(resp);
    }
    settle(looked, stallGap());
  }
  switch (looked.how) {
    case lookedAhead::kCut: {
      looked.body->Close();
      if (ctx.Done()) co_return Fail(ctx.Err());
      auto retrying = piecedRetry(ctx, std::move(again), std::move(name), std::move(looked.why));
      co_return co_await std::move(retrying);
    }
    case lookedAhead::kGoesOn:
    case lookedAhead::kHedged:
      break;
  }
  resp.body =
      watchPlain(ctx, resp, std::move(looked.ahead), std::move(looked.body), name, std::move(again), std::move(scope));
  co_return std::move(resp);
}

http::Response autoTransport::piecesFirst(const base::Context& ctx, lateHead& lh, Result<http::Response>& resp,
                                          const std::string& name) {
  if (resp) resp->body->Close();
  std::shared_ptr<hedgeVerdict> verdict;
  if (!lh.piecesHeld) {
    // The head was late by the whole gap: this network froze the answer.
    mark(name, StatePieced);
  } else {
    // The original, held by the network, decides at the gap.
    verdict = std::make_shared<hedgeVerdict>(
        [marks = marks_, onMark = onMark_, name] { setMark(*marks, onMark, name, StatePieced); });
    if (lh.watch.kept) {
      asio::any_io_executor home = lh.watch.kept->Socket().get_executor();
      asio::co_spawn(home, watchHeld(std::move(lh.watch.kept), lh.heldSince + stallGap(), verdict), asio::detached);
    } else if (!resp && cutBeforeAnswer(resp.error())) {
      verdict->originalCut();
    } else {
      verdict->originalBack();
    }
  }
  http::Response& answer = lh.pieces->resp;
  std::shared_ptr<http::Body> body = std::make_unique<ctxBody>(std::move(answer.body), std::move(lh.stopPieces));
  answer.body = std::make_unique<watchedBody>(
      body, body, stallGap(), piecedCallbacks(marks_, onMark_, name, *lh.level, cap_, ctx, std::move(verdict)), poll_);
  return std::move(answer);
}

// A coroutine of its own, so the request it restores takes no room in the
// plain path's frame.
asio::awaitable<Result<http::Response>> autoTransport::piecedRetry(const base::Context& ctx, keptRequest again,
                                                                   std::string name, base::Error why) {
  mark(name, StatePieced);
  auto req = again.restore();
  if (!req) co_return Fail(req.error());
  piecedLevel level(marks_->Level(name, cap_));
  bool late = false;
  auto answer = co_await piecedWithinGap(level.of(ctx), std::move(*req), late);
  if (!answer) {
    if (ctx.Done()) co_return Fail(answer.error());
    marks_->Fell(name, level.highest());
    mark(name, StateBlocked);
    co_return Fail(base::Errorf("%w: %v; in pieces: %w", ErrNetworkCuts, why, answer.error()));
  }
  if (!answer->joined && answer->resp.header.result_int() == 200) {
    // The origin answered the range with the whole file again: it serves no
    // pieces, and this network has just cut that very transfer.
    answer->resp.body->Close();
    if (ctx.Done()) co_return Fail(ctx.Err());
    marks_->Fell(name, level.highest());
    mark(name, StateBlocked);
    co_return Fail(base::Errorf("%w: %v, and the site does not serve files in pieces", ErrNetworkCuts, why));
  }
  std::shared_ptr<http::Body> body = std::move(answer->resp.body);
  answer->resp.body = std::make_unique<watchedBody>(body, body, stallGap(),
                                                    piecedCallbacks(marks_, onMark_, name, level, cap_, ctx), poll_);
  co_return std::move(answer->resp);
}

// The body of a plain exchange that did not stall while read ahead, under
// `scope`.
std::unique_ptr<http::Body> autoTransport::watchPlain(const base::Context& ctx, const http::Response& resp,
                                                      readAheadResult ahead,
                                                      std::shared_ptr<http::Body> body, const std::string& name,
                                                      keptRequest again, std::shared_ptr<exchangeScope> scope) const {
  if (ahead.ended) {
    // Nothing of the body is left to stall: no watcher (and no timer) for it.
    return std::make_unique<scopedBody>(std::make_unique<prefixedBody>(std::move(ahead.buf), std::move(body)),
                                        std::move(scope));
  }
  auto marks = marks_;
  auto onMark = onMark_;
  base::Context browser = ctx;
  auto point = resumable(resp);
  if (!point) {
    // A cut or a stall shows that this network cuts the site's transfers.
    auto cut = [marks, onMark, name, browser] {
      if (!browser.Done()) setMark(*marks, onMark, name, StatePieced);
    };
    watchedBody::Callbacks cb;
    cb.onStall = cut;
    cb.onError = cut;
    auto watched = std::make_unique<watchedBody>(std::make_shared<prefixedBody>(std::move(ahead.buf), body), body,
                                                 stallGap(), std::move(cb), poll_);
    return std::make_unique<scopedBody>(std::move(watched), std::move(scope));
  }

  // The same file, from where it stopped, in pieces.
  auto kept = std::make_shared<const keptRequest>(std::move(again));
  continuingBody::Resume resume = [pieced = pieced_, marks, onMark, name, cap = cap_, gap = stallGap(), poll = poll_,
                                   kept, browser, total = point->total, validator = point->validator](
                                      const asio::any_io_executor& ex, int64_t from,
                                      std::shared_ptr<hedgeVerdict> verdict) -> http::BodyPtr {
    auto req = kept->restore();
    if (!req) return failedBody(req.error());
    piecedLevel level(marks->Level(name, cap));
    std::shared_ptr<http::Body> rest = pieced->Continue(ex, level.of(browser), *req, from, total, validator);
    return std::make_unique<watchedBody>(
        rest, rest, gap, piecedCallbacks(marks, onMark, name, level, cap, browser, std::move(verdict)), poll);
  };
  std::function<void()> markSite = [marks, onMark, name] { setMark(*marks, onMark, name, StatePieced); };
  auto plainCut = [markSite, browser] {
    if (!browser.Done()) markSite();
  };
  continuingBody::Original original{std::make_shared<prefixedBody>(std::move(ahead.buf), std::move(body)),
                                    std::move(scope), stallGap(), hedgeDelay(), std::move(plainCut),
                                    std::move(markSite)};
  return std::make_unique<continuingBody>(std::move(original), point->total, ctx, std::move(resume));
}

asio::awaitable<http::BodyPtr> autoTransport::piecesAhead(const base::Context& ctx, const http::Response& resp,
                                                         readAheadResult& ahead, std::shared_ptr<http::Body> body,
                                                         const std::string& name, const keptRequest& again,
                                                         std::shared_ptr<exchangeScope> scope) {
  auto ex = co_await asio::this_coro::executor;
  auto point = resumable(resp);
  auto req = again.restore();
  if (point && req) {
    const int64_t from = static_cast<int64_t>(ahead.buf.size());
    piecedLevel level(marks_->Level(name, cap_));
    std::shared_ptr<http::Body> rest = pieced_->Continue(ex, level.of(ctx), *req, from, point->total, point->validator);
    auto first = co_await firstBytes(rest, ahead.deadline, ahead.pending);
    if (first.pieces) {
      // The pieces come: the head goes, and the original to its watch.
      scope->letGo();
      auto verdict = std::make_shared<hedgeVerdict>(
          [marks = marks_, onMark = onMark_, name] { setMark(*marks, onMark, name, StatePieced); });
      asio::co_spawn(ex, watchLetGo(std::move(ahead.pending), std::move(body), ahead.deadline, verdict, scope),
                     asio::detached);
      std::string sent = std::move(ahead.buf);
      sent += *first.pieces;
      auto watched = std::make_shared<watchedBody>(
          rest, rest, stallGap(), piecedCallbacks(marks_, onMark_, name, level, cap_, ctx, std::move(verdict)), poll_);
      co_return std::make_unique<prefixedBody>(std::move(sent), std::move(watched));
    }
    rest->Close();
  }
  // The pieces did not come (the site may not serve them after all), or the
  // original delivered again first: its read-ahead is waited for to its
  // gap, as without a hedge.
  std::shared_ptr<originRead> rd = std::move(ahead.pending);
  if (co_await rd->waitUntil(ahead.deadline)) {
    rd->buf.resize(rd->got);
    ahead.buf = std::move(rd->buf);
    ahead.ended = rd->ended;
    ahead.err = std::move(rd->err);
  } else {
    ahead.stalled = true;
  }
  co_return nullptr;
}

asio::awaitable<Result<http::Response>> autoTransport::blockedFirst(const base::Context& ctx, http::Request req,
                                                                    std::string name) {
  bool late = false;
  auto resp = co_await exchangeWithinGap(ctx, std::move(req), late);
  if (!resp) {
    if (ctx.Done() || !(late || cutBeforeAnswer(resp.error()))) co_return Fail(resp.error());
    co_return Fail(base::Errorf("%w: the connection was cut before the answer: %w", ErrNetworkCuts, resp.error()));
  }
  auto further = lookAhead(*resp, probe_, stallGap());
  // (No task: the body came whole.)
  if (!further.valid()) co_return std::move(*resp);
  auto looked = co_await std::move(further);
  switch (looked.how) {
    case lookedAhead::kCut:
      // Nothing has reached the browser yet: it gets the explanation.
      looked.body->Close();
      if (ctx.Done()) co_return Fail(ctx.Err());
      co_return Fail(base::Errorf("%w: %v", ErrNetworkCuts, looked.why));
    case lookedAhead::kGoesOn:
    case lookedAhead::kHedged:  // (never without a hedge)
      break;
  }
  resp->body = watchBlocked(ctx, std::move(looked.ahead), std::move(looked.body), name);
  co_return std::move(*resp);
}

// A blocked site's body: ended at the gap when it stalls, and a stall or a
// cut is told to onGiveUp.
std::unique_ptr<http::Body> autoTransport::watchBlocked(const base::Context& ctx, readAheadResult ahead,
                                                        std::shared_ptr<http::Body> body,
                                                        const std::string& name) const {
  if (ahead.ended) return std::make_unique<prefixedBody>(std::move(ahead.buf), std::move(body));
  watchedBody::Callbacks cb;
  if (onGiveUp_) {
    base::Context browser = ctx;
    auto giveUp = [onGiveUp = onGiveUp_, name, browser](std::string how) {
      if (!browser.Done()) onGiveUp(name, base::Errorf("%w: %s", ErrNetworkCuts, how));
    };
    cb.onStall = [giveUp, gap = stallGap()] { giveUp(base::Sprintf("the transfer stalled for %v and was ended", gap)); };
    cb.onError = [giveUp] { giveUp("the transfer was cut"); };
  }
  return std::make_unique<watchedBody>(std::make_shared<prefixedBody>(std::move(ahead.buf), body), body, stallGap(),
                                       std::move(cb), poll_);
}

asio::awaitable<Result<http::Response>> autoTransport::piecedWatched(const base::Context& ctx, http::Request req,
                                                                     std::string name) {
  piecedLevel level(marks_->Level(name, cap_));
  bool late = false;
  auto answer = co_await piecedWithinGap(level.of(ctx), std::move(req), late);
  // A browser that went away says nothing about the site, so its
  // cancellation never blocks one.
  if (!answer) {
    if (ctx.Done()) co_return Fail(answer.error());
    marks_->Fell(name, level.highest());
    mark(name, StateBlocked);
    co_return Fail(base::Errorf("%w: %w", ErrNetworkCuts, answer.error()));
  }
  std::shared_ptr<http::Body> body = std::move(answer->resp.body);
  answer->resp.body = std::make_unique<watchedBody>(body, body, stallGap(),
                                                    piecedCallbacks(marks_, onMark_, name, level, cap_, ctx), poll_);
  co_return std::move(answer->resp);
}

}  // namespace tavro::altls
