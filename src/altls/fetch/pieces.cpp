#include "altls/fetch/pieces.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "altls/core/diagnosis.h"
#include "base/context_asio.h"
#include "base/http/fields.h"
#include "base/http/pipe.h"
#include "base/ascii.h"

namespace asio = boost::asio;
namespace http = tavro::base::http;

namespace tavro::altls {

namespace bhttp = boost::beast::http;
using base::Errorf;
using base::Fail;
using base::Result;

Pieces Pieces::Normalized() const {
  if (!On()) return Pieces{};
  Pieces p = *this;
  p.Size = std::clamp(Size, MinPieceSize, MaxPieceSize);
  p.Parallel = std::clamp(Parallel, int64_t{1}, MaxParallel);
  p.Delay = std::clamp(Delay, base::Duration{0}, MaxPieceDelay);
  return p;
}

Pieces Pieces::Chosen() const { return On() ? Normalized() : DefaultPieces; }

base::Context WithParallel(const base::Context& ctx, int64_t parallel) {
  return base::WithValue(ctx, &kParallelCtxKey, parallel);
}

base::Context WithLevelReached(const base::Context& ctx, std::shared_ptr<std::atomic<int64_t>> reached) {
  return base::WithValue(ctx, &kLevelReachedCtxKey, std::move(reached));
}

int64_t parallelFrom(const base::Context& ctx, int64_t fallback) {
  if (const int64_t* p = ctx.ValueAs<int64_t>(&kParallelCtxKey); p && *p > 0) return *p;
  return fallback > 0 ? fallback : 1;
}

namespace {

// A non-negative decimal integer made of digits only.
std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.front() == '-') return std::nullopt;
  return v;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view text) {
  text = base::TrimSpace(text);
  constexpr std::string_view unit = "bytes ";
  if (!text.starts_with(unit)) return std::nullopt;
  text.remove_prefix(unit.size());
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = text.substr(0, slash);
  std::string_view size = text.substr(slash + 1);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = decimal(range.substr(0, dash));
  auto end = decimal(range.substr(dash + 1));
  if (!start || !end || *end < *start) return std::nullopt;
  if (size == "*") return ContentRange{*start, *end, -1};
  auto total = decimal(size);
  if (!total || *total <= *end) return std::nullopt;
  return ContentRange{*start, *end, *total};
}

http::Request bodilessCopy(const http::Request& req) {
  http::Request out;
  out.header = req.header;
  out.scheme = req.scheme;
  out.host = req.host;
  return out;
}

http::Request pieceRequest(const http::Request& req, int64_t start, int64_t end, std::string_view validator) {
  http::Request out = bodilessCopy(req);
  out.header.set(bhttp::field::range, base::Sprintf("bytes=%d-%d", start, end));
  // Byte positions must be those of the file itself, not of a compressed form.
  out.header.set(bhttp::field::accept_encoding, "identity");
  out.header.erase(bhttp::field::if_range);
  if (!validator.empty()) out.header.set(bhttp::field::if_range, validator);
  return out;
}

std::string rangeValidator(const http::Fields& header) {
  // A weak tag cannot vouch for byte ranges; fall back to the date.
  std::string_view validator = http::FieldValue(header, bhttp::field::etag);
  if (validator.empty() || validator.starts_with("W/")) validator = http::FieldValue(header, bhttp::field::last_modified);
  return std::string(validator);
}

namespace {

struct closeOnExit {
  http::Body& body;
  ~closeOnExit() { body.Close(); }
};

// Reads the body until `limit` bytes are in, it ends, or a read fails.
asio::awaitable<Result<size_t>> readUpTo(http::Body& body, std::string& buf, size_t limit) {
  buf.resize(limit);
  size_t got = 0;
  while (got < limit) {
    auto n = co_await body.Read(asio::buffer(buf.data() + got, limit - got));
    if (!n) {
      if (n.error().Is(base::ErrEOF)) break;
      co_return Fail(n.error());
    }
    got += *n;
  }
  buf.resize(got);
  co_return got;
}

// The bytes of one piece, and the file's total length as the origin said.
struct pieceBytes {
  std::string body;
  int64_t total = 0;
};

struct restPlan {
  std::shared_ptr<http::RoundTripper> base;
  // `base` as an opener of connections ahead of their requests; null when it
  // cannot.
  std::shared_ptr<http::ConnOpener> opener;
  std::shared_ptr<const http::Request> req;
  Pieces pieces;
  base::Duration attemptLimit;
  int64_t from = 0;
  int64_t total = 0;
  int64_t count = 0;  // pieces after the first
  int64_t parallel = 1;
  std::string validator;

  int64_t startOf(int64_t i) const { return from + i * pieces.Size; }
  int64_t endOf(int64_t i) const { return startOf(i) + std::min(pieces.Size, total - startOf(i)) - 1; }
};

// The shared state of one pieced download. Every task of the download runs on
// one strand, so the counters need no lock; `wake` (a timer that never
// expires) is cancelled to make waiting tasks look at them again.
struct download : std::enable_shared_from_this<download> {
  explicit download(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}

  base::Context ctx;
  std::shared_ptr<const restPlan> plan;
  asio::steady_timer wake;
  // Results of pieces that finished but are not yet delivered, by index. At
  // most pieceAheadMult × P entries exist at any time.
  std::unordered_map<int64_t, pieceResult> results;
  int64_t started = 0;
  int64_t delivered = 0;
  int64_t busy = 0;  // slots taken
  // The slots: the download's parallelism now. It starts at the level asked
  // for and climbs within the download, doubling after each run of as many
  // good pieces as there are slots, up to the configured parallelism; a
  // piece attempt that fails halves it.
  int64_t parallel = 1;
  int64_t good = 0;  // pieces in a row that came at the first attempt
  // Where the highest level reached is told, when the request asked.
  std::shared_ptr<std::atomic<int64_t>> reached;
  base::Registration onCancel;

  // Connections for the attempts of the pieces, opened ahead so that a
  // handshake overlaps with the transfer of the pieces before it and a slot
  // whose piece ends goes on at once. `ready` holds them (and the openings
  // that failed, each an attempt's failure) in the order they came; each is
  // proven like any connection of `base` before it is here. At most
  // one per slot taken plus ahead() connections are open at once (opening,
  // ready, or carrying an attempt), and no more are opened than the attempts
  // waiting and the pieces about to start want.
  std::deque<base::Result<http::ConnPtr>> ready;
  int64_t opening = 0;
  int64_t carrying = 0;  // connections an attempt took and still uses
  int64_t waiting = 0;   // attempts waiting for a connection

  void pieceDone(bool clean, int64_t ceiling) {
    if (!clean) {
      parallel = std::max<int64_t>(1, parallel / 2);
      good = 0;
    } else if (++good >= parallel) {
      parallel = std::min(ceiling, parallel * 2);
      good = 0;
      tellReached();
    }
  }
  void tellReached() {
    if (reached && parallel > reached->load()) reached->store(parallel);
  }

  // Connections opened ahead of the pieces that will use them, beyond one
  // per slot: as many as there are slots, up to piecesOpenedAhead; none
  // while pieces are paced (a piece's connection then waits for its turn
  // like its request).
  int64_t ahead() const {
    return plan->opener && plan->pieces.Delay <= base::Duration{0} ? std::min(parallel, piecesOpenedAhead) : 0;
  }

  void notify() { wake.cancel(); }
  asio::awaitable<void> wait() { co_await wake.async_wait(asio::as_tuple(asio::use_awaitable)); }

  // Opens connections while attempts or pieces about to start want them.
  void openMore();
  // A connection for one attempt, waiting for one when none is ready; the
  // failure of its opening, or `actx`'s end.
  asio::awaitable<base::Result<http::ConnPtr>> takeConn(const base::Context& actx);
  // An attempt is done with the connection it took (it is closed).
  void release() {
    --carrying;
    openMore();
  }
  // Closes the connections nobody took: the download has ended.
  void closeReady() {
    for (auto& c : ready) {
      if (c) (*c)->Close();
    }
    ready.clear();
  }
};

asio::awaitable<void> openAhead(std::shared_ptr<download> dl) {
  auto conn = co_await dl->plan->opener->Open(dl->ctx, *dl->plan->req);
  --dl->opening;
  if (dl->ctx.Done()) {
    if (conn) (*conn)->Close();
  } else {
    dl->ready.push_back(std::move(conn));
  }
  dl->notify();
}

void download::openMore() {
  if (!plan->opener || ctx.Done()) return;
  const bool windowOpen = started - delivered < pieceAheadMult * parallel;
  const int64_t soon = windowOpen ? std::min(plan->count - started, ahead()) : 0;
  const int64_t wanted = waiting + soon;
  // After the level fell, slots taken before may outnumber it for a while;
  // each of them still gets its connection.
  const int64_t most = std::max(parallel, busy) + ahead();
  auto unused = [this] { return opening + static_cast<int64_t>(ready.size()); };
  while (unused() < wanted && unused() + carrying < most) {
    ++opening;
    asio::co_spawn(wake.get_executor(), openAhead(shared_from_this()), asio::detached);
  }
}

asio::awaitable<base::Result<http::ConnPtr>> download::takeConn(const base::Context& actx) {
  // The attempt's own limit ends the wait too.
  auto ex = co_await asio::this_coro::executor;
  std::weak_ptr<download> weak = weak_from_this();
  base::Registration onLimit = actx.AfterDone([weak, ex] {
    asio::post(ex, [weak] {
      if (auto d = weak.lock()) d->notify();
    });
  });
  ++waiting;
  openMore();
  while (ready.empty() && !actx.Done()) co_await wait();
  --waiting;
  if (actx.Done()) co_return Fail(actx.Err());
  auto conn = std::move(ready.front());
  ready.pop_front();
  if (conn) ++carrying;
  openMore();
  co_return conn;
}

// One attempt at bytes start..end, on `conn` when one was opened ahead for
// it. A `total` of -1 (not known yet) takes the origin's, and then the piece
// may end early at the end of the file.
asio::awaitable<Result<pieceBytes>> onePiece(std::shared_ptr<http::RoundTripper> base, base::Context actx,
                                              std::shared_ptr<const http::Request> req, int64_t start, int64_t end,
                                              int64_t total, std::string validator, http::ConnPtr conn) {
  http::Request ask = pieceRequest(*req, start, end, validator);
  ask.conn = std::move(conn);
  auto resp = co_await base->RoundTrip(actx, std::move(ask));
  if (!resp) co_return Fail(resp.error());
  closeOnExit closer{*resp->body};
  int status = static_cast<int>(resp->header.result_int());
  if (status != 206) {
    co_return Fail(Errorf("%w: bytes %d-%d answered %d (the file may have changed)", errPieces, start, end, status));
  }
  std::string crText(resp->header[bhttp::field::content_range]);
  auto cr = parseContentRange(crText);
  bool fits = cr && cr->start == start && cr->total >= 0;
  if (fits && total >= 0) fits = cr->end == end && cr->total == total;
  if (fits && total < 0) fits = cr->end == end || (cr->end < end && cr->end + 1 == cr->total);
  if (!fits) co_return Fail(Errorf("%w: asked for %d-%d/%d, got %q", errPieces, start, end, total, crText));
  end = cr->end;
  // One byte more than the range, so that an overlong body is noticed.
  size_t want = static_cast<size_t>(end - start + 1);
  std::string buf;
  auto got = co_await readUpTo(*resp->body, buf, want + 1);
  if (!got) co_return Fail(got.error());
  if (*got != want) co_return Fail(Errorf("%w: bytes %d-%d carried %d", errPieces, start, end, *got));
  co_return pieceBytes{std::move(buf), cr->total};
}

// Up to pieceTries attempts, back to back, each under its own limit; the
// download's cancellation ends the series at once. `failed` counts the
// attempts that failed. Within a download (`dl`) whose transport opens
// connections ahead, each attempt takes one of those; an opening that failed
// is that attempt's failure.
asio::awaitable<Result<pieceBytes>> fetchPiece(std::shared_ptr<http::RoundTripper> base, base::Context ctx,
                                                std::shared_ptr<const http::Request> req, int64_t start, int64_t end,
                                                int64_t total, std::string validator, base::Duration limit,
                                                std::shared_ptr<int> failed, std::shared_ptr<download> dl = nullptr) {
  const bool opensAhead = dl && dl->plan->opener;
  base::Error last;
  for (int attempt = 0; attempt < pieceTries; ++attempt) {
    auto [actx, cancel] = base::WithTimeout(ctx, limit);
    http::ConnPtr conn;
    if (opensAhead) {
      auto taken = co_await dl->takeConn(actx);
      if (taken) conn = std::move(*taken);
      else last = taken.error();
    }
    if (conn || !opensAhead) {
      const bool took = conn != nullptr;
      auto r = co_await onePiece(base, actx, req, start, end, total, validator, std::move(conn));
      if (took) dl->release();
      if (r) co_return std::move(*r);
      last = r.error();
    }
    ++*failed;
    if (ctx.Done()) co_return Fail(ctx.Err());
  }
  co_return Fail(last);
}

asio::awaitable<void> pieceTask(std::shared_ptr<download> dl, std::shared_ptr<const restPlan> plan, int64_t i) {
  auto failed = std::make_shared<int>(0);
  auto r = co_await fetchPiece(plan->base, dl->ctx, plan->req, plan->startOf(i), plan->endOf(i), plan->total,
                               plan->validator, plan->attemptLimit, failed, dl);
  dl->pieceDone(*failed == 0, std::max(plan->pieces.Parallel, dl->parallel));
  if (r) {
    dl->results.emplace(i, pieceResult{std::move(r->body), {}});
  } else {
    dl->results.emplace(i, pieceResult{{}, r.error()});
  }
  --dl->busy;
  dl->notify();
}

// Starts the pieces in index order within the window, the pause and the slots.
asio::awaitable<void> scheduler(std::shared_ptr<download> dl, std::shared_ptr<const restPlan> plan) {
  auto ex = co_await asio::this_coro::executor;
  for (int64_t i = 0; i < plan->count; ++i) {
    while (dl->started - dl->delivered >= pieceAheadMult * dl->parallel && !dl->ctx.Done()) co_await dl->wait();
    if (dl->ctx.Done()) co_return;
    if (i > 0 && plan->pieces.Delay > base::Duration{0}) {
      if (co_await base::Sleep(dl->ctx, plan->pieces.Delay)) co_return;
    }
    while (dl->busy >= dl->parallel && !dl->ctx.Done()) co_await dl->wait();
    if (dl->ctx.Done()) co_return;
    ++dl->busy;
    ++dl->started;
    asio::co_spawn(ex, pieceTask(dl, plan, i), asio::detached);
    dl->openMore();
  }
}

// Copies the first piece's body into the pipe and returns how many bytes it
// carried. Bytes beyond `from` are counted but never passed on.
asio::awaitable<Result<int64_t>> copyFirst(http::Body& first, http::PipeWriter& pw, int64_t from,
                                           const base::Context& ctx) {
  std::array<char, 16384> buf;
  int64_t count = 0;
  for (;;) {
    auto read = first.Read(asio::buffer(buf));
    auto n = co_await base::RunUnder(ctx, std::move(read));
    if (!n) {
      if (n.error().Is(base::ErrEOF)) co_return count;
      co_return Fail(n.error());
    }
    int64_t keep = std::clamp<int64_t>(from - count, 0, static_cast<int64_t>(*n));
    if (keep > 0) {
      auto write = pw.Write(asio::buffer(buf.data(), static_cast<size_t>(keep)));
      auto w = co_await base::RunUnder(ctx, std::move(write));
      if (!w) co_return Fail(w.error());
    }
    count += static_cast<int64_t>(*n);
  }
}

// A continued transfer of unknown length (a chunked answer) has no first
// piece: its first bytes went out before the cut. The first piece of the
// rest goes to the pipe and tells the length.
asio::awaitable<base::Error> passLead(const base::Context& ctx, restPlan& plan, http::PipeWriter& pw) {
  auto lead = co_await fetchPiece(plan.base, ctx, plan.req, plan.from, plan.from + plan.pieces.Size - 1, -1,
                                  plan.validator, plan.attemptLimit, std::make_shared<int>(0));
  if (!lead) co_return lead.error();
  auto write = pw.Write(asio::buffer(lead->body));
  auto w = co_await base::RunUnder(ctx, std::move(write));
  if (!w) co_return w.error();
  plan.from += static_cast<int64_t>(lead->body.size());
  plan.total = lead->total;
  co_return base::Error{};
}

// The first piece's body to the pipe; it must carry exactly the bytes before
// `from`.
asio::awaitable<base::Error> passFirst(const base::Context& ctx, http::Body& first, int64_t from,
                                       http::PipeWriter& pw) {
  auto copied = co_await copyFirst(first, pw, from, ctx);
  first.Close();
  if (!copied) co_return copied.error();
  if (*copied != from) co_return Errorf("%w: the first piece carried %d bytes of %d", errPieces, *copied, from);
  co_return base::Error{};
}

// The state the piece tasks share, woken when `ctx` ends. The first
// connections are opened at once.
std::shared_ptr<download> newDownload(const asio::any_io_executor& ex, const base::Context& ctx,
                                      const std::shared_ptr<const restPlan>& plan) {
  auto dl = std::make_shared<download>(ex);
  dl->ctx = ctx;
  dl->plan = plan;
  dl->parallel = plan->parallel;
  if (const auto* cell = ctx.ValueAs<std::shared_ptr<std::atomic<int64_t>>>(&kLevelReachedCtxKey)) {
    dl->reached = *cell;
    dl->tellReached();
  }
  std::weak_ptr<download> weak = dl;
  dl->onCancel = ctx.AfterDone([weak, ex] {
    asio::post(ex, [weak] {
      if (auto d = weak.lock()) d->notify();
    });
  });
  dl->openMore();
  return dl;
}

// Passes the pieces to the pipe strictly in index order as they come; the
// error that ended the download, or none when every piece went.
asio::awaitable<base::Error> deliverInOrder(const base::Context& ctx, download& dl, const restPlan& plan,
                                            http::PipeWriter& pw) {
  for (int64_t i = 0; i < plan.count; ++i) {
    while (!dl.results.contains(i) && !ctx.Done()) co_await dl.wait();
    if (ctx.Done()) co_return ctx.Err();
    auto node = dl.results.extract(i);
    pieceResult& r = node.mapped();
    if (r.err) co_return r.err;
    // Waits until the browser has taken the bytes; fails when it closed the body.
    auto write = pw.Write(asio::buffer(r.body));
    auto w = co_await base::RunUnder(ctx, std::move(write));
    if (!w) co_return w.error();
    ++dl.delivered;
    dl.notify();
    dl.openMore();
  }
  co_return base::Error{};
}

// Fills the pipe: the first piece's body, then the remaining pieces fetched
// in parallel and delivered strictly in order.
asio::awaitable<void> fetchRest(base::Context reqCtx, restPlan planIn, http::BodyPtr first,
                                std::unique_ptr<http::PipeWriter> pw) {
  // Stopping for any reason cancels this context, which aborts every piece
  // still being fetched and ends the scheduler. A browser that closes the
  // body cancels it too, even while no write is pending (the next piece may
  // be slow to come).
  auto [ctx, cancel] = base::WithCancel(reqCtx);
  pw->OnReaderClosed(cancel.Shared());

  if (!first && planIn.total < 0) {
    if (base::Error err = co_await passLead(ctx, planIn, *pw)) {
      pw->Close(err);
      co_return;
    }
  }
  planIn.count = (planIn.total - planIn.from + planIn.pieces.Size - 1) / planIn.pieces.Size;
  planIn.parallel = parallelFrom(ctx, planIn.pieces.Parallel);
  auto plan = std::make_shared<const restPlan>(std::move(planIn));
  auto ex = co_await asio::this_coro::executor;
  // The connections of the first pieces open while the first piece goes to
  // the browser; the pieces themselves start once it has.
  auto dl = newDownload(ex, ctx, plan);
  base::Error endErr;
  if (first) endErr = co_await passFirst(ctx, *first, plan->from, *pw);
  if (!endErr) {
    asio::co_spawn(ex, scheduler(dl, plan), asio::detached);
    endErr = co_await deliverInOrder(ctx, *dl, *plan, *pw);
  }
  cancel();
  dl->closeReady();
  pw->Close(endErr);
}

// Starts fetchRest on a strand of its own derived from `ex`.
void startFetchRest(const asio::any_io_executor& ex, base::Context reqCtx, restPlan plan,
                                      http::BodyPtr first, std::unique_ptr<http::PipeWriter> pw) {
  asio::co_spawn(asio::make_strand(ex), fetchRest(std::move(reqCtx), std::move(plan), std::move(first), std::move(pw)),
                 asio::detached);
}

}  // namespace

piecedTransport::piecedTransport(std::shared_ptr<http::RoundTripper> base, Pieces pieces,
                                 base::Duration attemptLimit)
    : base_(std::move(base)),
      opener_(base_, dynamic_cast<http::ConnOpener*>(base_.get())),
      pieces_(pieces.Normalized()),
      attemptLimit_(attemptLimit) {
  if (!opener_.get()) opener_.reset();
}

void piecedTransport::CloseIdleConnections() { base_->CloseIdleConnections(); }

asio::awaitable<Result<http::Response>> piecedTransport::RoundTrip(const base::Context& ctx, http::Request req) {
  if (req.header.method_string() != "GET" || req.header.count(bhttp::field::range) > 0 || !pieces_.On()) {
    co_return co_await base_->RoundTrip(ctx, std::move(req));
  }
  auto answer = co_await Fetch(ctx, std::move(req));
  if (!answer) co_return Fail(answer.error());
  co_return std::move(answer->resp);
}

http::BodyPtr piecedTransport::Continue(const asio::any_io_executor& ex, const base::Context& ctx,
                                        const http::Request& req, int64_t from, int64_t total,
                                        std::string validator) {
  auto shared = std::make_shared<http::Request>(bodilessCopy(req));
  restPlan plan{base_, opener_, std::move(shared), pieces_, attemptLimit_, from, total, 0, 1, std::move(validator)};
  auto pipe = http::MakePipe();
  startFetchRest(ex, ctx, std::move(plan), nullptr, std::move(pipe.writer));
  return std::move(pipe.reader);
}

asio::awaitable<Result<piecedTransport::Answer>> piecedTransport::Fetch(const base::Context& ctx, http::Request req) {
  // The first piece runs under the browser's own context: no limit of its
  // own and no retry.
  http::Request ask = pieceRequest(req, 0, pieces_.Size - 1, {});
  auto first = co_await base_->RoundTrip(ctx, std::move(ask));
  if (!first) co_return Fail(first.error());
  http::Response resp = std::move(*first);
  if (resp.header.result_int() != 206) co_return Answer{std::move(resp), false};

  std::string crText(resp.header[bhttp::field::content_range]);
  auto cr = parseContentRange(crText);
  if (!cr || cr->start != 0 || cr->total < 0) {
    resp.body->Close();
    co_return Fail(Errorf("%w: the site answered a piece we cannot continue (%q)", errPieces, crText));
  }

  http::Response out;
  out.header = resp.header;
  out.header.result(bhttp::status::ok);
  out.header.reason("OK");
  out.header.erase(bhttp::field::content_range);
  // The 206's framing does not describe the joined body.
  out.header.erase(bhttp::field::transfer_encoding);
  out.header.set(bhttp::field::content_length, std::to_string(cr->total));
  out.content_length = static_cast<uint64_t>(cr->total);

  if (cr->end + 1 >= cr->total) {
    out.body = std::move(resp.body);
    co_return Answer{std::move(out), true};
  }

  std::string validator = rangeValidator(resp.header);

  auto shared = std::make_shared<http::Request>(bodilessCopy(req));
  restPlan plan{base_,         opener_,   std::move(shared), pieces_, attemptLimit_, cr->end + 1, cr->total, 0, 1,
                std::move(validator)};
  auto pipe = http::MakePipe();
  out.body = std::move(pipe.reader);
  // All tasks of one download share a strand of their own.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  startFetchRest(ex, ctx, std::move(plan), std::move(resp.body), std::move(pipe.writer));
  co_return Answer{std::move(out), true};
}

}  // namespace tavro::altls
