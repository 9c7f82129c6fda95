/*
 * Reduces host or host:port text to the bare name; text that does not split is taken whole as the
 * host.
 */
#include "altls/core/hostonly.h"

#include "base/ascii.h"
#include "base/hostport.h"

namespace tavro::altls {

std::string_view hostPart(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return {};
  std::string_view host = text;
  std::string_view split, port;
  if (base::SplitHostPort(text, &split, &port)) host = split;
  // Done after the split, so "shop.example.:443" loses both port and dot.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

std::string hostOnly(std::string_view text) { return base::LowerASCII(hostPart(text)); }

}  // namespace tavro::altls
