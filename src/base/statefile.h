// Reading the small files a program keeps in its state directory.
//
// Whatever a state file's name points at is not trusted to be the small
// regular file the program wrote: a FIFO would block an open or a read for
// ever, a device or a huge file would never end, and a file that another user
// owns or may write holds what that user chose. So a state file is opened
// without blocking and without following a last symbolic link (the writers
// replace a file by renaming, so a link would never be what they write), must
// be a regular file, and is read up to a small limit; anything else counts as
// damaged. Like ssh with its own files, a file or the directory holding it is
// refused when it belongs to another user (root excepted) or when the group or
// others may write it, and a secret that others may read is narrowed to 0600.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/error.h"

namespace tavro::base {

// The most a state file may hold; more counts as damage. Stored choices and
// the authority's files are a few KiB at most.
inline constexpr size_t kStateFileLimit = 64 * 1024;

struct StateFileOptions {
  size_t limit = kStateFileLimit;
  // A private key: when the group or others may read it, it is narrowed to
  // 0600 (and `narrowed` of the result says so).
  bool secret = false;
};

// What reading a state file found.
struct StateFile {
  enum Status {
    Missing,  // no such file (or no such directory)
    Damaged,  // there, but not a regular file within the limit, or unreadable
    Refused,  // the file or its directory belongs to another user, or others may write it
    Fine,
  };
  Status status = Missing;
  // Fine: the content.
  std::string text;
  // Damaged or Refused: why, naming the path, e.g.
  // "/home/a/.ulvo is writable by others (mode 0777)".
  std::string problem;
  // A secret's mode before it was narrowed to 0600; 0 when it was not.
  mode_t narrowed = 0;

  bool fine() const { return status == Fine; }
};

// Reads the state file at `path`. Never blocks on what the name points at.
StateFile ReadStateFile(const std::string& path, const StateFileOptions& opts = {});

// Whether `dir` may hold state: an empty Error when it is missing or fine;
// otherwise why it is refused ("… is owned by another user (uid 65534)",
// "… is writable by others (mode 0777)", "… is not a directory").
Error CheckStateDir(const std::string& dir);

}  // namespace tavro::base
