#include "altls/fetch/autopieces.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "altls/core/diagnosis.h"
#include "altls/fetch/pieces_testkit.h"
#include "base/context_asio.h"
#include "support/testsupport.h"

namespace asio = boost::asio;

using namespace std::chrono_literals;

namespace tavro::altls {
namespace {

namespace bhttp = boost::beast::http;
using base::Context;
using testing::Answer;
using testing::DirectTransport;
using testing::Fetch;
using testing::Fetched;
using testing::RangeFile;
using testing::RangeOrigin;
using testing::RunCo;
using testing::SeenRequest;
using testing::WaitFor;

// ---- the store ----

struct ClockedMarks {
  ClockedMarks() {
    marks.Now = [this] { return now; };
  }
  base::Clock::time_point now = base::Clock::time_point{} + 1000h;
  PieceMarks marks;
};

TEST(PieceMarks, ASiteWithoutAMarkIsPlainAtLevelOne) {
  ClockedMarks m;
  EXPECT_EQ(m.marks.State("site.ulvo"), StatePlain);
  EXPECT_EQ(m.marks.Level("site.ulvo", 8), 1);
  EXPECT_TRUE(m.marks.Names(StatePlain).empty());
}

TEST(PieceMarks, AMarkLivesForItsTTLAndLookupsDoNotRenewIt) {
  for (base::Duration ttl : {base::Duration{0}, base::Duration{10min}}) {
    ClockedMarks m;
    m.marks.TTL = ttl;
    const base::Duration life = ttl > base::Duration{0} ? ttl : DefaultMarkTTL;
    m.marks.Set("site.ulvo", StatePieced);
    m.marks.Climbed("site.ulvo", 8);
    m.now += life - 1s;
    EXPECT_EQ(m.marks.State("site.ulvo"), StatePieced);
    EXPECT_EQ(m.marks.Level("site.ulvo", 8), 2);
    EXPECT_EQ(m.marks.Names(StatePieced), std::vector<std::string>{"site.ulvo"});
    m.now += 1s;  // exactly `until`: no longer live
    EXPECT_EQ(m.marks.State("site.ulvo"), StatePlain);
    EXPECT_EQ(m.marks.Level("site.ulvo", 8), 1) << "level forgotten with the mark";
    EXPECT_TRUE(m.marks.Names(StatePieced).empty());
  }
}

TEST(PieceMarks, ClimbingDoublesUpToTheCapAndRenews) {
  ClockedMarks m;
  m.marks.Set("site.ulvo", StatePieced);
  std::vector<int64_t> levels;
  for (int i = 0; i < 6; ++i) {
    levels.push_back(m.marks.Level("site.ulvo", 8));
    m.marks.Climbed("site.ulvo", 8);
    m.now += 50min;  // each climb renews the mark for a full TTL
  }
  EXPECT_EQ(levels, (std::vector<int64_t>{1, 2, 4, 8, 8, 8}));
  EXPECT_EQ(m.marks.State("site.ulvo"), StatePieced);
  // A lower cap at lookup time wins; a cap below 1 counts as 1.
  EXPECT_EQ(m.marks.Level("site.ulvo", 3), 3);
  EXPECT_EQ(m.marks.Level("site.ulvo", 0), 1);
  m.marks.Climbed("other.ulvo", 0);
  EXPECT_EQ(m.marks.Level("other.ulvo", 8), 1);
}

TEST(PieceMarks, AFallSetsACeilingThatLaterClimbsStayBelow) {
  ClockedMarks m;
  auto climbs = [&](int n) {
    std::vector<int64_t> out;
    for (int i = 0; i < n; ++i) {
      m.marks.Climbed("site.ulvo", 16);
      out.push_back(m.marks.Level("site.ulvo", 16));
    }
    return out;
  };
  m.marks.Set("site.ulvo", StatePieced);
  m.marks.Fell("site.ulvo", 8);
  EXPECT_EQ(m.marks.Level("site.ulvo", 16), 1);
  EXPECT_EQ(climbs(4), (std::vector<int64_t>{2, 4, 7, 7}));
  m.marks.Fell("site.ulvo", 4);  // a lower failure lowers the ceiling
  EXPECT_EQ(climbs(3), (std::vector<int64_t>{2, 3, 3}));
  m.marks.Fell("site.ulvo", 16);  // a higher one does not raise it
  EXPECT_EQ(climbs(3), (std::vector<int64_t>{2, 3, 3}));
  m.marks.Fell("site.ulvo", 1);  // failing at 1 says nothing about a ceiling
  EXPECT_EQ(climbs(2), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(m.marks.State("site.ulvo"), StatePieced) << "climbs and falls keep the state";
  m.marks.Set("site.ulvo", StatePieced);  // Set starts afresh
  EXPECT_EQ(climbs(5), (std::vector<int64_t>{2, 4, 8, 16, 16}));
}

TEST(PieceMarks, NamesAreSortedByteWiseAndLiveOnly) {
  ClockedMarks m;
  m.marks.Set("b.ulvo", StatePieced);
  m.marks.Set("old.ulvo", StatePieced);
  m.now += 30min;
  m.marks.Set("a.ulvo", StatePieced);
  m.marks.Set("Z.ulvo", StatePieced);
  m.marks.Set("c.ulvo", StateBlocked);
  m.now += 31min;  // old.ulvo and b.ulvo expire
  m.marks.Set("b.ulvo", StatePieced);
  EXPECT_EQ(m.marks.Names(StatePieced), (std::vector<std::string>{"Z.ulvo", "a.ulvo", "b.ulvo"}));
  EXPECT_EQ(m.marks.Names(StateBlocked), std::vector<std::string>{"c.ulvo"});
  m.marks.Forget();
  EXPECT_TRUE(m.marks.Names(StatePieced).empty());
  EXPECT_EQ(m.marks.State("c.ulvo"), StatePlain);
}

// ---- the automatic transport against a real origin ----

constexpr const char* kSite = "site.ulvo";
using MarkCalls = std::vector<std::pair<std::string, PieceState>>;
constexpr auto kGap = 300ms;

class AutoPieces : public ::testing::Test {
 protected:
  void Build(size_t fileSize, int64_t cap = 8) {
    file = RangeFile{testing::PseudoRandomBytes(fileSize, 1), "\"v1\"", ""};
    origin = std::make_unique<RangeOrigin>(file);
    auto direct = std::make_shared<DirectTransport>(origin->endpoint());
    auto pieced = std::make_shared<piecedTransport>(direct, Pieces{1024, cap, 0s});
    marks = std::make_shared<PieceMarks>();
    at = std::make_unique<autoTransport>(
        direct, pieced, marks, 1024, cap, kGap,
        [this](const std::string& name, PieceState s) {
          std::lock_guard lock(mu);
          calls.emplace_back(name, s);
        },
        [this](const std::string& name, const base::Error& err) {
          std::lock_guard lock(mu);
          givenUp.emplace_back(name, err);
        });
    at->setStallPoll(50ms);
  }

  Fetched FetchOnce(const char* method = "GET") { return testing::FetchThrough(*at, method); }

  // The whole file reached the browser in one good response, and the site
  // is marked as one to fetch in pieces.
  void ExpectWholeFilePieced(const Fetched& got) {
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.status, 200u);
    EXPECT_FALSE(got.bodyErr) << got.bodyErr.text();
    EXPECT_TRUE(got.body == file.data) << "got " << got.body.size() << " bytes";
    EXPECT_EQ(Calls(), (MarkCalls{{kSite, StatePieced}}));
  }

  MarkCalls Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<std::pair<std::string, base::Error>> GivenUp() {
    std::lock_guard lock(mu);
    return givenUp;
  }

  // Requests the origin got since `from`, and whether each asked for a range.
  std::vector<bool> Ranged(size_t from = 0) {
    std::vector<bool> out;
    auto seen = origin->Seen();
    for (size_t i = from; i < seen.size(); ++i) out.push_back(!seen[i].range.empty());
    return out;
  }

  RangeFile file;
  std::unique_ptr<RangeOrigin> origin;
  std::shared_ptr<PieceMarks> marks;
  std::unique_ptr<autoTransport> at;
  std::mutex mu;
  MarkCalls calls;
  std::vector<std::pair<std::string, base::Error>> givenUp;
};

TEST_F(AutoPieces, AFastSiteStaysPlainAndItsResponseUnchanged) {
  Build(50000);
  Fetched got = FetchOnce();
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.header[bhttp::field::content_length], "50000");
  EXPECT_EQ(got.header[bhttp::field::etag], "\"v1\"");
  EXPECT_FALSE(got.bodyErr) << got.bodyErr.text();
  EXPECT_TRUE(got.body == file.data);
  EXPECT_EQ(Ranged(), std::vector<bool>{false});
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(marks->State(kSite), StatePlain);
}

TEST_F(AutoPieces, AStallingSiteIsAnsweredInPiecesAtOnce) {
  Build(20 * 1024);
  // The plain answer stops short of the read-ahead; ranges flow.
  origin->SetPlan([](const SeenRequest& r) { return Answer{.stallAfter = r.range.empty() ? 500 : -1}; });
  Fetched got = FetchOnce();
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.status, 200u);
  EXPECT_FALSE(got.bodyErr) << got.bodyErr.text();
  EXPECT_TRUE(got.body == file.data) << "the browser gets only the pieced response";
  EXPECT_EQ(Calls(), (MarkCalls{{kSite, StatePieced}}));
  EXPECT_EQ(marks->State(kSite), StatePieced);
  auto ranged = Ranged();
  ASSERT_EQ(ranged.size(), 21u);
  EXPECT_FALSE(ranged[0]);
  EXPECT_EQ(std::count(ranged.begin(), ranged.end(), true), 20);
  EXPECT_EQ(marks->Level(kSite, 8), 2) << "a complete pieced download climbs";
  // The pieces are the browser's request again, field for field.
  for (const SeenRequest& r : origin->Seen()) {
    EXPECT_EQ(r.method + " " + r.target + " " + r.host + " " + r.userAgent, "GET /file.bin site.ulvo tavro-test");
  }
}

// The first pieced download of a site climbs within itself, never above the
// configured parallelism; later downloads start higher, 1, 2, 4, 8, 8.
TEST_F(AutoPieces, APiecedSiteClimbsWithinAndAcrossDownloadsUpToTheCap) {
  const int64_t cap = 4;
  Build(64 * 1024, cap);
  // Each later piece takes a moment, so that pieces in parallel overlap at
  // the origin.
  origin->SetPlan([](const SeenRequest& r) { return Answer{.delay = r.start > 0 ? 30ms : 0ms}; });
  marks->Set(kSite, StatePieced);
  for (int64_t level : {1, 2, 4, 4}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(marks->Level(kSite, cap), level);
    origin->ResetMaxInFlight();
    Fetched got = FetchOnce();
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_TRUE(got.body == file.data) << got.bodyErr.text();
    EXPECT_LE(origin->maxInFlight(), cap) << "never above the configured parallelism";
    EXPECT_GT(origin->maxInFlight(), 1) << "the download climbed from level " << level;
    EXPECT_TRUE(WaitFor([&] { return marks->Level(kSite, cap) == std::min<int64_t>(level * 2, cap); }));
  }
  EXPECT_TRUE(Calls().empty()) << "climbing is no change of state";
  EXPECT_EQ(marks->State(kSite), StatePieced);
}

// A piece attempt that fails halves the parallelism: a download whose later
// pieces fail once each at their first attempt never climbs.
TEST_F(AutoPieces, AFailedPieceBacksTheDownloadDown) {
  Build(32 * 1024, 8);
  auto tries = std::make_shared<std::mutex>();
  auto seenStarts = std::make_shared<std::set<int64_t>>();
  origin->SetPlan([tries, seenStarts](const SeenRequest& r) {
    std::lock_guard lock(*tries);
    bool first = r.start > 0 && seenStarts->insert(r.start).second;
    return Answer{.closeAfter = first ? 10 : -1, .delay = r.start > 0 ? 20ms : 0ms};
  });
  marks->Set(kSite, StatePieced);
  origin->ResetMaxInFlight();
  Fetched got = FetchOnce();
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_TRUE(got.body == file.data) << got.bodyErr.text();
  EXPECT_EQ(origin->maxInFlight(), 1) << "every piece failed once: the level stays at 1";
}

TEST_F(AutoPieces, ASiteWhosePiecesStallTooIsGivenUp) {
  Build(20 * 1024);
  origin->SetPlan([](const SeenRequest& r) {
    if (r.range.empty()) return Answer{.stallAfter = 500};
    return Answer{.stallAfter = r.start > 0 ? 0 : -1};
  });
  Fetched got = FetchOnce();
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.status, 200u);
  EXPECT_TRUE(got.bodyErr) << "a stalled body must end with an error";
  EXPECT_EQ(Calls(), (MarkCalls{{kSite, StatePieced}, {kSite, StateBlocked}}));
  EXPECT_EQ(marks->State(kSite), StateBlocked);
  EXPECT_EQ(marks->Level(kSite, 8), 1);

  // From now on requests go out plain, and never hang: one that stalls
  // before anything reached the browser is answered with the explanation,
  // one that stalls later ends at the gap and is told as given up.
  size_t before = origin->SeenCount();
  Fetched early = FetchOnce();
  ASSERT_TRUE(early.err);
  EXPECT_TRUE(early.err.Is(ErrNetworkCuts)) << early.err.text();
  EXPECT_EQ(Diagnose(kSite, early.err, false).Kind, "network_cuts");
  EXPECT_TRUE(GivenUp().empty()) << "a page is told by the bridge, not here";

  origin->SetPlan([](const SeenRequest&) { return Answer{.stallAfter = 3000}; });
  Fetched late = FetchOnce();
  ASSERT_FALSE(late.err) << late.err.text();
  EXPECT_TRUE(late.bodyErr) << "ended at the gap, incomplete";
  EXPECT_TRUE(late.body == file.data.substr(0, 3000));
  auto givenUp = GivenUp();
  ASSERT_EQ(givenUp.size(), 1u);
  EXPECT_EQ(givenUp[0].first, kSite);
  EXPECT_TRUE(givenUp[0].second.Is(ErrNetworkCuts)) << givenUp[0].second.text();

  EXPECT_EQ(Ranged(before), (std::vector<bool>{false, false}));
  EXPECT_EQ(Calls().size(), 2u) << "no further mark";
  EXPECT_EQ(marks->State(kSite), StateBlocked);
}

TEST_F(AutoPieces, APiecedTransportErrorBlocksTheSite) {
  Build(20 * 1024);
  marks->Set(kSite, StatePieced);
  origin->SetPlan([](const SeenRequest&) { return Answer{.contentRange = "bytes 0-1023/*"}; });
  Fetched got = FetchOnce();
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err.Is(errPieces)) << got.err.text();
  EXPECT_EQ(Calls(), (MarkCalls{{kSite, StateBlocked}}));
  EXPECT_EQ(marks->State(kSite), StateBlocked);
}

TEST_F(AutoPieces, OtherMethodsGoPlainAndChangeNothing) {
  Build(20 * 1024);
  marks->Set(kSite, StatePieced);
  for (const char* method : {"HEAD", "POST"}) {
    Fetched got = FetchOnce(method);
    ASSERT_FALSE(got.err) << method;
    EXPECT_EQ(got.status, 200u) << method;
  }
  EXPECT_EQ(Ranged(), (std::vector<bool>{false, false}));
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(marks->State(kSite), StatePieced);
  EXPECT_EQ(marks->Level(kSite, 8), 1);
}

TEST_F(AutoPieces, ABodyTheBrowserClosesEarlyGainsNoLevelAndReportsNothing) {
  Build(64 * 1024);
  marks->Set(kSite, StatePieced);
  RunCo([&]() -> asio::awaitable<void> {
    Context bg;
    auto req = testing::GetRequest();
    auto resp = co_await at->RoundTrip(bg, std::move(req));
    EXPECT_TRUE(resp);
    if (!resp) co_return;
    std::string head = co_await testing::ReadSome(*resp->body, 2048);
    EXPECT_TRUE(head == file.data.substr(0, 2048));
    resp->body->Close();
    co_await testing::Nap(kGap * 2);  // long enough for a watcher to have fired
  }());
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(marks->State(kSite), StatePieced);
  EXPECT_EQ(marks->Level(kSite, 8), 1);
}

// How an answer to a plain request breaks off after `n` body bytes.
struct CutKind {
  const char* name;
  Answer (*answer)(int64_t n);
};
const CutKind kCuts[] = {
    {"stall", [](int64_t n) { return Answer{.stallAfter = n}; }},
    {"close short of the length", [](int64_t n) { return Answer{.closeAfter = n}; }},
    {"close before the last chunk", [](int64_t n) { return Answer{.closeAfter = n, .chunked = true}; }},
    {"reset", [](int64_t n) { return Answer{.resetAfter = n}; }},
};

// A plan that cuts the first, plain transfer as `cut` does after `at` body
// bytes and answers every piece in full.
std::function<Answer(const SeenRequest&)> CutFirstTransfer(const CutKind& cut, int64_t at) {
  return [answer = cut.answer, at](const SeenRequest& r) { return r.range.empty() ? answer(at) : Answer{}; };
}

// Cut before the read-ahead is complete, nothing has gone to the browser:
// the same request is answered in pieces, whatever the way of the cut.
TEST_F(AutoPieces, ACutBeforeTheProbeIsAnsweredInPiecesAtOnce) {
  std::vector<CutKind> cuts(std::begin(kCuts), std::end(kCuts));
  cuts.push_back({"reset right after the request", [](int64_t) { return Answer{.resetAtOnce = true}; }});
  for (const CutKind& cut : cuts) {
    SCOPED_TRACE(cut.name);
    Build(20 * 1024);
    origin->SetPlan(CutFirstTransfer(cut, 500));
    Fetched got = FetchOnce();
    ASSERT_NO_FATAL_FAILURE(ExpectWholeFilePieced(got));
    auto ranged = Ranged();
    ASSERT_EQ(ranged.size(), 21u);
    EXPECT_FALSE(ranged[0]);
    calls.clear();
  }
}

// Cut after the head has gone to the browser, from an origin that serves
// ranges and names its file's version: the transfer goes on in pieces from
// the byte where it stopped, in the same response; the site is marked.
TEST_F(AutoPieces, ACutTransferGoesOnInPiecesFromWhereItStopped) {
  for (const CutKind& cut : kCuts) {
    SCOPED_TRACE(cut.name);
    Build(20 * 1024);
    // Past the read-ahead (and, chunked, past a whole chunk), then the cut.
    origin->SetPlan(CutFirstTransfer(cut, 6000));
    Fetched got = FetchOnce();
    ASSERT_NO_FATAL_FAILURE(ExpectWholeFilePieced(got));
    auto seen = origin->Seen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_TRUE(seen[0].range.empty());
    int64_t from = seen[1].start;
    EXPECT_GT(from, 1024) << "the pieces start where the plain transfer stopped";
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].ifRange, "\"v1\"") << "piece " << i;
      EXPECT_GE(seen[i].start, from) << "piece " << i;
    }
    EXPECT_EQ(marks->State(kSite), StatePieced);
    EXPECT_TRUE(WaitFor([&] { return marks->Level(kSite, 8) == 2; })) << "the pieced rest completed";
    calls.clear();
  }
}

// Without a validator the rest cannot be asked for safely: the transfer ends
// incomplete (never as a clean short body) and the next request is pieced.
TEST_F(AutoPieces, ACutTransferWithoutAValidatorEndsIncomplete) {
  for (const CutKind& cut : kCuts) {
    SCOPED_TRACE(cut.name);
    Build(20 * 1024);
    origin->SetFile(RangeFile{file.data, "", ""});
    origin->SetPlan(CutFirstTransfer(cut, 6000));
    Fetched got = FetchOnce();
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.status, 200u);
    EXPECT_TRUE(got.bodyErr) << "the cut must show as an error";
    EXPECT_LT(got.body.size(), file.data.size());
    EXPECT_TRUE(file.data.starts_with(got.body));
    EXPECT_EQ(Calls(), (MarkCalls{{kSite, StatePieced}}));
    EXPECT_EQ(Ranged(), std::vector<bool>{false}) << "that request is not repeated";

    Fetched next = FetchOnce();
    EXPECT_FALSE(next.bodyErr) << next.bodyErr.text();
    EXPECT_TRUE(next.body == file.data);
    auto ranged = Ranged(1);
    EXPECT_EQ(std::count(ranged.begin(), ranged.end(), true), 20);
    calls.clear();
  }
}

// A site that serves no ranges, on a network that cuts its transfer before
// anything reached the browser: pieces cannot help, and the browser gets the
// explanation at once instead of a second wait.
TEST_F(AutoPieces, ASiteWithoutRangesCutEarlyIsExplainedAndBlocked) {
  Build(20 * 1024);
  origin->SetPlan([](const SeenRequest& r) {
    return Answer{.ignoreRange = true, .stallAfter = r.index == 0 ? 500 : -1};
  });
  Fetched got = FetchOnce();
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err.Is(ErrNetworkCuts)) << got.err.text();
  EXPECT_EQ(Calls(), (MarkCalls{{kSite, StatePieced}, {kSite, StateBlocked}}));
  // The plain request is not repeated: after it, only pieces were asked for
  // (the rest from where the read-ahead stood, then the file again).
  auto ranged = Ranged();
  ASSERT_GE(ranged.size(), 2u);
  EXPECT_FALSE(ranged[0]);
  EXPECT_EQ(std::count(ranged.begin(), ranged.end(), false), 1);
}

// A reader that stops asking (a paused video, a paused download) is not a
// network that stalls: only time in which a read waits for the origin counts.
TEST_F(AutoPieces, AReaderThatPausesIsNotCutOrMarked) {
  for (PieceState state : {StatePlain, StatePieced}) {
    SCOPED_TRACE(state);
    Build(64 * 1024);
    if (state == StatePieced) marks->Set(kSite, StatePieced);
    RunCo([&]() -> asio::awaitable<void> {
      Context bg;
      auto req = testing::GetRequest();
      auto resp = co_await at->RoundTrip(bg, std::move(req));
      EXPECT_TRUE(resp);
      if (!resp) co_return;
      std::string got = co_await testing::ReadSome(*resp->body, 2048);
      co_await testing::Nap(kGap * 4);  // several polls of the watcher
      got += co_await testing::ReadSome(*resp->body, file.data.size());
      EXPECT_TRUE(got == file.data) << "got " << got.size() << " bytes";
      resp->body->Close();
    }());
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(marks->State(kSite), state);
    calls.clear();
  }
}

// A browser that goes away mid-download says nothing about the site.
TEST_F(AutoPieces, ABrowserThatCancelsDoesNotBlockTheSite) {
  Build(64 * 1024);
  marks->Set(kSite, StatePieced);
  origin->SetPlan([](const SeenRequest& r) { return Answer{.stallAfter = r.start > 0 ? 0 : -1}; });
  RunCo([&]() -> asio::awaitable<void> {
    auto [ctx, cancel] = base::WithCancel(Context());
    auto req = testing::GetRequest();
    auto resp = co_await at->RoundTrip(ctx, std::move(req));
    EXPECT_TRUE(resp);
    if (!resp) co_return;
    std::string head = co_await testing::ReadSome(*resp->body, 1024);
    EXPECT_EQ(head.size(), 1024u);
    cancel();
    char c;
    auto r = co_await resp->body->Read(asio::buffer(&c, 1));
    EXPECT_FALSE(r);
    resp->body->Close();
  }());
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(marks->State(kSite), StatePieced);
}

}  // namespace
}  // namespace tavro::altls
