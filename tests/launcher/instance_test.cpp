// One launcher per user (the PID file and its lock), the hand-over file, and
// the browser's capped log.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browserlog.h"
#include "instance.h"
#include "support/testsupport.h"

namespace tavro::browser {
namespace {

using tavro::testing::TempDir;

using tavro::testing::ReadFile;

// Creates the file, or empties an existing one and keeps its inode. The temporary stream is closed
// at the end of the statement, so the text can be read back at once.
void WriteFile(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

TEST(ReadPID, TakesOnlyAPositiveDecimalNumber) {
  struct Case {
    const char* text;  // nullptr: no file
    std::optional<pid_t> want;
  };
  // White space around the number is accepted, anything else beside it is not. "99999999999"
  // doesn't fit a 32-bit pid_t and must be refused, not cut to some other process's ID.
  const std::vector<Case> cases = {
      {"1234", 1234},      {"  1234\n", 1234}, {"\t42\r\n", 42},   {"", std::nullopt},
      {"0", std::nullopt}, {"-7", std::nullopt}, {"abc", std::nullopt}, {"12x", std::nullopt},
      {"1 2", std::nullopt}, {"99999999999", std::nullopt}, {"0x10", std::nullopt}, {nullptr, std::nullopt},
  };
  TempDir dir;
  const std::string path = dir.path() + "/launcher.pid";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    // Each case starts without a file, so the nullptr case doesn't see the text of the one before
    // it.
    std::filesystem::remove(path);
    if (c.text) WriteFile(path, c.text);
    EXPECT_EQ(readPID(path), c.want);
  }
}

TEST(ProcessAlive, OnlyOtherLiveProcesses) {
  EXPECT_FALSE(processAlive(::getpid()));
  // Neither names a process: kill(2) takes 0 for the caller's group and -1 for every process it
  // may signal, so both would look alive if passed on.
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));
  EXPECT_TRUE(processAlive(::getppid()));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // Checked only after waitpid, because a child that has ended keeps its ID until it is reaped and
  // would still seem to exist.
  EXPECT_FALSE(processAlive(child));
}

TEST(InstanceLock, OneHolderAtATime) {
  TempDir dir;
  const std::string path = dir.path() + "/launcher.pid";
  // A stale file from a launcher that crashed does not count.
  WriteFile(path, "999999");

  auto first = InstanceLock::TryAcquire(path);
  ASSERT_TRUE(first) << first.error().text();
  // Two levels: the outer result says whether the attempt itself worked, the inner one whether the
  // lock was obtained. Losing to another holder is not an error.
  ASSERT_TRUE(*first);
  // The old content must be gone entirely. Writing 1234 over "999999" without emptying the file
  // first would leave "123499".
  EXPECT_EQ(ReadFile(path), std::to_string(::getpid()));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The file holds a live launcher's ID (ours): still, only the lock decides,
  // and it is taken.
  auto second = InstanceLock::TryAcquire(path);
  // The second attempt must lose even within the same process. Locks owned by a process, such as
  // those of fcntl, would let it through.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // The loser did not touch the file.
  EXPECT_EQ(ReadFile(path), std::to_string(::getpid()));

  (*first)->Release();
  EXPECT_FALSE(std::filesystem::exists(path));
  auto third = InstanceLock::TryAcquire(path);
  ASSERT_TRUE(third && *third);
}

TEST(InstanceLock, ALockHeldInAnotherProcessIsSeenAndDiesWithIt) {
  TempDir dir;
  const std::string path = dir.path() + "/launcher.pid";
  // The child reports over `ready` once it has tried for the lock, then waits on `done`, so the
  // parent's checks run while the lock is surely held.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  // Forks before any lock is taken, so the parent holds no copy of the lock's descriptor that
  // could outlive the child.
  pid_t child = ::fork();
  if (child == 0) {
    auto lock = InstanceLock::TryAcquire(path);
    char b = (lock && *lock) ? 1 : 0;
    (void)!::write(ready[1], &b, 1);
    (void)!::read(done[0], &b, 1);
    ::_exit(0);  // no orderly release: as a crash would end it
  }
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 1);
  EXPECT_EQ(readPID(path), child);
  auto busy = InstanceLock::TryAcquire(path);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);

  (void)!::write(done[1], &b, 1);
  ::waitpid(child, nullptr, 0);
  // The file stays behind, with the dead launcher's ID; the lock does not.
  EXPECT_EQ(readPID(path), child);
  auto after = InstanceLock::TryAcquire(path);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(readPID(path), ::getpid());
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(InstanceLock, ReleaseLeavesAnotherLaunchersFileAlone) {
  TempDir dir;
  const std::string path = dir.path() + "/launcher.pid";
  {
    // The lock goes out of scope at the end of the block, which is when the file would be removed.
    auto lock = InstanceLock::TryAcquire(path);
    ASSERT_TRUE(lock && *lock);
    // Someone replaced the file (a new inode with another ID).
    std::filesystem::remove(path);
    WriteFile(path, "4242");
  }
  EXPECT_EQ(ReadFile(path), "4242");
  {
    auto lock = InstanceLock::TryAcquire(path);
    // This time the inode stays the same, since WriteFile rewrites the file in place. Only the ID
    // inside shows that the file is no longer this launcher's.
    ASSERT_TRUE(lock && *lock);
    // The same file, but another ID written into it.
    WriteFile(path, "4243");
  }
  EXPECT_EQ(ReadFile(path), "4243");
}

TEST(InstanceLock, ManyStartsAtOnceHaveOneWinner) {
  TempDir dir;
  const std::string path = dir.path() + "/launcher.pid";
  constexpr int kStarts = 8;
  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kStarts; ++i) {
    pid_t child = ::fork();
    if (child == 0) {
      auto lock = InstanceLock::TryAcquire(path);
      // Each child reports exactly one byte, W for the winner or L for a loser, so the parent can
      // count both the winners and the answers.
      char b = (lock && *lock) ? 'W' : 'L';
      (void)!::write(results[1], &b, 1);
      ::usleep(300 * 1000);  // hold it while the others try
      if (lock && *lock) (*lock)->Release();
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(results[1]);
  // The loop ends at end of file, which comes only when no writer is left: the parent closed its
  // copy above, and each child's closes when it exits.
  std::string got;
  char b;
  while (::read(results[0], &b, 1) == 1) got += b;
  ::close(results[0]);
  for (pid_t c : children) ::waitpid(c, nullptr, 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), 'W'), 1) << got;
  EXPECT_EQ(got.size(), static_cast<size_t>(kStarts));
}

TEST(BridgeInfo, RoundTripsAndRefusesDamage) {
  TempDir dir;
  const std::string path = dir.path() + "/bridge.json";
  EXPECT_FALSE(readBridgeInfo(path));
  // The write returns an error, so false means success here.
  ASSERT_FALSE(writeBridgeInfo(path, BridgeInfo{"http://127.0.0.1:47101/proxy.pac", {"AAA=", "BBB="}}));
  auto info = readBridgeInfo(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pac, "http://127.0.0.1:47101/proxy.pac");
  EXPECT_THAT(info->spki, ::testing::ElementsAre("AAA=", "BBB="));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // In turn: an empty file, JSON that breaks off, no pac, an empty pac, and a key that isn't a
  // string. Each is refused as a whole, not read in part.
  for (const char* bad : {"", "{", R"({"spki":[]})", R"({"pac":""})", R"({"pac":"x","spki":[1]})"}) {
    WriteFile(path, bad);
    EXPECT_FALSE(readBridgeInfo(path)) << bad;
  }
}

TEST(BrowserLog, AppendsAndIsCutWhenTooLong) {
  TempDir dir;
  const std::string path = dir.path() + "/chromium.log";
  auto log = openBrowserLog(path, 100, 40);
  ASSERT_TRUE(log);
  // `start` is the offset where this run's output begins, which is 0 in a new file and 10 after
  // "first run\n" below.
  EXPECT_EQ(log->start, 0);
  ASSERT_EQ(::write(log->fd, "first run\n", 10), 10);
  ::close(log->fd);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  log = openBrowserLog(path, 100, 40);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->start, 10);
  ASSERT_EQ(::write(log->fd, "second run\n", 11), 11);
  ::close(log->fd);
  EXPECT_EQ(ReadFile(path), "first run\nsecond run\n");

  // Past the limit the log keeps only its end, from a line start.
  std::string lines;
  // Ten lines of 7 bytes and ten of 8 make 150 bytes, which is over the limit of 100, so the next
  // open has to cut the file to at most 40.
  for (int i = 0; i < 20; ++i) lines += "line " + std::to_string(i) + "\n";
  WriteFile(path, lines);
  log = openBrowserLog(path, 100, 40);
  ASSERT_TRUE(log);
  ::close(log->fd);
  const std::string kept = ReadFile(path);
  EXPECT_LE(kept.size(), 40u);
  EXPECT_TRUE(lines.ends_with(kept));
  EXPECT_TRUE(kept.starts_with("line "));
  EXPECT_EQ(log->start, static_cast<off_t>(kept.size()));
}

// A log name that points at a FIFO (or a device) is no log: opening it does
// not wait for a reader, and the run goes on without one.
TEST(BrowserLog, AFIFOIsNoLogAndNothingWaitsForIt) {
  TempDir dir;
  const std::string path = dir.path() + "/chromium.log";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto log = openBrowserLog(path, 100, 40);
  ASSERT_FALSE(log);
  EXPECT_EQ(logTail(path, 0), "");
  EXPECT_FALSE(openLogFile("/dev/null", O_WRONLY));
  auto file = openLogFile(dir.path() + "/bridge.log", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(file);
  EXPECT_EQ(::fcntl(*file, F_GETFL) & O_NONBLOCK, 0) << "the children write as usual";
  ::close(*file);
}

TEST(BrowserLog, TheTailIsThisRunsLastLines) {
  TempDir dir;
  const std::string path = dir.path() + "/chromium.log";
  std::string earlier = "an earlier run\n";
  std::string now;
  for (int i = 0; i < 30; ++i) now += "line " + std::to_string(i) + "\n";
  WriteFile(path, earlier + now);
  // The start offset skips the earlier run, and the last of the three lines comes without its line
  // end.
  EXPECT_EQ(logTail(path, static_cast<off_t>(earlier.size()), 3), "line 27\nline 28\nline 29");
  EXPECT_EQ(logTail(path, static_cast<off_t>(earlier.size() + now.size())), "");
  // Never more than the byte limit, and whole lines only.
  std::string tail = logTail(path, 0, 100, 30);
  EXPECT_LE(tail.size(), 30u);
  EXPECT_TRUE(tail.starts_with("line ")) << tail;
  EXPECT_TRUE(tail.ends_with("line 29"));
  // Nothing from before this run's start.
  EXPECT_EQ(logTail(path, 0, 100).find("earlier") != std::string::npos, true);
  // A limit of 100 lines exceeds the 31 in the file, so only the start offset can keep the earlier
  // run out.
  EXPECT_EQ(logTail(path, static_cast<off_t>(earlier.size()), 100).find("earlier"), std::string::npos);
}

}  // namespace
}  // namespace tavro::browser
