// Fetching in pieces: a transport that gets whole files through networks that
// cut connections after a few kilobytes. It asks the origin for the file as a
// series of small range requests, each on a connection of its own, and hands
// the caller one ordinary 200 response whose body is the pieces joined in
// order. The caller never sees a range.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/http/transport.h"

namespace tavro::altls {
// Piece settings.
struct Pieces {
  // Length of each piece in bytes; 0 or less means pieces are off.
  int64_t Size = 0;
  // How many pieces may be fetched at the same time.
  int64_t Parallel = 0;
  // Pause before each piece is started, except the first two of a file.
  base::Duration Delay{0};

  bool On() const { return Size > 0; }
  // A copy within the limits below; pieces that are off come back all zero.
  Pieces Normalized() const;
  // What a choice of piece settings stands for, the one form in which it is
  // stored, shown and applied: DefaultPieces when the size is not positive
  // (so the numbers survive while pieces are off), else Normalized().
  Pieces Chosen() const;
  bool operator==(const Pieces&) const = default;
};

inline constexpr Pieces DefaultPieces{14000, 8, base::Duration{0}};
inline constexpr int64_t MinPieceSize = 1024;
inline constexpr int64_t MaxPieceSize = 65536;
inline constexpr int64_t MaxParallel = 16;
inline constexpr base::Duration MaxPieceDelay = std::chrono::seconds(5);
inline constexpr int pieceTries = 3;
// Pieces started but not yet delivered stay below Parallel times this factor,
// which bounds the memory of one download.
inline constexpr int64_t pieceAheadMult = 2;
inline constexpr base::Duration pieceTimeout = std::chrono::seconds(15);
// Connections a download opens ahead of its pieces beyond one per slot, when
// its transport can (and pieces are not paced): a slot whose piece ends then
// takes a connection whose handshake is already done.
inline constexpr int64_t piecesOpenedAhead = 8;

// A request context may carry, under this key, a positive int64_t that
// replaces Parallel for that request's download (the automatic mode's level).
struct parallelCtxKey {};
inline constexpr parallelCtxKey kParallelCtxKey{};
base::Context WithParallel(const base::Context& ctx, int64_t parallel);
// The positive value stored under parallelCtxKey, else `fallback` when
// positive, else 1.
int64_t parallelFrom(const base::Context& ctx, int64_t fallback);

// A request context may carry, under this key, a
// std::shared_ptr<std::atomic<int64_t>> in which that request's download
// keeps the highest parallelism it has reached (it climbs within a download),
// for whoever records how the download went.
struct levelReachedCtxKey {};
inline constexpr levelReachedCtxKey kLevelReachedCtxKey{};
base::Context WithLevelReached(const base::Context& ctx, std::shared_ptr<std::atomic<int64_t>> reached);

// The outcome of one piece: its bytes, or why it could not be had.
struct pieceResult {
  std::string body;
  base::Error err;
};

struct ContentRange {
  int64_t start = 0;
  int64_t end = 0;
  int64_t total = 0;  // -1 when the origin sent "*"
};
// Parses "bytes <start>-<end>/<total|*>"; empty when the text is not that.
std::optional<ContentRange> parseContentRange(std::string_view text);

// A deep copy of everything in `req` but the body. Piece requests are GETs,
// and a GET body has no meaning to replay, so copies go without one.
tavro::base::http::Request bodilessCopy(const tavro::base::http::Request& req);

// The validator that vouches for byte ranges of a response: its "ETag"
// unless that is missing or weak, else its "Last-Modified"; empty when
// neither is there.
std::string rangeValidator(const tavro::base::http::Fields& header);

// A copy of `req` (without its body) asking for bytes start..end of the
// identity encoding, with "If-Range" set to `validator` when it is not empty.
tavro::base::http::Request pieceRequest(const tavro::base::http::Request& req, int64_t start, int64_t end, std::string_view validator);

// Sends GET requests without a "Range" header as range requests through
// `base` (which should open a fresh connection per request) and answers with
// the whole file; everything else goes to `base` unchanged. Safe for
// concurrent use; holds no state between requests.
class piecedTransport final : public tavro::base::http::RoundTripper {
 public:
  // `attemptLimit` bounds one attempt at one piece (tests shorten it).
  piecedTransport(std::shared_ptr<tavro::base::http::RoundTripper> base, Pieces pieces,
                  base::Duration attemptLimit = pieceTimeout);

  boost::asio::awaitable<base::Result<tavro::base::http::Response>> RoundTrip(const base::Context& ctx, tavro::base::http::Request req) override;
  void CloseIdleConnections() override;

  // RoundTrip, telling whether the answer is the file joined from pieces
  // (`joined`) or the origin's own answer passed on unchanged (an origin
  // that ignores ranges answers 200 with the whole file).
  struct Answer {
    tavro::base::http::Response resp;
    bool joined = false;
  };
  boost::asio::awaitable<base::Result<Answer>> Fetch(const base::Context& ctx, tavro::base::http::Request req);

  // The rest of a file of `total` bytes (-1: not known) from byte `from` on,
  // in pieces with `validator` as "If-Range": the body of a transfer that was
  // cut after its first `from` bytes had gone out. The pieces are fetched in the background
  // on a strand of `ex`'s; a failure ends the body with an error.
  tavro::base::http::BodyPtr Continue(const boost::asio::any_io_executor& ex, const base::Context& ctx, const tavro::base::http::Request& req,
                         int64_t from, int64_t total, std::string validator);

  const Pieces& pieces() const { return pieces_; }
  const std::shared_ptr<tavro::base::http::RoundTripper>& base() const { return base_; }

 private:
  std::shared_ptr<tavro::base::http::RoundTripper> base_;
  // base_ as an opener of connections ahead of their requests, when it is one.
  std::shared_ptr<tavro::base::http::ConnOpener> opener_;
  Pieces pieces_;
  base::Duration attemptLimit_;
};

}  // namespace tavro::altls
