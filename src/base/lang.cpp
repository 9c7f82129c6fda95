#include "base/lang.h"

#include "base/ascii.h"

namespace tavro::base {

std::string NormalizeLang(std::string_view tag) {
  std::string code = LowerASCII(TrimSpace(tag));
  // de_DE.UTF-8@euro, pt-BR: the language is what comes before any of these.
  for (char sep : {'.', '@', '_', '-'}) {
    if (size_t at = code.find(sep); at != std::string::npos) code.resize(at);
  }
  for (std::string_view lang : kLangs) {
    if (code == lang) return code;
  }
  return "en";
}

}  // namespace tavro::base
