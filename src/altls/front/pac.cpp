#include "altls/front/pac.h"

#include <cstdint>

#include "altls/core/hostonly.h"
#include "base/gofmt.h"

namespace tavro::altls {

namespace {

// Whether `s` holds nothing but white space: the ASCII spaces plus the Unicode
// space characters (NEL, NBSP, the Zs/Zl/Zp code points).
bool IsBlank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence of two or three bytes (all Unicode spaces fit).
    uint32_t cp = 0;
    size_t len = 0;
    if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                 cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    if (!space) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string PAC(const std::vector<std::string>& zones, std::string_view proxyAddr, std::string_view fallback) {
  std::string out;
  out += "// Tavro Internet: only these zones go to the local bridge.\n";
  out += "function FindProxyForURL(url, host) {\n";
  out += "  host = host.toLowerCase();\n";
  // "site.ulvo." is the same name as "site.ulvo"; left as it is it would
  // match no zone and be looked up in the system's DNS. Every trailing dot
  // goes: a name with more than one still belongs to the zone, and the
  // proxy refuses it rather than the browser asking the DNS for it.
  out += "  while (host.charAt(host.length - 1) == \".\") host = host.substring(0, host.length - 1);\n";
  // Zone names go to the proxy and nowhere else: with the bridge down, the
  // browser fails them rather than asking the system's DNS and loading
  // unverified pages from whatever answers.
  const std::string target = "PROXY " + std::string(proxyAddr);
  for (const auto& raw : zones) {
    std::string zone = hostOnly(raw);
    // The zone is quoted below, but a quote or line feed in a zone name is a
    // configuration fault, not something to smuggle into the script.
    if (zone.empty() || zone.find_first_of("\"'\\\n") != std::string::npos) continue;
    out += base::Sprintf("  if (host == %q || dnsDomainIs(host, %q)) return %q;\n", zone, "." + zone, target);
  }
  out += base::Sprintf("  return %q;\n", IsBlank(fallback) ? std::string_view("DIRECT") : fallback);
  out += "}\n";
  return out;
}

}  // namespace tavro::altls
