// posix_spawn's two attribute objects, initialised together and destroyed on
// every path. Fill them with the posix_spawn_file_actions_* and
// posix_spawnattr_* calls and hand `&actions` and `&attr` to posix_spawn.
#pragma once

#if !defined(_WIN32)
#include <spawn.h>

namespace tavro::base {

class SpawnAttrs {
 public:
  SpawnAttrs();
  ~SpawnAttrs();
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace tavro::base
#endif
