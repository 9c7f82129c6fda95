/*
 * Finds the port by the last colon and checks brackets around it; the split yields views into the
 * caller's text, while joining and HostOf build new strings.
 */
#include "base/hostport.h"

namespace tavro::base {

bool SplitHostPort(std::string_view s, std::string_view* host, std::string_view* port) {
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return false;
  // Where the searches for stray brackets begin, past the legitimate pair: for "[::1]:80", end is
  // 4 and i is 5, so h is "::1", j is 1 and k is 5.
  size_t j = 0, k = 0;
  std::string_view h;
  if (!s.empty() && s.front() == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != i) return false;
    h = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = s.substr(0, i);
    if (h.find(':') != std::string_view::npos) return false;
  }
  if (s.substr(j).find('[') != std::string_view::npos) return false;
  if (s.substr(k).find(']') != std::string_view::npos) return false;
  *host = h;
  *port = s.substr(i + 1);
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::string HostOf(std::string_view hostport) {
  std::string_view host, port;
  if (SplitHostPort(hostport, &host, &port)) return std::string(host);
  // "[::1]" fails the split, its last colon lying inside the brackets, and ends up here as "::1".
  if (hostport.size() >= 2 && hostport.front() == '[' && hostport.back() == ']') {
    hostport = hostport.substr(1, hostport.size() - 2);
  }
  return std::string(hostport);
}

}  // namespace tavro::base
