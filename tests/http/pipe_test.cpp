#include "base/http/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/context_asio.h"
#include "base/gofmt.h"
#include "support/testsupport.h"

namespace asio = boost::asio;

using namespace std::chrono_literals;

namespace tavro::base::http {
namespace {

using testing::RunCo;

// gtest's ASSERT_* return from the function, which a coroutine cannot do.
#define CO_ASSERT_TRUE(c) \
  if (!(c)) {             \
    ADD_FAILURE() << #c;  \
    co_return;            \
  }
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))

asio::awaitable<void> pause(Duration d) {
  Context bg;
  co_await Sleep(bg, d);
}

asio::awaitable<Result<std::string>> readN(Body& r, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto k = co_await r.Read(asio::buffer(out.data() + got, n - got));
    if (!k) co_return Fail(k.error());
    got += *k;
  }
  co_return out;
}

TEST(Pipe, WriteWaitsUntilTheReaderHasTakenEveryByte) {
  RunCo([]() -> asio::awaitable<void> {
    auto p = MakePipe();
    std::atomic<bool> written{false};
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto w = co_await p.writer->Write(asio::buffer(std::string_view("0123456789")));
      EXPECT_EQ(w.value_or(0), 10u);
      written = true;
      p.writer->Close();
    }, asio::detached);

    co_await pause(30ms);
    EXPECT_FALSE(written) << "the pipe must not buffer";
    auto a = co_await readN(*p.reader, 4);
    EXPECT_EQ(a.value_or(""), "0123");
    co_await pause(30ms);
    EXPECT_FALSE(written) << "six bytes are still untaken";
    auto b = co_await readN(*p.reader, 6);
    EXPECT_EQ(b.value_or(""), "456789");
    char c;
    auto end = co_await p.reader->Read(asio::buffer(&c, 1));
    CO_ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(ErrEOF));
    EXPECT_TRUE(written);
  }());
}

TEST(Pipe, EndsAsTheWriterSays) {
  struct Case {
    const char* name;
    bool close;
    Error err;
    const ErrorKind* want;
  };
  const Case cases[] = {
      {"closed", true, Error(), &ErrEOF},
      {"closed with an error", true, Errorf("%w: boom", ErrDeadlineExceeded), &ErrDeadlineExceeded},
      {"writer dropped", false, Error(), &ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    RunCo([&]() -> asio::awaitable<void> {
      auto p = MakePipe();
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, [&, w = std::move(p.writer)]() mutable -> asio::awaitable<void> {
        co_await w->Write(asio::buffer(std::string_view("abc")));
        if (c.close) w->Close(c.err);
        w.reset();
      }, asio::detached);
      auto data = co_await readN(*p.reader, 3);
      EXPECT_EQ(data.value_or(""), "abc") << c.name;
      char buf[8];
      auto end = co_await p.reader->Read(asio::buffer(buf));
      CO_ASSERT_FALSE(end);
      EXPECT_TRUE(end.error().Is(*c.want)) << c.name << ": " << end.error().text();
      // The end is sticky.
      auto again = co_await p.reader->Read(asio::buffer(buf));
      EXPECT_FALSE(again) << c.name;
    }());
  }
}

TEST(Pipe, ReaderCloseFailsPendingAndLaterWritesAndTellsTheWriter) {
  RunCo([]() -> asio::awaitable<void> {
    auto p = MakePipe();
    int told = 0;
    p.writer->OnReaderClosed([&] { ++told; });
    auto ex = co_await asio::this_coro::executor;
    Result<size_t> pending = 0;
    bool done = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      std::string data(100, 'x');
      pending = co_await p.writer->Write(asio::buffer(data));
      done = true;
    }, asio::detached);
    auto some = co_await readN(*p.reader, 10);
    EXPECT_TRUE(some);
    p.reader->Close();
    p.reader->Close();
    EXPECT_EQ(told, 1);
    int late = 0;
    p.writer->OnReaderClosed([&] { ++late; });
    EXPECT_EQ(late, 1) << "a reader already gone is reported at once";
    co_await pause(20ms);
    CO_ASSERT_TRUE(done);
    CO_ASSERT_FALSE(pending);
    EXPECT_TRUE(pending.error().Is(ErrClosedPipe));
    auto later = co_await p.writer->Write(asio::buffer(std::string_view("y")));
    CO_ASSERT_FALSE(later);
    EXPECT_TRUE(later.error().Is(ErrClosedPipe));
  }());
}

TEST(Pipe, CancelledReadAndWriteLeaveThePipeUsable) {
  RunCo([]() -> asio::awaitable<void> {
    auto p = MakePipe();
    // A read with nothing to read, cancelled through its context.
    {
      auto [ctx, cancel] = WithTimeout(Context(), 30ms);
      char c;
      auto read = p.reader->Read(asio::buffer(&c, 1));
      auto r = co_await RunUnder(ctx, std::move(read));
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
    }
    // A write nobody reads, cancelled: its bytes are withdrawn.
    {
      auto [ctx, cancel] = WithTimeout(Context(), 30ms);
      auto write = p.writer->Write(asio::buffer(std::string_view("lost")));
      auto w = co_await RunUnder(ctx, std::move(write));
      CO_ASSERT_FALSE(w);
      EXPECT_TRUE(w.error().Is(ErrDeadlineExceeded));
    }
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await p.writer->Write(asio::buffer(std::string_view("kept")));
      p.writer->Close();
    }, asio::detached);
    auto all = co_await ReadAll(*p.reader, 100);
    EXPECT_EQ(all.value_or("?"), "kept");
  }());
}

TEST(Pipe, CarriesDataIntactAcrossThreads) {
  const std::string data = [] {
    std::mt19937 gen(7);
    std::string s(1 << 20, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
  }();
  asio::io_context io;
  auto p = MakePipe();
  std::string got;
  Error readErr;
  // Writer and reader on different strands of a four-thread pool.
  asio::co_spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> {
    std::mt19937 gen(3);
    size_t pos = 0;
    while (pos < data.size()) {
      size_t n = std::min<size_t>(1 + gen() % 70000, data.size() - pos);
      auto w = co_await p.writer->Write(asio::buffer(data.data() + pos, n));
      if (!w) co_return;
      pos += n;
    }
    p.writer->Close();
  }, asio::detached);
  asio::co_spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> {
    std::mt19937 gen(5);
    std::vector<char> buf(50000);
    for (;;) {
      auto n = co_await p.reader->Read(asio::buffer(buf.data(), 1 + gen() % buf.size()));
      if (!n) {
        if (!n.error().Is(ErrEOF)) readErr = n.error();
        co_return;
      }
      got.append(buf.data(), *n);
    }
  }, asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  EXPECT_FALSE(readErr) << readErr.text();
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
}

}  // namespace
}  // namespace tavro::base::http
