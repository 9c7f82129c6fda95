// The automatic piece mode: fetch normally, and switch a site to pieces only
// when its transfers stall. The choice is remembered per site for a while;
// pieced sites start one piece at a time and double the parallelism after
// each complete download; a site whose pieced transfers fail too is given up
// on and fetched normally, unwatched, until its mark expires.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "altls/fetch/pieces.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/http/transport.h"

namespace tavro::altls {

// The mode of one site.
enum PieceState : int64_t {
  // Fetch normally and watch for stalls; also every site without a live mark.
  StatePlain = 0,
  // Fetch in pieces at the site's current level of parallelism.
  StatePieced = 1,
  // Pieces did not help either: fetch normally and no longer watch.
  StateBlocked = 2,
};

inline constexpr base::Duration DefaultMarkTTL = std::chrono::hours(1);
// Longest time a watched body may go without a completed read.
inline constexpr base::Duration stallGap = std::chrono::seconds(6);
// How often a watcher looks at its body.
inline constexpr base::Duration stallPoll = std::chrono::seconds(1);
// How long a read of a plain transfer that can go on in pieces waits for the
// origin before the rest is fetched in pieces while the original is still
// watched for the rest of the gap. A lost packet is resent well within it,
// and it leaves most of the gap to tell a stall from a pause.
inline constexpr base::Duration hedgeAfter = std::chrono::seconds(1);
// A read that waits for the origin looks at how its bytes arrive from this
// long on, and again every heldLookEvery (see heldByNetwork).
inline constexpr base::Duration heldFloor = std::chrono::milliseconds(400);
inline constexpr base::Duration heldLookEvery = std::chrono::milliseconds(200);

// Whether the network, not the origin, holds the bytes a read waits for. An
// origin that is at work sends nothing; one that sent a TLS record sent all
// of it at once, and TCP delivers it within a round trip or two. So a record
// that has begun to come and has had no new byte for two retransmission
// timeouts of its connection (a lost segment is sent again after one, so
// its resend was lost too, or nothing gets through), and never less than
// heldFloor, is frozen by the network.
bool heldByNetwork(const tavro::base::http::Arrival& a);

// What the mode remembers about one site.
struct mark {
  PieceState state = StatePlain;
  base::Clock::time_point until{};  // live while the present is before this
  int64_t level = 0;                // parallelism of the next pieced download; 0 = not set
  int64_t ceil = 0;                 // a level at which the site failed before; 0 = none
};

// The per-site store. Every operation is atomic under the store's lock; marks
// are copied in and out, so no reference escapes it. Lookups never renew a
// mark; only Set, Climbed and Fell do.
class PieceMarks {
 public:
  // Lifetime given to a mark at each update; 0 or less means DefaultMarkTTL.
  // Set TTL and Now before the store is shared.
  base::Duration TTL{0};
  // Source of the present time; the steady clock when empty.
  std::function<base::Clock::time_point()> Now;

  void Set(std::string_view name, PieceState state);
  PieceState State(std::string_view name);
  // Parallelism for the next pieced download, always at least 1.
  int64_t Level(std::string_view name, int64_t cap);
  // After a complete pieced download: double the level, stay below a known
  // failing level, never above `cap`.
  void Climbed(std::string_view name, int64_t cap);
  // After a pieced download at level `at` failed: back to 1, and remember
  // `at` as the ceiling when it is the lowest failure seen.
  void Fell(std::string_view name, int64_t at);
  void Forget();
  // Names whose live mark has `state`, in ascending byte order.
  std::vector<std::string> Names(PieceState state);

  base::Clock::time_point now() const;
  base::Duration ttl() const;

 private:
  // The live mark of `name`, or an empty one. Called under mu.
  mark liveOrEmpty(std::string_view name, base::Clock::time_point t) const;

  std::mutex mu;
  std::map<std::string, mark, std::less<>> at;
};

using OnMarkFunc = std::function<void(const std::string& name, PieceState state)>;
// Told of a transfer the mode gave up on after its head had gone to the
// browser: a blocked site's transfer that was cut or stalled.
using OnGiveUpFunc = std::function<void(const std::string& name, const base::Error& err)>;

// Whether an exchange failed the way networks cut connections: the
// connection was reset, or it ended before the answer's head was complete,
// after the request had gone out. A dial that fails is not such a cut.
bool cutBeforeAnswer(const base::Error& err);

// A body that reports stalls: the watcher, started by the first Read, closes
// `clos` and calls onStall once a read has waited `gap` for the origin (time
// in which the reader does not ask for more does not count). onError and
// onDone report the end of the data. At most one callback fires, never after
// Close. Close may come while a read waits; that read then fails.
class watchedBody final : public tavro::base::http::Body {
 public:
  struct Callbacks {
    std::function<void()> onStall;
    std::function<void()> onError;
    std::function<void()> onDone;
  };
  watchedBody(std::shared_ptr<tavro::base::http::Body> rc, std::shared_ptr<tavro::base::http::Body> clos, base::Duration gap, Callbacks cb,
              base::Duration poll = stallPoll);
  ~watchedBody() override;

  boost::asio::awaitable<base::Result<size_t>> Read(boost::asio::mutable_buffer buf) override;
  void Close() override;

  struct state;

 private:
  void start(const boost::asio::any_io_executor& ex);

  std::shared_ptr<tavro::base::http::Body> rc_;
  std::shared_ptr<state> st_;
};

// What a read-ahead finds without waiting: the bytes of the body that came
// with the response head, up to the read-ahead's size.
struct aheadInHand {
  std::string buf;  // sized to the read-ahead; its first `got` bytes are read
  size_t got = 0;
  // The body ended among them: at its end (`whole`) or with the error `err`.
  bool ended = false;
  bool whole = false;
  base::Error err;
};
aheadInHand takeAhead(tavro::base::http::Body& body, int64_t n);

// A read of a transfer's body into a buffer of its own, which runs in the
// background: the reader can be answered from elsewhere while it waits, and
// it still tells whether the origin comes back. `wake` expires when whoever
// waits gives up; the read moves it into the past when it ends, so a wait
// that starts after that returns at once.
struct originRead;
// A plain exchange's own context: the browser's values, ended with the
// browser's request until it is let go (see autopieces.cpp).
struct exchangeScope;

// The outcome of a read-ahead.
struct readAheadResult {
  std::string buf;
  bool stalled = false;
  // The body ended (or failed) within the read-ahead: `buf` holds all of it.
  bool ended = false;
  // Why it ended, when that was not the end of the data (a cut).
  base::Error err;
  // Given up at `hedge`, before the gap: the read goes on here, and `buf`
  // holds what came so far. `deadline` is where its gap ends.
  std::shared_ptr<originRead> pending;
  base::Clock::time_point deadline{};
};
// Reads on from what `takeAhead` found, waiting at most `gap`, or `hedge`
// when that is shorter and positive. On a stall the read goes on in the
// background until the caller closes the body.
boost::asio::awaitable<readAheadResult> readAhead(std::shared_ptr<tavro::base::http::Body> body, aheadInHand inHand,
                                                  base::Duration gap, base::Duration hedge = {});

// A GET kept for a pieced retry, in its wire form: a copy of its header would
// cost an allocation per field on every request, and the retry is rare.
class keptRequest {
 public:
  // Keeps where `req` goes, and its head unless `sentLater`: then the head
  // is what the transport that sends it leaves in headSlot() (see
  // Request::sentHead), most often the only copy made.
  explicit keptRequest(const tavro::base::http::Request& req, bool sentLater = false);
  std::string* headSlot() { return &head_; }
  // The request again, without a body.
  base::Result<tavro::base::http::Request> restore() const;

 private:
  std::string head_;
  std::string scheme_;
  std::string host_;
};

// Chooses per site between `plain` and `pieced` from the marks, and moves
// sites between the states as their transfers go. A plain transfer that is
// cut (reset, closed early) counts like one that stalls. Before its head has
// gone to the browser the same request is answered in pieces; after, a file
// whose origin serves ranges goes on in pieces from where it stopped, and
// any other transfer ends incomplete. Such a file does not wait for the stall
// gap either: once a read of it has waited hedgeDelay(), its rest is fetched
// in pieces from the byte reached, and the original is watched on to the
// gap, which alone decides the mark (a stall or a cut marks the site; bytes
// that come before leave it unmarked). A read whose record the network
// holds (heldByNetwork) does not wait that long: its rest goes on in pieces
// at once. A head that has not come within the gap is waited for on, and
// the same request is asked in pieces beside it: when the pieces answer
// first the site is marked and they are the answer (a network froze the
// original inside its first record); a slow server answers the original
// first. A head whose record the network holds is asked in pieces beside it
// at once; when they answer first they are the answer, and the original is
// watched to the gap, which decides the mark as above. Whenever the original
// delivers again before the pieces' first bytes, it carries on and the
// pieces are dropped. A blocked site's transfers are watched
// too: one that stalls ends at the gap, and one that had sent nothing yet is
// answered with an error of kind ErrNetworkCuts.
struct headWatches;
// One plain exchange whose head is awaited, and the pieces asked beside it.
struct lateHead;
// How the read-ahead of a plain exchange went.
struct lookedAhead;

class autoTransport final : public tavro::base::http::RoundTripper {
 public:
  // `probe` is the read-ahead size (the piece size), `cap` the highest level
  // (the piece parallelism); `gap` of 0 or less means stallGap.
  autoTransport(std::shared_ptr<tavro::base::http::RoundTripper> plain, std::shared_ptr<piecedTransport> pieced,
                std::shared_ptr<PieceMarks> marks, int64_t probe, int64_t cap, base::Duration gap = {},
                OnMarkFunc onMark = {}, OnGiveUpFunc onGiveUp = {});

  boost::asio::awaitable<base::Result<tavro::base::http::Response>> RoundTrip(const base::Context& ctx, tavro::base::http::Request req) override;
  void CloseIdleConnections() override;

  base::Duration stallGap() const;
  // How long a waiting read of a transfer that can go on in pieces waits
  // before its rest is fetched in pieces: hedgeAfter, at most half the gap.
  base::Duration hedgeDelay() const;
  // How often watchers look at their bodies (stallPoll unless a test shortens it).
  void setStallPoll(base::Duration poll);
  // How long a silent read waits before its rest goes on in pieces (0 or
  // less: hedgeAfter), at most half the gap.
  void setHedgeAfter(base::Duration hedge);

  const std::shared_ptr<tavro::base::http::RoundTripper>& plain() const { return plain_; }
  const std::shared_ptr<piecedTransport>& pieced() const { return pieced_; }

 private:
  boost::asio::awaitable<base::Result<tavro::base::http::Response>> plainFirst(const base::Context& ctx, tavro::base::http::Request req,
                                                           keptRequest again, std::string name);
  boost::asio::awaitable<base::Result<tavro::base::http::Response>> plainAnswered(
      const base::Context& ctx, base::Result<tavro::base::http::Response>& exchanged, lateHead& lh,
      keptRequest& again, std::string& name, std::shared_ptr<exchangeScope>& scope);
  boost::asio::awaitable<base::Result<tavro::base::http::Response>> plainAnsweredLater(
      const base::Context& ctx, base::Result<tavro::base::http::Response>& exchanged, lateHead& lh,
      boost::asio::awaitable<lookedAhead> further, keptRequest& again, std::string& name,
      std::shared_ptr<exchangeScope>& scope);
  boost::asio::awaitable<base::Result<tavro::base::http::Response>> blockedFirst(const base::Context& ctx, tavro::base::http::Request req,
                                                             std::string name);
  // The plain exchange of a blocked site, given up on when its head has not
  // come within the stall gap (a network that freezes the transfer inside
  // the first record of the answer stops it before the head is complete).
  // Fails with `late` set then.
  boost::asio::awaitable<base::Result<tavro::base::http::Response>> exchangeWithinGap(const base::Context& ctx, tavro::base::http::Request req,
                                                                  bool& late);
  // The pieced fetch of a site known to be cut, given up on the same way.
  boost::asio::awaitable<base::Result<piecedTransport::Answer>> piecedWithinGap(const base::Context& ctx,
                                                                         tavro::base::http::Request req, bool& late);
  boost::asio::awaitable<base::Result<tavro::base::http::Response>> piecedWatched(const base::Context& ctx, tavro::base::http::Request req,
                                                              std::string name);
  // The read-ahead waited long enough for the rest to go on in pieces from
  // the byte reached. Nothing has gone to the browser yet, so the head goes
  // (with the body this returns) only once the pieces have begun to come;
  // when they do not, the original's read-ahead is waited for to its gap as
  // without a hedge, `ahead` then tells how it ended, and this returns null.
  boost::asio::awaitable<tavro::base::http::BodyPtr> piecesAhead(const base::Context& ctx,
                                                                 const tavro::base::http::Response& resp,
                                                                 readAheadResult& ahead,
                                                                 std::shared_ptr<tavro::base::http::Body> body,
                                                                 const std::string& name, const keptRequest& again,
                                                                 std::shared_ptr<exchangeScope> scope);
  // The pieced retry of a plain exchange that was cut or stalled before its
  // head went to the browser; `why` says how.
  boost::asio::awaitable<base::Result<tavro::base::http::Response>> piecedRetry(const base::Context& ctx, keptRequest again,
                                                            std::string name, base::Error why);
  // The answer of a plain exchange whose head the pieces asked beside it
  // (in `late`) brought first; `resp` is how the original ended.
  tavro::base::http::Response piecesFirst(const base::Context& ctx, lateHead& late,
                                          base::Result<tavro::base::http::Response>& resp, const std::string& name);
  std::unique_ptr<tavro::base::http::Body> watchPlain(const base::Context& ctx, const tavro::base::http::Response& resp,
                                         readAheadResult ahead, std::shared_ptr<tavro::base::http::Body> body,
                                         const std::string& name, keptRequest again,
                                         std::shared_ptr<exchangeScope> scope) const;
  std::unique_ptr<tavro::base::http::Body> watchBlocked(const base::Context& ctx, readAheadResult ahead,
                                           std::shared_ptr<tavro::base::http::Body> body, const std::string& name) const;
  void mark(const std::string& name, PieceState state);

  std::shared_ptr<tavro::base::http::RoundTripper> plain_;
  std::shared_ptr<piecedTransport> pieced_;
  std::shared_ptr<PieceMarks> marks_;
  int64_t probe_;
  int64_t cap_;
  base::Duration gap_;
  OnMarkFunc onMark_;
  OnGiveUpFunc onGiveUp_;
  base::Duration poll_ = stallPoll;
  base::Duration hedge_ = hedgeAfter;
  std::shared_ptr<headWatches> heads_;  // the plain exchanges whose heads are awaited
  bool plainTellsHeads_ = false;        // `plain_` leaves the heads it sends (Request::sentHead)
};

}  // namespace tavro::altls
