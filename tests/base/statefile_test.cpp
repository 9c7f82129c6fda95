// The state file reader: what counts as a usable file, what as damage and
// what is refused for belonging to someone else; and that nothing a name can
// point at blocks it.
#include "base/statefile.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace tavro::base {
namespace {

using tavro::testing::TempDir;

// Opening for output truncates, so writing to a name that exists replaces its text but keeps its
// mode and owner. The stream's state is not checked; a failed write shows up only in the checks
// that follow.
void Write(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
// 0100640 becomes 0640. stat follows symbolic links, so for a link this would be the mode of its
// target.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Falls back to 65534, the usual number, on a system whose user database has no such name.
uid_t Nobody() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

TEST(StateFile, ReadsOnlySmallRegularFilesAndNeverBlocks) {
  TempDir dir;
  const std::string d = dir.path();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // makes `path`
    StateFile::Status status;
    const char* problem;  // a part of the problem text
  };
  const Case cases[] = {
      {"a small file", [](const std::string& p) { Write(p, "{\"a\":1}"); }, StateFile::Fine, ""},
      {"an empty file", [](const std::string& p) { Write(p, ""); }, StateFile::Fine, ""},
      {"no file", [](const std::string&) {}, StateFile::Missing, ""},
      {"a file at the limit", [](const std::string& p) { Write(p, std::string(kStateFileLimit, 'x')); },
       StateFile::Fine, ""},
      {"a file past the limit", [](const std::string& p) { Write(p, std::string(kStateFileLimit + 1, 'x')); },
       StateFile::Damaged, "larger than 65536 bytes"},
      // Sparse: takes no disk, and would take a GiB of memory read whole.
      {"a 1 GiB file", [](const std::string& p) { ASSERT_EQ(::truncate((Write(p, ""), p).c_str(), 1 << 30), 0); },
       StateFile::Damaged, "larger than"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, StateFile::Damaged,
       "is a FIFO"},
      {"a link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       StateFile::Damaged, "is a symbolic link"},
      {"a link to a regular file",
       [d](const std::string& p) {
         // The target is a regular one-byte file that would read as Fine under its own name, so
         // the verdict must come from the link itself.
         Write(d + "/target", "1");
         std::filesystem::create_symlink(d + "/target", p);
       },
       StateFile::Damaged, "is a symbolic link"},
      {"a device", [](const std::string& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0); },
       StateFile::Damaged, "is a device"},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, StateFile::Damaged,
       "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = d + "/state";
    // The cases share one name, and mkfifo, mknod and create_symlink fail on a name that exists.
    // remove_all takes away a link without touching its target, and does nothing when the name is
    // free.
    std::filesystem::remove_all(path);
    // An ASSERT inside a maker returns only from that lambda: the failure is recorded, but the
    // checks below still run.
    c.make(path);
    // With a FIFO nobody writes to, a plain blocking open would wait here for ever, so a
    // regression shows as a hanging test, not as a failed check.
    StateFile f = ReadStateFile(path);
    EXPECT_EQ(f.status, c.status) << f.problem;
    EXPECT_NE(f.problem.find(c.problem), std::string::npos) << f.problem;
    if (c.status == StateFile::Fine) {
      // The text must be the whole file and not a cut-off part: 7 bytes for the small file,
      // kStateFileLimit bytes for the one at the limit.
      EXPECT_EQ(f.text.size(), std::filesystem::file_size(path));
    } else {
      EXPECT_TRUE(f.text.empty());
    }
  }
  EXPECT_EQ(ReadStateFile(d + "/no/such/dir/state").status, StateFile::Missing);
  // Asked before the file is written, so it is Missing whatever the limit. The limit is inclusive:
  // five bytes are Damaged under a limit of 4 and read whole under 5.
  EXPECT_EQ(ReadStateFile(d + "/a", {.limit = 4}).status, StateFile::Missing);
  Write(d + "/a", "12345");
  EXPECT_EQ(ReadStateFile(d + "/a", {.limit = 4}).status, StateFile::Damaged);
  EXPECT_EQ(ReadStateFile(d + "/a", {.limit = 5}).text, "12345");
}

// As root here: "another user" is nobody.
TEST(StateFile, RefusesWhatAnotherUserOwnsOrOthersMayWrite) {
  // Giving files to another user takes root, and the table's owner 0 stands for the reader's own
  // files only when the reader is root.
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
  struct Case {
    const char* name;
    uid_t fileOwner;
    mode_t fileMode;
    uid_t dirOwner;
    mode_t dirMode;
    StateFile::Status status;
    const char* problem;
  };
  const uid_t nobody = Nobody();
  // Each refused row differs from the private one in a single owner or mode, so the refusal can be
  // put down to that one thing.
  const Case cases[] = {
      {"private", 0, 0600, 0, 0700, StateFile::Fine, ""},
      {"readable by others", 0, 0644, 0, 0755, StateFile::Fine, ""},
      {"a file of another user", nobody, 0600, 0, 0700, StateFile::Refused, "state is owned by another user (uid"},
      {"a file others may write", 0, 0666, 0, 0700, StateFile::Refused, "state is writable by others (mode 0666)"},
      {"a file its group may write", 0, 0620, 0, 0700, StateFile::Refused, "writable by its group (mode 0620)"},
      {"a directory of another user", 0, 0600, nobody, 0700, StateFile::Refused, "is owned by another user"},
      {"a directory others may write", 0, 0600, 0, 0777, StateFile::Refused, "is writable by others (mode 0777)"},
      {"a sticky directory others may write", 0, 0600, 0, 01777, StateFile::Refused, "(mode 1777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for every case, because the checked one may change owner and mode. That one
    // is made inside it, which leaves the temporary directory's own owner and mode alone.
    TempDir dir;
    const std::string d = dir.path() + "/state";
    ASSERT_TRUE(std::filesystem::create_directory(d));
    Write(d + "/state", "1");
    ASSERT_EQ(::chown((d + "/state").c_str(), c.fileOwner, 0), 0);
    // The modes are set by chmod because the umask cuts those given at creation: under 022 a new
    // file asked for with 0666 gets 0644.
    ASSERT_EQ(::chmod((d + "/state").c_str(), c.fileMode), 0);
    ASSERT_EQ(::chown(d.c_str(), c.dirOwner, 0), 0);
    ASSERT_EQ(::chmod(d.c_str(), c.dirMode), 0);
    StateFile f = ReadStateFile(d + "/state");
    EXPECT_EQ(f.status, c.status) << f.problem;
    EXPECT_NE(f.problem.find(c.problem), std::string::npos) << f.problem;
    EXPECT_EQ(f.text, c.status == StateFile::Fine ? "1" : "");
    EXPECT_EQ(ModeOf(d + "/state"), c.fileMode) << "only secrets are narrowed";

    Error dirErr = CheckStateDir(d);
    // CheckStateDir judges the directory alone, so the rows where only the file is at fault must
    // pass. 0755 & 022 is 0 and passes; 01777 & 022 is 022 and is refused, as the sticky bit does
    // not help.
    const bool dirRefused = c.dirOwner != 0 || (c.dirMode & 022) != 0;
    EXPECT_EQ(static_cast<bool>(dirErr), dirRefused) << dirErr.text();
  }
}

TEST(StateFile, SecretsReadableByOthersAreNarrowed) {
  TempDir dir;
  const std::string key = dir.path() + "/root.key";
  for (mode_t mode : {0644, 0640, 0604, 0400, 0600}) {
    // The trace prints the mode in decimal: 0644 shows as 420.
    SCOPED_TRACE(mode);
    Write(key, "key");
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    StateFile f = ReadStateFile(key, {.secret = true});
    ASSERT_TRUE(f.fine()) << f.problem;
    EXPECT_EQ(f.text, "key");
    // Any bit for group or others makes the file wide: 0640 & 077 is 040. narrowed then holds the
    // mode found, and the file ends at 0600. 0400 & 077 is 0, so narrowed is 0 and the file stays
    // 0400; it is not raised to 0600.
    const bool wide = (mode & 077) != 0;
    EXPECT_EQ(f.narrowed, wide ? mode : 0);
    EXPECT_EQ(ModeOf(key), wide ? 0600 : mode);
  }
}

TEST(StateFile, CheckStateDirNamesWhatIsWrong) {
  TempDir dir;
  const std::string d = dir.path();
  EXPECT_FALSE(CheckStateDir(d + "/not/yet")) << "a directory still to be made is fine";
  EXPECT_FALSE(CheckStateDir(d));
  Write(d + "/file", "");
  EXPECT_EQ(CheckStateDir(d + "/file").text(), d + "/file is not a directory");
  ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  EXPECT_EQ(CheckStateDir(d).text(), d + " is writable by others (mode 0777)");
  // Back to a private mode before the owner changes, so that the foreign owner is the only thing
  // left to report.
  ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  ASSERT_EQ(::chown(d.c_str(), Nobody(), 0), 0);
  EXPECT_EQ(CheckStateDir(d).text(), d + " is owned by another user (uid " + std::to_string(Nobody()) + ")");
}

// Root owns the system: a non-root reader takes root's files as it takes its
// own, and refuses a third user's.
TEST(StateFile, AnotherReaderTrustsItselfAndRoot) {
  TempDir dir;
  const std::string d = dir.path();
  // The child reads as nobody and needs search permission on this root-owned directory; without
  // write permission for others it is also one the reader accepts.
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  const uid_t nobody = Nobody();
  struct Case {
    const char* name;
    uid_t owner;
    StateFile::Status status;
  };
  // Uid 1 is neither root nor the reader, which makes it the third user.
  const Case cases[] = {{"root", 0, StateFile::Fine}, {"own", nobody, StateFile::Fine}, {"daemon", 1, StateFile::Refused}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = d + "/" + c.name;
    Write(path, "1");
    ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // Giving up root in all three uids cannot be undone, and the next case needs root for chown,
    // so a child does the reading. It leaves by _exit, which runs no destructors and flushes no
    // stdio: the TempDir stays the parent's to clean up. Its exit code carries the status, and 100
    // means the switch of user failed.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setresuid(nobody, nobody, nobody) != 0) ::_exit(100);
      ::_exit(static_cast<int>(ReadStateFile(path).status));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS means
    // anything.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.status));
  }
}

}  // namespace
}  // namespace tavro::base
