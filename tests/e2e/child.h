// A long-running child process for tests: its own process group, an
// environment of the test's choosing, standard output read line by line
// through a pipe, standard error into a file. The whole group is killed when
// the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavro::e2e {

class Child {
 public:
  // Starts `path` with `args`; `env` entries replace or add variables of
  // this process's environment (an empty value removes the variable).
  static base::Result<std::unique_ptr<Child>> Start(const std::string& path, const std::vector<std::string>& args,
                                                   const std::map<std::string, std::string>& env,
                                                   const std::string& stderrFile);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output (without its line feed); empty when the
  // output ended or nothing came within `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Sends `sig` to the child.
  void Signal(int sig);
  pid_t Pid() const { return pid_; }
  // Waits for the exit; the wait status, or empty when `timeout` passed.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  Child() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

}  // namespace tavro::e2e
