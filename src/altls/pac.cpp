#include "altls/pac.h"

#include <algorithm>

#include "altls/hostonly.h"
#include "base/gofmt.h"

namespace tavro::altls {

namespace {

bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

}  // namespace

std::string PAC(const std::vector<std::string>& zones, std::string_view proxyAddr, std::string_view fallback) {
  std::string out;
  out += "// Tavro Internet: only these zones go to the local bridge.\n";
  out += "function FindProxyForURL(url, host) {\n";
  out += "  host = host.toLowerCase();\n";
  const std::string target = "PROXY " + std::string(proxyAddr) + "; DIRECT";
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
