#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/context_asio.h"
#include "support/testsupport.h"

using namespace std::chrono_literals;

namespace tavro::base {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  // The hour is far beyond the test's run time, so this context can end only through its
  // ancestors, with ErrCanceled and not its own deadline.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(Is(sibling.Err(), ErrCanceled));
}

TEST(Context, DeadlineExceededIsDistinctFromCanceled) {
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  // The deadline passes after 30ms; the other 170ms are slack for a slow machine.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(Is(ctx.Err(), ErrCanceled));
  cancel();  // cancelling afterwards keeps the first reason
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, NestedDeadlinesKeepTheEarlier) {
  auto now = Clock::now();
  auto [outer, c1] = WithDeadline(Context(), now + 1h);
  // A child may ask for a later deadline but gets the earlier of the two: 2h under a parent's 1h
  // stays 1h, while 1min below is kept.
  auto [inner, c2] = WithDeadline(outer, now + 2h);
  EXPECT_EQ(*inner.Deadline(), now + 1h);
  auto [tight, c3] = WithDeadline(outer, now + 1min);
  EXPECT_EQ(*tight.Deadline(), now + 1min);
  // The parent's deadline reaches a child that set none.
  auto [child, c4] = WithCancel(tight);
  EXPECT_EQ(*child.Deadline(), now + 1min);
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, ChildOfDoneParentIsDone) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  // The parent ended before this call, so no later cancellation will arrive to be passed on:
  // deriving must itself pick up the parent's state and its reason.
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
}

TEST(Context, CancelFuncCancelsOnDestruction) {
  Context kept;
  {
    auto [ctx, cancel] = WithCancel(Context());
    // The copy shares its state with ctx and outlives the block, so it can show what destroying
    // `cancel` did.
    kept = ctx;
  }
  EXPECT_TRUE(kept.Done());
}

TEST(Context, ValuesResolveThroughAncestors) {
  // Keys are told apart by address: both hold 0 and still name different values.
  static const int kKey1 = 0, kKey2 = 0;
  Context a = WithValue(Context(), &kKey1, 8);
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, &kKey2, std::string("x"));
  ASSERT_NE(c.ValueAs<int>(&kKey1), nullptr);
  EXPECT_EQ(*c.ValueAs<int>(&kKey1), 8);
  EXPECT_EQ(*c.ValueAs<std::string>(&kKey2), "x");
  // Lookup climbs towards the root only, so a value set on a descendant is not visible here.
  EXPECT_EQ(a.Value(&kKey2), nullptr);
  cancel();
  EXPECT_TRUE(c.Done());  // a value node follows its parent's cancellation
  // Detaching drops the end, even one that has already happened, but keeps the values.
  Context detached = WithoutCancel(c);
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.ValueAs<int>(&kKey1), 8);
}

TEST(Context, ApartKeepsValuesAndDeadlineButNotTheParentsEnd) {
  static const int kKey = 0;
  auto [parent, cancelParent] = WithTimeout(WithValue(Context(), &kKey, 3), 100ms);
  auto [apart, cancelApart] = WithCancelApart(parent);
  ASSERT_NE(apart.ValueAs<int>(&kKey), nullptr);
  EXPECT_EQ(*apart.ValueAs<int>(&kKey), 3);
  EXPECT_EQ(apart.Deadline(), parent.Deadline());
  cancelParent();
  EXPECT_FALSE(apart.Done());
  std::this_thread::sleep_for(300ms);  // the deadline passes
  ASSERT_TRUE(apart.Done());
  EXPECT_TRUE(Is(apart.Err(), ErrDeadlineExceeded));

  auto [root, cancelRoot] = WithCancel(Context());
  auto [own, cancelOwn] = WithCancelApart(root);
  auto [child, cancelChild] = WithCancel(own);
  EXPECT_FALSE(own.Deadline());
  cancelOwn();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_FALSE(root.Done());
}

TEST(Context, AfterDoneRunsOnceAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Context());
  int runs = 0, dropped = 0;
  Registration keep = ctx.AfterDone([&] { ++runs; });
  {
    // Destroying a Registration withdraws its callback, so the cancel below finds only the one
    // that `keep` holds.
    Registration gone = ctx.AfterDone([&] { ++dropped; });
  }
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  Registration r = ctx.AfterDone([&] { ++late; });
  EXPECT_EQ(late, 1);  // already done: runs at once
}

// Reset's answer decides whether a connection the callback would cancel may be
// reused: true only when the callback has not run and never will.
TEST(Context, ResetSaysWhetherTheCallbackHasRun) {
  int runs = 0;
  EXPECT_TRUE(Context().AfterDone([&] { ++runs; }).Reset());  // never done

  auto [ctx, cancel] = WithCancel(Context());
  EXPECT_TRUE(ctx.AfterDone([&] { ++runs; }).Reset());
  Registration before = ctx.AfterDone([&] { ++runs; });
  cancel();
  EXPECT_FALSE(before.Reset());
  EXPECT_FALSE(ctx.AfterDone([&] { ++runs; }).Reset());  // already done: ran at once
  // The two runs belong to the registrations whose Reset said false: `before`, run by cancel, and
  // the one made after it. Those whose Reset said true never ran.
  EXPECT_EQ(runs, 2);
}

TEST(Context, ResetWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> started{false}, finished{false};
  Registration reg = ctx.AfterDone([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  // Shared() gives the thread a callable to hold by value, while `cancel` itself stays with the
  // test.
  std::thread canceller([c = cancel.Shared()] { c(); });
  while (!started) std::this_thread::yield();
  // The callback has started and is most likely still in its 100ms sleep. A Reset that returned
  // without waiting would leave `finished` false, and the callback could go on using captured
  // locals after their owner had moved on.
  EXPECT_FALSE(reg.Reset());  // too late to stop it, but it has finished now
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, CallbackMayUnregisterItself) {
  auto [ctx, cancel] = WithCancel(Context());
  // Declared before the callback so that the lambda can refer to it. By the time cancel runs the
  // callback, the assignment is complete and reg holds the live registration. A Reset that waited
  // here would hang the test, not fail it.
  Registration reg;
  bool ran = false;
  reg = ctx.AfterDone([&] {
    ran = true;
    reg.Reset();  // must not wait for itself
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(Context, ConcurrentCancelAndDeriveIsSafe) {
  // A context ends only once, so each round needs a new root. In a round 4 threads derive 100
  // contexts each, 400 in all, against a single cancel. Nothing is asserted: a crash, a hang or a
  // sanitizer report is the failure.
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel] = WithCancel(Context());
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      // The init-capture gives each thread its own copy of the context; `go` is shared by
      // reference and holds the threads back, so that the cancel lands among the derivations.
      ts.emplace_back([&, root = root] {
        while (!go) {
        }
        for (int i = 0; i < 100; ++i) {
          auto [c, cc] = WithTimeout(root, 1h);
          // Locals die in reverse order: r unregisters first, then cc cancels c, while the root's
          // cancel may be walking the same tree.
          auto r = c.AfterDone([] {});
        }
      });
    }
    go = true;
    cancel();
    // The threads refer to `go`, so they must end before the round does.
    for (auto& t : ts) t.join();
  }
}

// A connected pair of loopback sockets on the given executor.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> Pair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, which local_endpoint then reports.
  tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(ex), b(ex);
  // The connection completes in the listener's backlog, so one coroutine can await the connect
  // first and the accept second without blocking itself.
  co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
  b = co_await acc.async_accept(ex, asio::use_awaitable);
  co_return std::make_pair(std::move(a), std::move(b));
}

TEST(ContextAsio, DeadlineAbortsPendingRead) {
  auto result = testing::RunCo([]() -> asio::awaitable<Error> {
    auto [a, b] = co_await Pair();
    auto [ctx, cancel] = WithTimeout(Context(), 100ms);
    // Ties the socket to the context: when ctx ends, the guard cancels what is pending on `a`. The
    // peer `b` stays open and silent, since closing it would end the read with eof instead.
    CancelOnDone guard(ctx, a);
    char buf[1];
    auto [ec, n] = co_await asio::async_read(a, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // EXPECT and not ASSERT, because ASSERT expands to a plain return, which a coroutine does not
    // allow.
    EXPECT_EQ(ec, asio::error::operation_aborted);
    // The socket only says that it was aborted; why is known to the context.
    co_return ctx.Err();
  }());
  EXPECT_TRUE(Is(result, ErrDeadlineExceeded));
}

TEST(ContextAsio, RunUnderReturnsContextErrorWhenCanceled) {
  auto result = testing::RunCo([]() -> asio::awaitable<Result<int>> {
    auto [a, b] = co_await Pair();
    auto [ctx, cancel] = WithCancel(Context());
    auto canceller = std::thread([c = cancel.Shared()] {
      std::this_thread::sleep_for(50ms);
      c();
    });
    auto read_one = [](tcp::socket& s) -> asio::awaitable<Result<int>> {
      char buf[1];
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // This is the text the aborted read reports for itself. The test passes only if RunUnder
      // puts the context's error in its place.
      if (ec) co_return Fail(Error::New(ec.message()));
      co_return static_cast<int>(n);
    };
    auto r = co_await RunUnder(ctx, read_one(a));
    // Destroying a std::thread that is still joinable ends the process, so it is joined before
    // co_return.
    canceller.join();
    co_return r;
  }());
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled));
}

TEST(ContextAsio, RunUnderPassesResultWhenOperationWins) {
  auto result = testing::RunCo([]() -> asio::awaitable<Result<int>> {
    auto [ctx, cancel] = WithTimeout(Context(), 10s);
    auto quick = []() -> asio::awaitable<Result<int>> { co_return 42; };
    co_return co_await RunUnder(ctx, quick());
  }());
  EXPECT_EQ(result.value(), 42);
}

TEST(ContextAsio, SleepEndsEarlyOnCancel) {
  auto err = testing::RunCo([]() -> asio::awaitable<Error> {
    auto [ctx, cancel] = WithTimeout(Context(), 50ms);
    co_return co_await Sleep(ctx, 1h);
  }());
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  // With a context that never ends the timer wins, and the result is the empty Error.
  auto ok = testing::RunCo([]() -> asio::awaitable<Error> { co_return co_await Sleep(Context(), 1ms); }());
  EXPECT_FALSE(ok);
}

// A coroutine left waiting when its io_context goes away is destroyed with
// it, as any pending operation is, instead of keeping itself alive.
TEST(ContextAsio, WaitersAreFreedWithTheirIoContext) {
  using Wait = std::function<asio::awaitable<void>(const Context&)>;
  // Each entry suspends in a different way, for an hour or until the context ends, so none can
  // finish within the 20ms given below.
  const std::pair<const char*, Wait> waits[] = {
      {"WaitDone", [](const Context& ctx) -> asio::awaitable<void> { co_await WaitDone(ctx); }},
      {"Sleep", [](const Context& ctx) -> asio::awaitable<void> { co_await Sleep(ctx, 1h); }},
      {"RunUnder", [](const Context& ctx) -> asio::awaitable<void> {
         auto never = []() -> asio::awaitable<Error> {
           asio::steady_timer t(co_await asio::this_coro::executor, 1h);
           co_await t.async_wait(asio::use_awaitable);
           co_return Error();
         };
         co_await RunUnder(ctx, never());
       }},
  };
  for (const auto& [name, wait] : waits) {
    SCOPED_TRACE(name);
    auto [ctx, cancel] = WithCancel(Context());
    auto sentinel = std::make_shared<int>(0);
    // The sentinel is moved into the coroutine, whose frame becomes its only owner: watch expires
    // exactly when the frame is destroyed.
    std::weak_ptr<int> watch = sentinel;
    {
      asio::io_context io;
      // Everything is passed as a parameter, not captured: parameters live in the coroutine frame,
      // whereas captures would live in the closure, a temporary gone before the coroutine runs.
      asio::co_spawn(
          asio::make_strand(io),
          [](Context ctx, [[maybe_unused]] std::shared_ptr<int> held, Wait wait) -> asio::awaitable<void> {
            co_await wait(ctx);
          }(ctx, std::move(sentinel), wait),
          asio::detached);
      io.run_for(20ms);
      // Shows that the coroutine is still suspended, so the check after the block cannot pass
      // merely because it had finished.
      EXPECT_FALSE(watch.expired());
    }
    // The context is still alive here. If its registration owned the waiting coroutine, the frame
    // would have survived the io_context.
    EXPECT_TRUE(watch.expired());
    // Ending the context afterwards touches nothing that is gone.
    cancel();
  }
}

TEST(ContextAsio, WaitDoneWakesWhenTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([c = cancel.Shared()] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // The cancel comes from another thread than the one running the coroutine; a lost wake-up would
  // hang here.
  testing::RunCo([](Context ctx) -> asio::awaitable<void> { co_await WaitDone(ctx); }(ctx));
  canceller.join();
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace tavro::base
