#include "base/atomicfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::base {

std::optional<ReplaceFailure> ReplaceFileAtomic(const std::string& path, std::string_view data,
                                                std::string tmpTemplate) {
  // mkostemp creates the file with 0600 and a name nobody else can have taken.
  int fd = mkostemp(tmpTemplate.data(), O_CLOEXEC);
  if (fd < 0) return ReplaceFailure{"create", errno, tmpTemplate};
  auto fail = [&](std::string_view step, int err) {
    close(fd);
    unlink(tmpTemplate.c_str());
    return ReplaceFailure{step, err, tmpTemplate};
  };
  if (fchmod(fd, 0600) != 0) return fail("chmod", errno);
  for (size_t done = 0; done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // The content must be on disk before the rename makes it the file's.
  if (fsync(fd) != 0) return fail("sync", errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmpTemplate.c_str());
    return ReplaceFailure{"close", err, tmpTemplate};
  }
  if (rename(tmpTemplate.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmpTemplate.c_str());
    return ReplaceFailure{"rename", err, tmpTemplate};
  }
  return std::nullopt;
}

}  // namespace tavro::base
