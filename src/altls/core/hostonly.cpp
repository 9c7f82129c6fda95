#include "altls/core/hostonly.h"

#include <algorithm>

namespace tavro::altls {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits "host:port" or "[host]:port" the way a strict host-port splitter
// does; returns false when the text is not of that form.
bool SplitHostPort(std::string_view s, std::string_view* host) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = s.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    size_t end = h.find(']');
    if (end != h.size() - 1) return false;
    h = h.substr(1, end - 1);
  } else if (h.find_first_of(":[]") != std::string_view::npos) {
    return false;  // an unbracketed IPv6 address, or stray brackets
  }
  if (s.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return false;
  *host = h;
  return true;
}

}  // namespace

std::string hostOnly(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return {};
  std::string_view host = text;
  std::string_view split;
  if (SplitHostPort(text, &split)) host = split;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

}  // namespace tavro::altls
