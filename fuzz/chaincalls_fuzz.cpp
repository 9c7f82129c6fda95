// libFuzzer target for the decoders of registry answers and record data.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "chaincalls_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string broken =
      tavro::altls::fuzz::RunChainDecoders(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!broken.empty()) {
    std::fprintf(stderr, "chaincalls_fuzz: %s\n", broken.c_str());
    __builtin_trap();
  }
  return 0;
}
