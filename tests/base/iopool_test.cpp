#include "base/iopool.h"

#include <atomic>
#include <ctime>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace tavro::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::chrono::nanoseconds ProcessCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The thread that runs a handler posted to `ex`.
std::thread::id ThreadOf(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> where;
  asio::post(ex, [&] { where.set_value(std::this_thread::get_id()); });
  return where.get_future().get();
}

class IoPoolTest : public ::testing::TestWithParam<std::chrono::microseconds> {};

INSTANTIATE_TEST_SUITE_P(Spin, IoPoolTest, ::testing::Values(0us, 50us, 5ms),
                         [](const auto& info) { return std::to_string(info.param.count()) + "us"; });

TEST_P(IoPoolTest, EachExecutorKeepsToOneThreadOfItsOwn) {
  IoPool pool(3, GetParam());
  auto executors = pool.Executors();
  ASSERT_EQ(executors.size(), 3u);
  std::set<std::thread::id> threads;
  for (const auto& ex : executors) {
    std::thread::id first = ThreadOf(ex);
    // Posted again after the thread has gone to sleep, and at once.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ThreadOf(ex), first);
    EXPECT_EQ(ThreadOf(ex), first);
    EXPECT_NE(first, std::this_thread::get_id());
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), 3u);
}

TEST_P(IoPoolTest, StopEndsPromptlyAndFreesWaitingWork) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  IoPool pool(2, GetParam());
  auto timer = std::make_shared<asio::steady_timer>(pool.Executors()[1], 1h);
  timer->async_wait([held = std::move(held), timer](auto) {});
  timer.reset();
  ThreadOf(pool.Executors()[0]);  // the pool is running, one thread just busy
  pool.Stop();
  EXPECT_TRUE(watch.expired()) << "the waiting handler outlived Stop";
  pool.Stop();  // a second Stop is harmless
}

// Blocking work goes to a thread of its own: while it waits, every I/O
// thread serves, and the caller resumes on its own thread with the result.
TEST_P(IoPoolTest, BlockingWorkHoldsUpNoIOThread) {
  IoPool pool(1, GetParam());
  auto io = pool.Executors()[0];
  const std::thread::id ioThread = ThreadOf(io);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::pair<std::thread::id, std::thread::id>> done;  // (worker, resumed on)
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::thread::id worker = co_await RunBlocking(pool.Blocking(), [&] {
          released.wait();  // a disk that hangs
          return std::this_thread::get_id();
        });
        done.set_value({worker, std::this_thread::get_id()});
      },
      asio::detached);
  EXPECT_EQ(ThreadOf(io), ioThread) << "the I/O thread is free while the work waits";
  release.set_value();
  auto [worker, resumed] = done.get_future().get();
  EXPECT_NE(worker, ioThread);
  EXPECT_EQ(resumed, ioThread);
}

// Stop lets a job under way finish, and the task that waited for it goes
// with the pool at the latest (Asio unwinds a coroutine's frames through its
// own executor, so a task not resumed before Stop outlives it until the pool
// itself goes).
TEST_P(IoPoolTest, StopWaitsForBlockingWorkUnderWay) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> finished = false;
  std::promise<void> started;
  auto pool = std::make_unique<IoPool>(1, GetParam());
  asio::co_spawn(
      pool->Executors()[0],
      [&, held = std::move(held)]() -> asio::awaitable<void> {
        co_await RunBlocking(pool->Blocking(), [&] {
          started.set_value();
          std::this_thread::sleep_for(100ms);
          finished = true;
          return 0;
        });
      },
      asio::detached);
  started.get_future().wait();
  pool->Stop();
  EXPECT_TRUE(finished);
  pool.reset();
  EXPECT_TRUE(watch.expired()) << "the waiting task outlived the pool";
}

TEST_P(IoPoolTest, IdleThreadsSleep) {
  IoPool pool(2, GetParam());
  for (const auto& ex : pool.Executors()) ThreadOf(ex);
  // Past the polling window the threads sleep until there is work: over a
  // quarter second the whole process uses next to no CPU. A thread that
  // polled for ever would use all of it.
  std::this_thread::sleep_for(50ms);
  auto before = ProcessCPU();
  std::this_thread::sleep_for(250ms);
  EXPECT_LT(ProcessCPU() - before, 50ms);
}

}  // namespace
}  // namespace tavro::base
