#include "base/spawn.h"

#if !defined(_WIN32)
namespace tavro::base {

SpawnAttrs::SpawnAttrs() {
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
}

SpawnAttrs::~SpawnAttrs() {
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

}  // namespace tavro::base
#endif
