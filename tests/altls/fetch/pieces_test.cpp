/*
 * Tests a transport that fetches a file as a series of range requests and hands the caller one
 * ordinary 200 response. The small parts come first: bounding the settings, parsing Content-Range,
 * choosing the parallel level and building a piece's request. The download tests then put a
 * piecedTransport over a DirectTransport to a RangeOrigin, whose plan can spoil, delay or stall
 * chosen answers and whose record of requests is examined afterwards. A failure before the
 * response is out appears in err, a later one in bodyErr. Tests of pausing, pacing and cancelling
 * read the body by hand inside RunCo, so that they control when reading happens.
 */
#include "altls/fetch/pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "altls/core/diagnosis.h"
#include "altls/fetch/pieces_testkit.h"
#include "base/context_asio.h"
#include "base/gofmt.h"
#include "support/testsupport.h"

namespace asio = boost::asio;
namespace http = tavro::base::http;

using namespace std::chrono_literals;

namespace tavro::altls {
namespace {

namespace bhttp = boost::beast::http;
using base::Context;
using testing::DirectTransport;
using testing::Fetch;
using testing::Fetched;
using testing::FetchThrough;
using testing::RangeFile;
using testing::RangeOrigin;
using testing::RunCo;
using testing::SeenRequest;

constexpr const char* kLastModified = "Mon, 01 Jan 2024 00:00:00 GMT";

// The seed is fixed, so files of one size differ only in their ETag and date.
RangeFile File(size_t n, std::string etag = "\"v1\"", std::string lastModified = kLastModified) {
  return RangeFile{testing::PseudoRandomBytes(n, 1), std::move(etag), std::move(lastModified)};
}

// The requests for later pieces (those not starting at 0), by start.
std::vector<SeenRequest> LaterPieces(const RangeOrigin& origin) {
  // Retries of a piece stay as separate entries with the same start, which lets a test count the
  // tries.
  std::vector<SeenRequest> out;
  for (const auto& r : origin.Seen()) {
    if (r.start > 0) out.push_back(r);
  }
  // Pieces are asked for in parallel, so their order of arrival says nothing about their place in
  // the file.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return out;
}

// ---- settings and small parts ----

TEST(PiecesSettings, NormalizedKeepsWithinTheLimits) {
  struct Case {
    Pieces in;
    Pieces want;
  };
  // Size is held to 1024 to 65536, parallelism to 1 to 16 and the delay to 0 to 5 seconds, each on
  // its own: 100000/99/9s becomes 65536/16/5s. A size of zero or less means off and clears the
  // other two fields as well.
  const Case cases[] = {
      {{500, 0, -1s}, {1024, 1, 0s}},
      {{14000, 8, 0s}, {14000, 8, 0s}},
      {{100000, 99, 9s}, {65536, 16, 5s}},
      {{0, 8, 2s}, {0, 0, 0s}},
      {{-5, 8, 2s}, {0, 0, 0s}},
      {{2048, 3, 250ms}, {2048, 3, 250ms}},
  };
  for (const auto& c : cases) {
    Pieces got = c.in.Normalized();
    EXPECT_EQ(got, c.want) << c.in.Size << "/" << c.in.Parallel;
  }
  EXPECT_TRUE(DefaultPieces.On());
  EXPECT_EQ(DefaultPieces, (Pieces{14000, 8, 0s}));
  EXPECT_FALSE(Pieces{}.On());
}

TEST(PiecesSettings, AChoiceStandsForTheDefaultsOrItsBoundedSelf) {
  struct Case {
    Pieces in;
    Pieces want;
  };
  // A size of zero or less selects the defaults as a whole, so the 3 and 200ms beside -5 are
  // dropped. With a positive size the choice is bounded field by field, as 100/40/9s becomes
  // 1024/16/5s.
  const Case cases[] = {
      {{-5, 3, 200ms}, DefaultPieces},
      {{0, 16, 5s}, DefaultPieces},
      {{100, 40, 9s}, {1024, 16, 5s}},
      {{5000, 0, -1s}, {5000, 1, 0s}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.in.Chosen(), c.want) << c.in.Size << "/" << c.in.Parallel;
    EXPECT_EQ(c.in.Chosen().Chosen(), c.in.Chosen()) << "a choice is its own choice";
  }
}

TEST(ContentRange, Parse) {
  struct Case {
    const char* text;
    bool ok;
    int64_t start, end, total;
  };
  // The end is inclusive, so a total equal to the end is already wrong: a file of 13999 bytes ends
  // at offset 13998. An unknown total parses as -1 and is left for the caller to judge. Blanks
  // around the whole text are allowed, a second one after the unit is not, and the unit is
  // case-sensitive.
  const Case cases[] = {
      {"bytes 0-13999/100000", true, 0, 13999, 100000},
      {"  bytes 5-5/6\t", true, 5, 5, 6},
      {"bytes 0-13999/*", true, 0, 13999, -1},
      {"bytes 0-13999/13999", false},  // total must exceed end
      {"bytes 10-9/100", false},
      {"Bytes 0-1/2", false},
      {"bytes  0-1/2", false},
      {"bytes 0-1", false},
      {"bytes -1-5/10", false},
      {"bytes 0-x/10", false},
      {"bytes 0-1/2x", false},
      {"bytes 0-1/-2", false},
      {"bytes */100", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = parseContentRange(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << '"' << c.text << '"';
    // Rejected rows give no numbers, so only rows that should parse have theirs compared.
    if (got && c.ok) {
      EXPECT_EQ(got->start, c.start) << c.text;
      EXPECT_EQ(got->end, c.end) << c.text;
      EXPECT_EQ(got->total, c.total) << c.text;
    }
  }
}

TEST(ParallelFrom, ContextValueThenFallbackThenOne) {
  Context bg;
  EXPECT_EQ(parallelFrom(bg, 8), 8);
  EXPECT_EQ(parallelFrom(bg, 0), 1);
  EXPECT_EQ(parallelFrom(bg, -3), 1);
  EXPECT_EQ(parallelFrom(WithParallel(bg, 4), 8), 4);
  EXPECT_EQ(parallelFrom(WithParallel(bg, 0), 8), 8);
  // The inner -1 hides the outer 2, and being unusable it leads to the fallback of 8, not back to
  // the 2.
  EXPECT_EQ(parallelFrom(WithParallel(WithParallel(bg, 2), -1), 8), 8);
}

TEST(PieceRequest, AsksForOneRangeOfTheIdentityEncoding) {
  http::Request req = testing::GetRequest("/a?b=c");
  req.header.set(bhttp::field::accept_encoding, "gzip, br");
  req.header.set(bhttp::field::if_range, "\"stale\"");
  req.header.set("X-Keep", "yes");

  // Both ends are inclusive, so 14000 to 27999 is the second piece of 14000 bytes. Ranges count
  // bytes of the encoded form, which is why the caller's gzip has to give way to identity before
  // pieces can be joined.
  http::Request p = pieceRequest(req, 14000, 27999, "\"v1\"");
  EXPECT_EQ(p.header[bhttp::field::range], "bytes=14000-27999");
  EXPECT_EQ(p.header[bhttp::field::accept_encoding], "identity");
  EXPECT_EQ(p.header[bhttp::field::if_range], "\"v1\"");
  EXPECT_EQ(p.header["X-Keep"], "yes");
  EXPECT_EQ(p.header.target(), "/a?b=c");
  EXPECT_EQ(p.header[bhttp::field::host], "site.ulvo");
  EXPECT_EQ(p.host, "site.ulvo");

  http::Request q = pieceRequest(req, 0, 13999, "");
  EXPECT_EQ(q.header.count(bhttp::field::if_range), 0u) << "an old If-Range must not survive";
  // The original is untouched.
  EXPECT_EQ(req.header.count(bhttp::field::range), 0u);
  EXPECT_EQ(req.header[bhttp::field::if_range], "\"stale\"");
}

// ---- whole downloads ----

TEST(Pieced, SmallFileIsOneRequest) {
  RangeFile file = File(10000);
  RangeOrigin origin(file);
  piecedTransport pt(std::make_shared<DirectTransport>(origin.endpoint()), DefaultPieces);
  // The file is smaller than a piece, so the first request already brings all of it. The partial
  // answer is turned into a plain 200 with the full length and no Content-Range.
  Fetched got = FetchThrough(pt);

  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.header.reason(), "OK");
  EXPECT_EQ(got.header[bhttp::field::content_length], "10000");
  EXPECT_EQ(got.header.count(bhttp::field::content_range), 0u);
  EXPECT_EQ(got.contentLength, 10000u);
  EXPECT_FALSE(got.bodyErr) << got.bodyErr.text();
  EXPECT_TRUE(got.body == file.data);
  auto seen = origin.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // The full piece is asked for even though the file ends sooner, since the size is not known
  // until the origin answers.
  EXPECT_EQ(seen[0].range, "bytes=0-13999");
}

TEST(Pieced, JoinsPiecesInOrderIntoOneResponse) {
  RangeFile file = File(100000);
  RangeOrigin origin(file);
  piecedTransport pt(std::make_shared<DirectTransport>(origin.endpoint()), DefaultPieces);
  Fetched got = FetchThrough(pt);

  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.header[bhttp::field::content_length], "100000");
  EXPECT_EQ(got.header["X-Origin"], "range") << "the origin's own headers pass on";
  EXPECT_FALSE(got.bodyErr) << got.bodyErr.text();
  EXPECT_TRUE(got.body == file.data);

  auto seen = origin.Seen();
  // 100000 bytes in pieces of 14000 make seven full pieces and one of 2000.
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0].range, "bytes=0-13999");
  // The first request has no validator to send; the ETag comes with its answer and guards the
  // later pieces.
  EXPECT_EQ(seen[0].ifRange, "");
  auto later = LaterPieces(origin);
  ASSERT_EQ(later.size(), 7u);
  for (size_t i = 0; i < later.size(); ++i) {
    int64_t start = 14000 * static_cast<int64_t>(i + 1);
    // The last piece is cut at the end of the file: for i = 6 the start is 98000 and the end is
    // 99999 instead of 111999.
    EXPECT_EQ(later[i].range, base::Sprintf("bytes=%d-%d", start, std::min<int64_t>(start + 13999, 99999)));
    EXPECT_EQ(later[i].ifRange, "\"v1\"");
  }
  for (const auto& r : seen) EXPECT_EQ(r.acceptEncoding, "identity");
}

TEST(Pieced, IfRangeUsesOnlyAStrongValidator) {
  struct Case {
    const char* etag;
    const char* lastModified;
    const char* want;
  };
  // HTTP does not allow a weak ETag in If-Range, so the date takes its place. With neither, pieces
  // go out without If-Range, and the download still completes.
  const Case cases[] = {
      {"\"v1\"", kLastModified, "\"v1\""},
      {"W/\"v1\"", kLastModified, kLastModified},
      {"", kLastModified, kLastModified},
      {"W/\"v1\"", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    RangeFile file = File(30000, c.etag, c.lastModified);
    RangeOrigin origin(file);
    piecedTransport pt(std::make_shared<DirectTransport>(origin.endpoint()), Pieces{14000, 2, 0s});
    Fetched got = FetchThrough(pt);
    EXPECT_TRUE(got.body == file.data) << c.etag;
    auto later = LaterPieces(origin);
    // 30000 bytes give later pieces at 14000 and 28000.
    ASSERT_EQ(later.size(), 2u);
    for (const auto& r : later) EXPECT_EQ(r.ifRange, c.want) << "etag " << c.etag;
  }
}

TEST(Pieced, OtherRequestsGoThroughUnchanged) {
  struct Case {
    const char* method;
    const char* range;
    unsigned status;
    size_t from, len;  // the body expected, as a slice of the file
  };
  // Only a GET without a range of its own is split. These three must each reach the origin as a
  // single request, even where the body of 50000 bytes would fill several pieces.
  const Case cases[] = {
      {"HEAD", nullptr, 200, 0, 0},
      {"POST", nullptr, 200, 0, 50000},
      {"GET", "bytes=5-9", 206, 5, 5},
  };
  for (const auto& c : cases) {
    RangeFile file = File(50000);
    RangeOrigin origin(file);
    piecedTransport pt(std::make_shared<DirectTransport>(origin.endpoint()), DefaultPieces);
    Fetched got = FetchThrough(pt, c.method, c.range);
    ASSERT_FALSE(got.err) << c.method;
    EXPECT_EQ(got.status, c.status) << c.method;
    EXPECT_TRUE(got.body == file.data.substr(c.from, c.len)) << c.method;
    auto seen = origin.Seen();
    ASSERT_EQ(seen.size(), 1u) << c.method;
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].range, c.range ? c.range : "") << c.method;
    // An empty Accept-Encoding shows that the request was not rewritten, since requests for pieces
    // carry identity.
    EXPECT_EQ(seen[0].acceptEncoding, "") << c.method;
  }
}

TEST(Pieced, OriginThatIgnoresRangesIsPassedThrough) {
  RangeFile file = File(50000);
  RangeOrigin origin(file);
  // The origin answers the first range request with a 200 and the whole file. That answer is
  // already what the caller wants, so it is handed on as it is.
  origin.SetPlan([](const SeenRequest&) { return testing::Answer{.ignoreRange = true}; });
  piecedTransport pt(std::make_shared<DirectTransport>(origin.endpoint()), DefaultPieces);
  Fetched got = FetchThrough(pt);
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.status, 200u);
  EXPECT_TRUE(got.body == file.data);
  EXPECT_EQ(origin.SeenCount(), 1u) << "no further pieces after a 200";
}

TEST(Pieced, FirstAnswerThatCannotBeContinuedFails) {
  // The reasons in turn: the total is unknown, the piece does not start at 0, the total is absent,
  // the unit is not bytes.
  const char* ranges[] = {"bytes 0-13999/*", "bytes 1-14000/50000", "bytes 0-13999", "items 0-13999/50000"};
  for (const char* cr : ranges) {
    RangeOrigin origin(File(50000));
    origin.SetPlan([cr](const SeenRequest&) { return testing::Answer{.contentRange = cr}; });
    piecedTransport pt(std::make_shared<DirectTransport>(origin.endpoint()), DefaultPieces);
    Fetched got = FetchThrough(pt);
    // The error comes in place of a response, because no status has been handed out yet. The
    // single request seen shows that such an answer is not retried.
    ASSERT_TRUE(got.err) << cr;
    EXPECT_TRUE(got.err.Is(errPieces)) << cr;
    EXPECT_EQ(got.err.text(),
              "fetching in pieces failed: the site answered a piece we cannot continue (" + base::Quote(cr) + ")");
    EXPECT_EQ(origin.SeenCount(), 1u) << cr;
  }
}

// Once the 200 is out, a broken piece can only end the body early, with the
// error; the browser is never handed a silently short file.
TEST(Pieced, BrokenPiecesEndTheBodyWithTheirError) {
  struct Case {
    const char* name;
    int64_t badStart;          // the piece that misbehaves
    const char* contentRange;  // sent instead of the true one, when set
    int64_t bodyDelta;
    bool changeFile;
    std::string want;
  };
  // Pieces are 14000 bytes, so a delta of -1 carries 13999. A later piece with 3 bytes too many is
  // reported as 14001, since one extra byte settles it, while the first piece is reported with its
  // full 14005. In the second case only the total is off, by one, and that alone makes the range
  // wrong.
  const Case cases[] = {
      {"file changed", 14000, nullptr, 0, true,
       "fetching in pieces failed: bytes 14000-27999 answered 200 (the file may have changed)"},
      {"other range", 14000, "bytes 14000-27999/49999", 0, false,
       "fetching in pieces failed: asked for 14000-27999/50000, got \"bytes 14000-27999/49999\""},
      {"short piece", 14000, nullptr, -1, false, "fetching in pieces failed: bytes 14000-27999 carried 13999"},
      {"long piece", 14000, nullptr, 3, false, "fetching in pieces failed: bytes 14000-27999 carried 14001"},
      {"short first piece", 0, nullptr, -10, false,
       "fetching in pieces failed: the first piece carried 13990 bytes of 14000"},
      {"long first piece", 0, nullptr, 5, false,
       "fetching in pieces failed: the first piece carried 14005 bytes of 14000"},
  };
  for (const auto& c : cases) {
    RangeFile file = File(50000);
    RangeOrigin origin(file);
    // A new ETag and date mark this as another file, so the If-Range value taken from the first
    // answer no longer matches.
    RangeFile changed = File(50000, "\"v2\"", "Tue, 02 Jan 2024 00:00:00 GMT");
    origin.SetPlan([&](const SeenRequest& r) {
      if (r.start != c.badStart) return testing::Answer{};
      // The file is swapped just before the answer to the second piece, so the origin replies with
      // a 200 and the whole new file instead of a range.
      if (c.changeFile) origin.SetFile(changed);
      testing::Answer a;
      if (c.contentRange) a.contentRange = c.contentRange;
      a.bodyDelta = c.bodyDelta;
      return a;
    });
    piecedTransport pt(std::make_shared<DirectTransport>(origin.endpoint()), Pieces{14000, 2, 0s});
    Fetched got = FetchThrough(pt);
    ASSERT_FALSE(got.err) << c.name << ": " << got.err.text();
    EXPECT_EQ(got.status, 200u) << c.name;
    // The full length has been promised by now, so a body that just stopped would be a short file;
    // the error must come with it.
    EXPECT_EQ(got.header[bhttp::field::content_length], "50000") << c.name;
    ASSERT_TRUE(got.bodyErr) << c.name << ": the body ended without an error";
    EXPECT_TRUE(got.bodyErr.Is(errPieces)) << c.name;
    EXPECT_EQ(got.bodyErr.text(), c.want) << c.name;
    EXPECT_LT(got.body.size(), file.data.size()) << c.name;
    // Limits the body to the first piece: a longer one would not equal a slice of at most 14000
    // bytes. Nothing from a bad second piece may reach the reader.
    EXPECT_TRUE(got.body == file.data.substr(0, std::min<size_t>(got.body.size(), 14000))) << c.name;
    if (c.badStart > 0) {
      auto later = LaterPieces(origin);
      // The same start appears once per try, so the count of equal starts is the number of tries.
      EXPECT_EQ(std::count_if(later.begin(), later.end(), [&](const auto& r) { return r.start == c.badStart; }),
                pieceTries)
          << c.name << ": a failing piece is tried three times";
    }
  }
}

TEST(Pieced, APieceIsTriedThreeTimesUnderItsOwnLimit) {
  struct Case {
    int stalls;
    bool whole;
  };
  // With two stalls the third try brings the piece and the file is whole. With three stalls no try
  // is left and the body ends in an error.
  for (const Case c : {Case{2, true}, Case{3, false}}) {
    RangeFile file = File(40000);
    RangeOrigin origin(file);
    std::atomic<int> tries{0};
    origin.SetPlan([&](const SeenRequest& r) {
      testing::Answer a;
      // The counter moves only for the piece at 14000, because the start is tested first. A
      // stalled answer sends 100 bytes and then nothing more.
      if (r.start == 14000 && ++tries <= c.stalls) a.stallAfter = 100;
      return a;
    });
    // The 300ms limit applies to one try and not to the download; otherwise the first stall would
    // leave no time for the two tries after it.
    piecedTransport pt(std::make_shared<DirectTransport>(origin.endpoint()), Pieces{14000, 2, 0s}, 300ms);
    Fetched got = FetchThrough(pt);
    EXPECT_EQ(tries.load(), 3) << c.stalls;
    if (c.whole) {
      EXPECT_FALSE(got.bodyErr) << got.bodyErr.text();
      EXPECT_TRUE(got.body == file.data);
    } else {
      ASSERT_TRUE(got.bodyErr);
      // The reader gets the deadline error of the piece's limit, although the request's own
      // context has none.
      EXPECT_TRUE(got.bodyErr.Is(base::ErrDeadlineExceeded)) << got.bodyErr.text();
    }
  }
}

TEST(Pieced, DelayPacesLaterPiecesAndTheSecondWaitsForTheFirst) {
  // Five pieces of 1024 bytes, four of them after the first.
  RangeFile file = File(5 * 1024);
  RangeOrigin origin(file);
  const auto delay = 150ms;
  piecedTransport pt(std::make_shared<DirectTransport>(origin.endpoint()), Pieces{1024, 4, delay});
  RunCo([&]() -> asio::awaitable<void> {
    Context bg;
    auto req = testing::GetRequest();
    auto resp = co_await pt.RoundTrip(bg, std::move(req));
    EXPECT_TRUE(resp);
    // ASSERT_TRUE cannot be used here, since its plain return is not allowed in a coroutine. The
    // expectation above records the failure and this line leaves.
    if (!resp) co_return;
    // Longer than the 150ms delay, so pacing alone cannot explain why the second piece has not
    // been asked for. What holds it back is that nobody has read the body yet.
    co_await testing::Nap(200ms);
    EXPECT_EQ(origin.SeenCount(), 1u) << "the second piece waits until the first has been handed over";
    auto all = co_await http::ReadAll(*resp->body, 1 << 20);
    EXPECT_TRUE(all.value_or("") == file.data);
  }());
  auto later = LaterPieces(origin);
  ASSERT_EQ(later.size(), 4u);
  // Starts are spaced by the delay; arrival adds a little loopback latency to
  // the first one, hence the allowance.
  for (size_t k = 1; k < later.size(); ++k) {
    // Times are measured from the first later piece. For k = 3 the gap must be at least 450 - 100
    // = 350ms; without pacing the pieces would arrive almost together.
    EXPECT_GE(later[k].at - later[0].at, delay * static_cast<int>(k) - 100ms) << "piece " << k;
  }
}

// The next pieces' connections open while the current pieces transfer, so a
// slot whose piece ends goes on at once; yet no more pieces are asked for at
// once than the level allows, and every connection opened carries a piece.
TEST(Pieced, ConnectionsOpenAheadWithinTheLevel) {
  RangeFile file = File(24 * 1024);
  RangeOrigin origin(file);
  // The delay keeps later pieces open long enough to overlap, so the peak counts below mean
  // something.
  origin.SetPlan([](const SeenRequest& r) { return testing::Answer{.delay = r.start > 0 ? 30ms : 0ms}; });
  const int64_t P = 3;
  auto direct = std::make_shared<DirectTransport>(origin.endpoint());
  piecedTransport pt(direct, Pieces{1024, P, 0s});
  Fetched got = FetchThrough(pt);

  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_FALSE(got.bodyErr) << got.bodyErr.text();
  EXPECT_TRUE(got.body == file.data);
  // This counts requests awaiting an answer, while the next checks count open connections. Only
  // connections may exceed the level, by those opened ahead and one that is still closing.
  EXPECT_LE(origin.maxInFlight(), P) << "pieces asked for at once";
  EXPECT_GT(origin.maxLive(), P) << "connections opened ahead";
  // The first piece's own connection may still be closing as the rest's open.
  EXPECT_LE(origin.maxLive(), P + std::min(P, piecesOpenedAhead) + 1);
  EXPECT_EQ(origin.accepted(), static_cast<int>(origin.SeenCount())) << "a connection opened but never used";
  EXPECT_EQ(direct->dials(), origin.accepted());
  // The origin notices closed connections a little later, so the count is polled for up to 2
  // seconds instead of being read once.
  for (int i = 0; i < 200 && origin.live() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(origin.live(), 0);
}

// A download tells how high its level climbed, also when it fails later:
// the failure is then recorded at that level, not the one it started at.
TEST(Pieced, ADownloadTellsTheLevelItReached) {
  RangeFile file = File(16 * 1024);
  RangeOrigin origin(file);
  // The late pieces fail for good: the origin answers them with the whole file.
  origin.SetPlan([](const SeenRequest& r) { return testing::Answer{.ignoreRange = r.start >= 12 * 1024}; });
  piecedTransport pt(std::make_shared<DirectTransport>(origin.endpoint()), Pieces{1024, 4, 0s});
  // Shared ownership lets the test read the level after the download and its context are gone.
  auto reached = std::make_shared<std::atomic<int64_t>>(1);
  Fetched got = RunCo([&]() -> asio::awaitable<Fetched> {
    // Starts at level 1, below the 4 the transport is configured with, so there is room to climb:
    // 1, 2, 4. The 12 good pieces before the failing ones give it time to get there.
    Context ctx = WithLevelReached(WithParallel(Context(), 1), reached);
    co_return co_await Fetch(pt, ctx);
  }());
  ASSERT_FALSE(got.err) << got.err.text();
  ASSERT_TRUE(got.bodyErr);
  EXPECT_TRUE(got.bodyErr.Is(errPieces)) << got.bodyErr.text();
  EXPECT_EQ(reached->load(), 4) << "from 1 by doubling, up to the configured parallelism";
}

// A browser that stops reading pauses the download with at most 2 × P pieces
// fetched ahead; reading on resumes it.
TEST(Pieced, AReaderThatStopsHoldsAtMostTwicePPiecesAhead) {
  RangeFile file = File(64 * 1024);
  RangeOrigin origin(file);
  const int64_t P = 3;
  piecedTransport pt(std::make_shared<DirectTransport>(origin.endpoint()), Pieces{1024, P, 0s});
  RunCo([&]() -> asio::awaitable<void> {
    Context bg;
    auto req = testing::GetRequest();
    auto resp = co_await pt.RoundTrip(bg, std::move(req));
    EXPECT_TRUE(resp);
    if (!resp) co_return;
    // Reading exactly the first piece lets the later ones start; after that the test stops
    // reading.
    std::string head = co_await testing::ReadSome(*resp->body, 1024);
    EXPECT_TRUE(head == file.data.substr(0, 1024));

    // The first piece plus twice the level: 1 + 2 * 3 = 7 requests.
    const size_t bound = 1 + pieceAheadMult * P;
    // Waits up to 5 seconds for the bound to be reached. The pause after it gives a request too
    // many the time to show up.
    for (int i = 0; i < 500 && origin.SeenCount() < bound; ++i) co_await testing::Nap(10ms);
    co_await testing::Nap(300ms);
    EXPECT_EQ(origin.SeenCount(), bound) << "pieces fetched while nobody reads";

    std::string rest = co_await testing::ReadSome(*resp->body, file.data.size());
    EXPECT_TRUE(head + rest == file.data);
    resp->body->Close();
  }());
  // One request for each of the 64 pieces, so the pause caused none to be fetched twice or
  // dropped.
  EXPECT_EQ(origin.SeenCount(), 64u);
}

// Closing the body or cancelling the request stops the download: the pieces
// in flight are aborted and no new ones start. RunCo returning at all shows
// that no task of the download is left behind.
TEST(Pieced, ABrowserThatLeavesStopsEveryPiece) {
  // Closing the body and cancelling the context are separate ways to leave, and both must end with
  // the same state.
  for (bool closeBody : {true, false}) {
    RangeFile file = File(200 * 1024);
    RangeOrigin origin(file);
    // Later pieces answer their header and then hang.
    origin.SetPlan([](const SeenRequest& r) { return testing::Answer{.stallAfter = r.start > 0 ? 0 : -1}; });
    const int64_t P = 4;
    piecedTransport pt(std::make_shared<DirectTransport>(origin.endpoint()), Pieces{1024, P, 0s});
    size_t seenAtExit = 0;
    RunCo([&]() -> asio::awaitable<void> {
      auto [ctx, cancel] = base::WithCancel(Context());
      auto req = testing::GetRequest();
      auto resp = co_await pt.RoundTrip(ctx, std::move(req));
      EXPECT_TRUE(resp);
      if (!resp) co_return;
      std::string head = co_await testing::ReadSome(*resp->body, 1024);
      EXPECT_EQ(head.size(), 1024u);
      // P pieces in flight, and as many connections opened for the next ones.
      const int open = static_cast<int>(P + std::min(P, piecesOpenedAhead));
      // Both conditions must hold before leaving, so that stopping meets requests in flight as
      // well as connections that are open but unused.
      for (int i = 0; i < 500 && (origin.SeenCount() < 1 + P || origin.live() < open); ++i) {
        co_await testing::Nap(10ms);
      }
      EXPECT_EQ(origin.live(), open);
      seenAtExit = origin.SeenCount();

      if (closeBody) {
        resp->body->Close();
      } else {
        cancel();
        // After a cancel the next read must fail with the cancellation itself, not wait for a
        // stalled piece.
        char c;
        auto r = co_await resp->body->Read(asio::buffer(&c, 1));
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().text();
        }
      }
      for (int i = 0; i < 500 && origin.live() > 0; ++i) co_await testing::Nap(10ms);
      EXPECT_EQ(origin.live(), 0) << "pieces still connected, close=" << closeBody;
      // Gives a piece started by mistake time to reach the origin before the counts are compared
      // below.
      co_await testing::Nap(200ms);
    }());
    EXPECT_EQ(origin.SeenCount(), seenAtExit) << "pieces started after the browser left, close=" << closeBody;
  }
}

}  // namespace
}  // namespace tavro::altls
