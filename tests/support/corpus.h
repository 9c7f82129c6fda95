// Replays a fuzz corpus in an ordinary test run, so a reader's bounds are
// exercised without the fuzzer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tavro::testing {

// Hands `check` every seed file of `dir`, whole and cut at every length, each
// time as a copy of exactly that many bytes (so a read past the end is caught
// by the sanitizers). `check` returns "" when the input was handled safely and
// what went wrong otherwise; the first such answer is a test failure naming
// the seed and the cut, and ends the replay. Returns the number of seeds read.
int ReplayCorpus(const std::string& dir, const std::function<std::string(std::string_view)>& check);

}  // namespace tavro::testing
