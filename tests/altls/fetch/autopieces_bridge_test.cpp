// The automatic piece mode as the bridge runs it: the real keep-alive and
// pieced transports over verified TLS connections to a real origin, with a
// network that freezes transfers in between (the origin itself, or the
// cutting relay).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>

#include "altls/fetch/autopieces.h"
#include "altls/fetch/bridge.h"
#include "altls/core/diagnosis.h"
#include "altls/core/hostonly.h"
#include "http/http_testkit.h"
#include "support/relay.h"
#include "support/testsupport.h"
#include "support/tls_origin.h"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace tavro::testing {
namespace {

using namespace std::chrono_literals;
using altls::PieceState;
using altls::PinSet;

// One pinned name whose origin is at a fixed address.
class OnePin final : public altls::PinSource, public altls::AddrSource {
 public:
  OnePin(std::string pin, std::string addr) : pin_(std::move(pin)), addr_(std::move(addr)) {}
  asio::awaitable<base::Result<PinSet>> PinsFor(const base::Context&, std::string_view) override {
    co_return PinSet{.Digests = {pin_}};
  }
  asio::awaitable<base::Result<std::string>> AddrFor(const base::Context&, std::string_view) override {
    co_return addr_;
  }

 private:
  std::string pin_;
  std::string addr_;
};

class AutoPiecesBridge : public ::testing::Test {
 protected:
  // Serves the bridge, in the automatic mode with the default piece
  // settings, for one site whose connections go to `addr`.
  void Start(const std::string& addr, base::Duration gap, base::Duration hedge = {}) {
    bridge = std::make_shared<altls::Bridge>(altls::BridgeOptions{
        .Pins = std::make_shared<OnePin>(cert.pin, addr),
        .OnError =
            [this](const std::string& name, const base::Error& err) {
              std::lock_guard lock(mu);
              errors.push_back(name + ": " + err.text());
            },
        .Pieces = altls::DefaultPieces,
        .Marks = marks,
        .OnAutoPieces =
            [this](const std::string& name, PieceState s) {
              std::lock_guard lock(mu);
              marked.emplace_back(name, s);
            },
        .StallGap = gap,
        .HedgeAfter = hedge,
    });
    served.Serve([b = bridge](tcp::acceptor& ln) { return altls::serveHTTP(ln, b); });
  }

  // One GET on a new browser connection; the whole answer.
  bhttp::response<bhttp::string_body> Get(const std::string& target) {
    RawClient c(address);
    c.Send("GET " + target + " HTTP/1.1\r\nHost: site.ulvo\r\n\r\n");
    return c.Read();
  }

  using MarkList = std::vector<std::pair<std::string, PieceState>>;
  MarkList Marked() {
    std::lock_guard lock(mu);
    return marked;
  }

  TestCert cert = MakeTestCert({.host = "site.ulvo"});
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  TestServer origin{TestOriginHandler(seen), {.host = "127.0.0.1", .port = 0, .cert = &cert}};
  std::shared_ptr<altls::PieceMarks> marks = std::make_shared<altls::PieceMarks>();
  std::mutex mu;
  std::vector<std::pair<std::string, PieceState>> marked;
  std::vector<std::string> errors;
  IoThreads io{1};
  std::shared_ptr<altls::Bridge> bridge;
  ServedListener served{io};
  const std::string& address = served.address();
};

const std::string_view kStalling = std::string_view(BigBody()).substr(0, 2 << 20);

TEST_F(AutoPiecesBridge, AnswersThatAreAlreadyHereAreNotHeldForTheStallGap) {
  // With an hour's gap, any wait for it would outlast the client's reads.
  Start(origin.address(), 1h);
  for (const char* target : {"/headers", "/304", "/big", "/headers"}) {
    SCOPED_TRACE(target);
    auto res = Get(target);
    EXPECT_EQ(res.result_int(), 200);
  }
  EXPECT_TRUE(Marked().empty());
  EXPECT_EQ(marks->State("site.ulvo"), altls::StatePlain);
}

TEST_F(AutoPiecesBridge, AStallBeforeTheProbeIsAnsweredInPiecesAndTheBridgeGoesOn) {
  Start(origin.address(), 300ms);
  auto res = Get("/stalls?after=5000");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_TRUE(res.body() == kStalling) << "got " << res.body().size() << " bytes";
  // (The rest may have come in pieces before the stall gap, and the site is
  // marked when the gap has passed.)
  EXPECT_TRUE(WaitFor([&] { return Marked() == MarkList{{"site.ulvo", altls::StatePieced}}; }));
  // The next download of the site goes in pieces at once and climbs.
  res = Get("/stalls?after=5000");
  EXPECT_TRUE(res.body() == kStalling);
  // (The level climbs when the bridge reads the end of the body, which may
  // come just after the browser has every byte.)
  EXPECT_TRUE(WaitFor([&] { return marks->Level("site.ulvo", 8) == 4; })) << marks->Level("site.ulvo", 8);
  EXPECT_EQ(Get("/headers").result_int(), 200);
}

TEST_F(AutoPiecesBridge, AStallLaterGoesOnInPiecesAndTheNextDownloadIsPieced) {
  // Every connection freezes after 40 000 bytes: a plain download gets past
  // the probe and then stops; each piece fits under the limit. The origin
  // serves ranges, so the frozen transfer goes on in pieces.
  Relay relay(origin.endpoint(), {.stallAfter = 40000});
  Start(relay.address(), 300ms);
  auto first = Get("/big");
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_TRUE(first.body() == BigBody()) << "got " << first.body().size() << " bytes";
  EXPECT_TRUE(WaitFor([&] { return Marked() == MarkList{{"site.ulvo", altls::StatePieced}}; }));
  auto res = Get("/big");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_TRUE(res.body() == BigBody()) << "got " << res.body().size() << " bytes";
  EXPECT_EQ(Get("/headers").result_int(), 200);
}

// ---- a file through a network that cuts every connection ----

// How the file origin frames its answers with the whole file.
enum class Framing { kSized, kChunked, kUntilClose };

struct FileSite {
  std::string data;
  Framing framing = Framing::kSized;
  // Serves "Range: bytes=a-b" with 206, and says so with "Accept-Ranges"
  // and an "ETag"; otherwise every answer is the whole file.
  bool ranges = true;
  // Resets a connection whose request asks for no range, answering nothing.
  bool resetPlain = false;
  // Says it serves ranges, and answers them with the whole file all the same.
  bool ignoresRanges = false;
  // The answer to a request without a range stops after `holdAfter` body
  // bytes for `holdFor`, then goes on; `plainEnded` counts such answers that
  // ended.
  size_t holdAfter = 0;
  base::Duration holdFor{0};
  // Every answer, with a range or without, waits this long before its head.
  base::Duration headAfter{0};
  // An answer without a range never comes: the network froze it before any
  // of its head got through.
  bool plainFrozen = false;
  // Every answer to a request with a range waits this long before its head.
  base::Duration rangedHeadAfter{0};
  std::shared_ptr<std::atomic<int>> plainEnded = std::make_shared<std::atomic<int>>(0);
  // Requests with a range.
  std::shared_ptr<std::atomic<int>> ranged = std::make_shared<std::atomic<int>>(0);
};

// A TLS origin serving one file at every path, with ranges and in the
// framing asked for; a close-delimited answer ends with close_notify.
TlsHandler FileHandler(std::shared_ptr<const FileSite> site) {
  return [site](TlsStream& s) -> asio::awaitable<void> {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    boost::beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::empty_body> req;
      auto [ec, n] = co_await bhttp::async_read(s, buf, req, tuple);
      if (ec) co_return;
      std::string range(req[bhttp::field::range]);
      if (!range.empty()) ++*site->ranged;
      if (range.empty() && site->plainFrozen) {
        char c;
        co_await s.async_read_some(asio::buffer(&c, 1), tuple);
        co_return;
      }
      if (range.empty() && site->resetPlain) {
        boost::system::error_code ignored;
        s.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
        s.lowest_layer().close(ignored);
        co_return;
      }
      const std::string& data = site->data;
      unsigned long long a = 0, b = 0;
      bool partial = site->ranges && !site->ignoresRanges && std::sscanf(range.c_str(), "bytes=%llu-%llu", &a, &b) == 2 && a <= b &&
                     a < data.size();
      std::string head;
      std::string body;
      if (partial) {
        b = std::min<unsigned long long>(b, data.size() - 1);
        body = data.substr(a, b - a + 1);
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(a) + "-" +
               std::to_string(b) + "/" + std::to_string(data.size()) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
      } else {
        head = "HTTP/1.1 200 OK\r\n";
        switch (site->framing) {
          case Framing::kSized:
            head += "Content-Length: " + std::to_string(data.size()) + "\r\n";
            body = data;
            break;
          case Framing::kChunked:
            head += "Transfer-Encoding: chunked\r\n";
            for (size_t at = 0; at < data.size(); at += 8192) {
              std::string_view part = std::string_view(data).substr(at, 8192);
              char line[24];
              body.append(line, std::snprintf(line, sizeof line, "%zx\r\n", part.size()));
              body.append(part);
              body += "\r\n";
            }
            body += "0\r\n\r\n";
            break;
          case Framing::kUntilClose:
            head += "Connection: close\r\n";
            body = data;
            break;
        }
      }
      if (site->ranges) head += "Accept-Ranges: bytes\r\nETag: \"file1\"\r\n";
      head += "Content-Type: application/octet-stream\r\n\r\n";
      if (auto wait = range.empty() ? site->headAfter : std::max(site->headAfter, site->rangedHeadAfter);
          wait > base::Duration{0}) {
        asio::steady_timer slow(s.get_executor(), wait);
        co_await slow.async_wait(tuple);
      }
      if (range.empty() && site->holdFor > base::Duration{0}) {
        // A pause the network makes (or a stall, when long), then the rest.
        size_t first = std::min(site->holdAfter, body.size());
        std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body.data(), first)};
        auto [wec, wn] = co_await asio::async_write(s, out, tuple);
        if (!wec) {
          asio::steady_timer hold(s.get_executor(), site->holdFor);
          co_await hold.async_wait(tuple);
          co_await asio::async_write(s, asio::buffer(body.data() + first, body.size() - first), tuple);
        }
        ++*site->plainEnded;
        co_return;
      }
      std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
      auto [wec, wn] = co_await asio::async_write(s, out, tuple);
      if (wec) co_return;
      if (!partial && site->framing == Framing::kUntilClose) {
        co_await s.async_shutdown(tuple);
        co_return;
      }
    }
  };
}

const std::string& OneMiB() {
  static const std::string data = Pattern(1 << 20);
  return data;
}

class CutsBridge : public AutoPiecesBridge {
 protected:
  // The file origin behind a relay with `cut`; the bridge in its default
  // mode for it.
  void StartFile(FileSite site, RelaySettings cut, base::Duration gap = 300ms, base::Duration hedge = {}) {
    file = std::make_shared<FileSite>(std::move(site));
    fileOrigin = std::make_unique<TlsOrigin>(TlsOriginOptions{.cert = cert, .handler = FileHandler(file)});
    relay = std::make_unique<Relay>(fileOrigin->endpoint(), cut);
    Start(relay->address(), gap, hedge);
  }
  // Another case on the same bridge: the site as new, the relay cutting as
  // told (kept connections from before would still cut the old way).
  void NextCase(const FileSite& site, RelaySettings cut) {
    bridge->ForgetIdle();
    marks->Forget();
    {
      std::lock_guard lock(mu);
      marked.clear();
      errors.clear();
    }
    *file = site;
    relay->Set(cut);
  }

  // One GET of the file on a new browser connection: a 200 with every byte
  // of it.
  void ExpectWholeFile() {
    auto res = Get("/file.bin");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_TRUE(res.body() == OneMiB()) << "got " << res.body().size() << " bytes";
  }

  std::vector<std::string> Errors() {
    std::lock_guard lock(mu);
    return errors;
  }

  std::shared_ptr<FileSite> file;
  std::unique_ptr<TlsOrigin> fileOrigin;
  std::unique_ptr<Relay> relay;
};

// Every way a network cuts: the browser's first request gets the whole file,
// byte for byte, and the site is marked to go in pieces from now on.
TEST_F(CutsBridge, EveryKindOfCutStillDeliversTheWholeFileOnTheFirstRequest) {
  struct Case {
    const char* name;
    Framing framing;
    RelaySettings cut;
    bool resetPlain = false;
  };
  const Case cases[] = {
      {"reset after 16 KiB", Framing::kSized, {.resetAfter = 16 * 1024}},
      {"closed short of the length", Framing::kSized, {.closeAfter = 16 * 1024}},
      {"closed before the last chunk", Framing::kChunked, {.closeAfter = 16 * 1024}},
      {"TLS ended without close_notify", Framing::kUntilClose, {.closeAfter = 16 * 1024}},
      {"stalled after 20 KiB", Framing::kSized, {.stallAfter = 20 * 1024}},
      {"reset right after the request", Framing::kSized, {}, true},
  };
  StartFile({}, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase({.data = OneMiB(), .framing = c.framing, .resetPlain = c.resetPlain}, c.cut);
    ExpectWholeFile();
    EXPECT_TRUE(WaitFor([&] { return Marked() == MarkList{{"site.ulvo", altls::StatePieced}}; }));
    for (const auto& e : Errors()) ADD_FAILURE() << e;
    // The pieced download climbs when the bridge reads its end, which may
    // come just after the client has every byte; the next case starts after.
    EXPECT_TRUE(WaitFor([&] { return marks->Level("site.ulvo", 8) == 2; }));
  }
  // The next download goes in pieces from its start.
  auto again = Get("/file.bin");
  EXPECT_TRUE(again.body() == OneMiB()) << "got " << again.body().size() << " bytes";
  EXPECT_TRUE(WaitFor([&] { return marks->Level("site.ulvo", 8) == 4; }));
}

// Where a plain transfer of the file falls silent: within the read-ahead
// (before the head went to the browser) or after it.
struct Silence {
  const char* name;
  size_t after;
};
const Silence kSilences[] = {{"within the read-ahead", 5000}, {"after the head went out", 40 * 1024}};

// A transfer that falls silent, from an origin that serves ranges, goes on in
// pieces from the byte reached long before the stall gap (here an hour):
// the whole file arrives, and the site is not marked, since no gap passed.
TEST_F(CutsBridge, AFrozenTransferGoesOnInPiecesWithoutWaitingForTheGap) {
  StartFile({}, {}, 1h);
  for (const Silence& at : kSilences) {
    SCOPED_TRACE(at.name);
    NextCase({.data = OneMiB(), .holdAfter = at.after, .holdFor = 1h}, {});
    ExpectWholeFile();
    EXPECT_TRUE(Marked().empty());
    for (const auto& e : Errors()) ADD_FAILURE() << e;
  }
}

// A pause shorter than the gap is no stall: the bytes are the same, and once
// the original has come back the site is still unmarked and has gained no
// level from the pieces that stood in. When the pieces do not come (the
// origin says it serves ranges, and does not), the original is waited for.
TEST_F(CutsBridge, APauseShorterThanTheGapLeavesTheSiteUnmarked) {
  StartFile({}, {}, 4s);
  for (bool ignoresRanges : {false, true}) {
    for (const Silence& at : kSilences) {
      SCOPED_TRACE(std::string(at.name) + (ignoresRanges ? ", ranges ignored" : ""));
      FileSite site{.data = OneMiB(), .ignoresRanges = ignoresRanges, .holdAfter = at.after, .holdFor = 2s};
      auto ended = site.plainEnded;
      NextCase(site, {});
      ExpectWholeFile();
      // The original came back (its answer ended: the bridge let it go then,
      // or read it to its end).
      EXPECT_TRUE(WaitFor([&] { return ended->load() == 1; }));
      EXPECT_TRUE(Marked().empty());
      EXPECT_EQ(marks->State("site.ulvo"), altls::StatePlain);
      EXPECT_EQ(marks->Level("site.ulvo", 8), 1);
      for (const auto& e : Errors()) ADD_FAILURE() << e;
    }
  }
}

// Where a network freezes a transfer inside a TLS record (the relay passes
// nothing more after so many bytes): in the record that carries the head,
// or in one of the body after the head went out.
const Silence kHeld[] = {{"inside the record with the head", 16 * 1024}, {"inside a record of the body", 40 * 1024}};

// A record the network holds goes on in pieces at once: neither the gap nor
// the silence before a hedge (both half an hour or more here) is waited
// for. The site is not marked, since the original may still come back.
TEST_F(CutsBridge, ARecordTheNetworkHoldsGoesOnInPiecesAtOnce) {
  StartFile({}, {}, 1h, 1h);
  for (const Silence& at : kHeld) {
    SCOPED_TRACE(at.name);
    NextCase({.data = OneMiB()}, {.stallAfter = at.after});
    ExpectWholeFile();
    EXPECT_TRUE(Marked().empty());
    for (const auto& e : Errors()) ADD_FAILURE() << e;
  }
}

// An origin at work sends nothing, and holds no record back: a head slow to
// come, or a pause between its writes, is waited for as before (here, with
// the gap and the hedge an hour, to its end), and nothing is asked in pieces.
TEST_F(CutsBridge, AnOriginThatSendsNothingIsWaitedForWithoutPieces) {
  struct Case {
    const char* name;
    FileSite site;
  };
  const Case cases[] = {
      {"a slow head", {.data = OneMiB(), .headAfter = 1500ms}},
      {"a pause after the head", {.data = OneMiB(), .holdAfter = 40 * 1024, .holdFor = 1500ms}},
  };
  StartFile({}, {}, 1h, 1h);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase(c.site, {});
    ExpectWholeFile();
    EXPECT_EQ(c.site.ranged->load(), 0);
    EXPECT_TRUE(Marked().empty());
    for (const auto& e : Errors()) ADD_FAILURE() << e;
  }
}

// A held record that comes on before the pieces' first bytes (slow here)
// was a pause: the original carries on to the end, the pieces asked beside
// it are dropped after their first, and the site stays unmarked.
TEST_F(CutsBridge, AnOriginalThatComesBackBeforeThePiecesCarriesOn) {
  StartFile({}, {}, 1h, 1h);
  for (const Silence& at : kHeld) {
    SCOPED_TRACE(at.name);
    NextCase({.data = OneMiB(), .rangedHeadAfter = 3s}, {.stallAfter = at.after, .stallFor = 1500ms});
    ExpectWholeFile();
    EXPECT_EQ(file->ranged->load(), 1) << "the pieces were asked once, and went no further";
    EXPECT_TRUE(Marked().empty());
    for (const auto& e : Errors()) ADD_FAILURE() << e;
  }
}

// Once the pieces stood in for a held record, its original decides the
// mark at the gap: still held then, the site is marked to go in pieces;
// back before it, the site stays unmarked (its connection goes once that is
// known, and so the relay falls idle).
TEST_F(CutsBridge, AHeldOriginalMarksTheSiteOnlyWhenTheGapPassesWithoutIt) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stallFor;
    bool marked;
  };
  const Case cases[] = {{"held past the gap", 0ms, true}, {"back before the gap", 1200ms, false}};
  StartFile({}, {}, 3s, 1h);
  for (const Silence& at : kHeld) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(at.name) + ", " + c.name);
      NextCase({.data = OneMiB()}, {.stallAfter = at.after, .stallFor = c.stallFor});
      auto res = Get("/file.bin");
      EXPECT_TRUE(res.body() == OneMiB()) << "got " << res.body().size() << " bytes";
      if (c.marked) {
        EXPECT_TRUE(WaitFor([&] { return Marked() == MarkList{{"site.ulvo", altls::StatePieced}}; }));
        // The pieced download counts once the site is marked.
        EXPECT_TRUE(WaitFor([&] { return marks->Level("site.ulvo", 8) == 2; }));
      } else {
        EXPECT_TRUE(relay->WaitIdle(10s));
        EXPECT_TRUE(Marked().empty());
        EXPECT_EQ(marks->Level("site.ulvo", 8), 1);
      }
      for (const auto& e : Errors()) ADD_FAILURE() << e;
    }
  }
}

// An answer frozen before its head (a network that stops it inside its
// first TLS record, where the head shares a record with the body): once the
// gap has passed, the same request is asked in pieces beside it, and the
// pieces answer. With ranges the file comes joined from pieces; without, the
// origin's own whole answer to the ranged request does.
TEST_F(CutsBridge, AnAnswerFrozenBeforeItsHeadIsAnsweredInPiecesAfterTheGap) {
  StartFile({}, {});
  for (bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "ranges" : "no ranges");
    NextCase({.data = OneMiB(), .ranges = ranges, .plainFrozen = true}, {});
    ExpectWholeFile();
    EXPECT_TRUE(WaitFor([&] { return Marked() == MarkList{{"site.ulvo", altls::StatePieced}}; }));
    for (const auto& e : Errors()) ADD_FAILURE() << e;
  }
}

// A server that is slow to answer is no network that cuts: once the gap has
// passed the same request is asked in pieces beside it, but the original's
// head comes first (the pieces wait as long, and started later), so it is
// the one answered and the site stays unmarked.
TEST_F(CutsBridge, ASlowServerIsWaitedForAndStaysUnmarked) {
  StartFile({.data = OneMiB(), .headAfter = 1500ms}, {}, 1s);
  ExpectWholeFile();
  EXPECT_TRUE(Marked().empty());
  EXPECT_EQ(marks->State("site.ulvo"), altls::StatePlain);
  for (const auto& e : Errors()) ADD_FAILURE() << e;
}

// The hopeless site: pieces did not help, and the network freezes its
// transfers before the page is in (here inside the answer's first TLS
// record, so not even the head is complete). Nothing reached the browser,
// so it gets the page that explains once the gap has passed, every time;
// each refusal is told once.
TEST_F(CutsBridge, AHopelessSiteGetsThePageThatExplains) {
  StartFile({.data = OneMiB(), .ranges = false}, {.stallAfter = 8 * 1024});
  marks->Set("site.ulvo", altls::StateBlocked);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto res = Get("/page");
    EXPECT_EQ(res.result_int(), 502);
    EXPECT_NE(res.body().find("This network cuts connections to this site"), std::string::npos) << res.body();
  }
  EXPECT_TRUE(Marked().empty());
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) EXPECT_NE(e.find(altls::ErrNetworkCuts.text()), std::string::npos) << e;
}

// A blocked site whose transfer freezes after its head went out: the
// transfer ends at the gap, incomplete, and the give-up is told once.
TEST_F(CutsBridge, ABlockedSitesFrozenTransferEndsAtTheGap) {
  StartFile({.data = OneMiB(), .ranges = false}, {.stallAfter = 40 * 1024});
  marks->Set("site.ulvo", altls::StateBlocked);
  RawClient c(address);
  c.Send("GET /file.bin HTTP/1.1\r\nHost: site.ulvo\r\n\r\n");
  std::string got = c.ReadToEnd();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 100);
  EXPECT_LT(got.size(), OneMiB().size()) << "ended incomplete";
  EXPECT_TRUE(WaitFor([&] { return Errors().size() == 1; }));
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(altls::ErrNetworkCuts.text()), std::string::npos) << errors[0];
  EXPECT_TRUE(Marked().empty());
}

}  // namespace
}  // namespace tavro::testing
