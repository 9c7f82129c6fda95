// posix_spawn's two attribute objects, initialised together and destroyed on
// every path. Fill them with the posix_spawn_file_actions_* and
// posix_spawnattr_* calls and hand `&actions` and `&attr` to posix_spawn.
#pragma once

#if !defined(_WIN32)
#include <spawn.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace tavro::base {

class SpawnAttrs {
 public:
  SpawnAttrs();
  ~SpawnAttrs();
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;

  // The child starts with no signal blocked, SIGPIPE and `alsoDefault` back
  // at their default action, and in a process group of its own (or, with
  // `newSession`, a session of its own) so that all it starts can be killed
  // together.
  void OwnGroupCleanSignals(bool newSession = false, std::initializer_list<int> alsoDefault = {});

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// posix_spawn's argument vector: `arg0`, then `args`, then a null. The
// pointers refer into the strings, which must outlive the call.
std::vector<char*> SpawnArgv(const std::string& arg0, const std::vector<std::string>& args);

}  // namespace tavro::base
#endif
