// libFuzzer target for the readers of the resolver's DNS answers.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dnsanswer_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string broken = tavro::altls::fuzz::RunDnsAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!broken.empty()) {
    std::fprintf(stderr, "dnsanswer_fuzz: %s\n", broken.c_str());
    __builtin_trap();
  }
  return 0;
}
