/*
 * Opens the browser's log for a new run, trimming an overgrown one first, and reads back the end
 * of a run's output. openBrowserLog returns the descriptor together with the offset where the new
 * output begins; passing that offset to logTail keeps earlier runs out of the result. Both go
 * through openLogFile, and the caller owns the descriptors that it and openBrowserLog return.
 */
#include "browserlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/gofmt.h"
#include "instance.h"

namespace tavro::browser {

using base::Errorf;

namespace {

// Reads [from, to) of fd.
std::string ReadRange(int fd, off_t from, off_t to) {
  std::string out;
  if (to <= from) return out;
  out.resize(static_cast<size_t>(to - from));
  size_t got = 0;
  // pread may return less than asked, so it repeats until the range is full. End of file or an
  // error ends the loop, and what was read so far is returned.
  while (got < out.size()) {
    ssize_t n = pread(fd, out.data() + got, out.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

base::Result<int> openLogFile(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  struct stat st{};
  // Checks the opened descriptor, not the path, so the answer holds for the very file that will be
  // used.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return base::Fail(Errorf("open %s: not a regular file", path));
  }
  // The children that inherit it write as usual.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

base::Result<BrowserLog> openBrowserLog(const std::string& path, off_t limit, off_t keep) {
  struct stat st{};
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > limit) {
    auto opened = openLogFile(path, O_RDONLY);
    if (opened) {
      const int in = *opened;
      // `keep` must not exceed `limit`, or this offset could be negative.
      std::string tail = ReadRange(in, st.st_size - keep, st.st_size);
      close(in);
      // Start at a whole line.
      if (size_t nl = tail.find('\n'); nl != std::string::npos) tail.erase(0, nl + 1);
      // If the cut cannot be written, the log simply goes on growing.
      (void)replaceFile(path, tail);
    }
  }
  // Opened only after the cut: replaceFile renames a new file over `path`, and a descriptor opened
  // earlier would still write to the old one.
  const int fd = TAVRO_TRY(openLogFile(path, O_WRONLY | O_CREAT | O_APPEND));
  off_t start = lseek(fd, 0, SEEK_END);
  return BrowserLog{.fd = fd, .start = start < 0 ? 0 : start};
}

std::string logTail(const std::string& path, off_t start, size_t lines, size_t maxBytes) {
  auto opened = openLogFile(path, O_RDONLY);
  if (!opened) return {};
  const int fd = *opened;
  struct stat st{};
  std::string text;
  if (fstat(fd, &st) == 0) {
    // With start 1000, size 5000 and maxBytes 2000, reading begins at 3000, probably inside a
    // line, so the partial first line is dropped below.
    off_t from = std::max(start, st.st_size - static_cast<off_t>(maxBytes));
    text = ReadRange(fd, from, st.st_size);
    if (from > start) {
      if (size_t nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
    }
  }
  close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  size_t pos = text.size();
  // Each step moves back one newline. For "a\nb\nc" and two lines, pos goes 5, 3, 1, leaving
  // "b\nc"; npos means there are fewer lines, and all are kept.
  for (size_t n = 0; n < lines && pos != std::string::npos && pos > 0; ++n) {
    pos = text.rfind('\n', pos - 1);
  }
  if (pos != std::string::npos && pos < text.size() && text[pos] == '\n') text.erase(0, pos + 1);
  return text;
}

}  // namespace tavro::browser
