/*
 * Stand-alone helpers for tests, covering repeatable input, process and file state, polling and
 * scratch directories; the only state kept between calls is the atomic address counter.
 */
#include "support/testsupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <atomic>
#include <string>
#include <thread>

#include <unistd.h>

namespace tavro::testing {

std::string PseudoRandomBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // Xorshift never leaves a zero state, so seed 0 is replaced by 1 and gives the same bytes as
  // seed 1.
  uint32_t x = seed != 0 ? seed : 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t OpenDescriptors() {
  size_t n = 0;
  // The iteration's own descriptor is counted too, so compare two counts rather than reading one
  // as exact.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string UniqueLoopbackAddress() {
  static std::atomic<unsigned> counter{0};
  unsigned pid = static_cast<unsigned>(getpid());
  // For pid 1000 the first call gives 127.1.5.1.
  unsigned n = counter++;
  // 127.0.0.0/8: second octet from the pid, third and fourth from a counter.
  return "127." + std::to_string(1 + pid % 250) + "." + std::to_string(1 + (pid / 250 + n / 250) % 250) + "." +
         std::to_string(1 + n % 250);
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    // One last check, so a condition met during the final sleep still counts.
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavro-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tavro::testing
