/*
 * Collects the signal and process-group settings for a child in the attribute object, and lays out
 * its arguments as the null-ended pointer array that posix_spawn expects.
 */
#include "base/spawn.h"

#include <signal.h>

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

void SpawnAttrs::OwnGroupCleanSignals(bool newSession, std::initializer_list<int> alsoDefault) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  for (int sig : alsoDefault) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  // The mask, default set and group take effect only through these flags. The call replaces all
  // flags, so a later posix_spawnattr_setflags must repeat them.
  posix_spawnattr_setflags(&attr, flags);
}

std::vector<char*> SpawnArgv(const std::string& arg0, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(arg0.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace tavro::base
#endif
