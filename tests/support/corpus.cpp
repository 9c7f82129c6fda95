/*
 * Feeds prefixes of each directory entry's content to the caller's callback, shortest first, and
 * stops the whole replay at the first complaint.
 */
#include "support/corpus.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tavro::testing {

int ReplayCorpus(const std::string& dir, const std::function<std::string(std::string_view)>& check) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string seed = ss.str();
    ++seeds;
    // The inclusive bound covers both the empty input and the whole seed: 3 bytes give 4 checks.
    for (size_t n = 0; n <= seed.size(); ++n) {
      const std::string cut = seed.substr(0, n);
      std::string broken = check(cut);
      if (!broken.empty()) {
        ADD_FAILURE() << entry.path().filename() << " cut at " << n << ": " << broken;
        return seeds;
      }
    }
  }
  return seeds;
}

}  // namespace tavro::testing
