// Runs both answer readers of the resolver pin source over one input, taken
// as the answer to a fixed TLSA query and a fixed A query (ID 0x1234, names
// "_443._tcp.site.tavro." and "site.tavro."), and checks what must hold for
// any input: failures carry their kinds, pins are well-formed digests, an
// address is a dotted IPv4 address. Shared by the fuzz target and the unit
// test that replays the corpus.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "altls/core/diagnosis.h"
#include "altls/lookup/dnsanswer.h"

namespace tavro::altls::fuzz {

inline constexpr uint16_t kQueryID = 0x1234;

// A query as the resolver pin source packs it: ID, RD, one question.
inline std::string FixedQuery(std::string_view dotted, uint16_t qtype) {
  std::string q{
      static_cast<char>(kQueryID >> 8), static_cast<char>(kQueryID & 0xFF), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  while (!dotted.empty()) {
    size_t dot = dotted.find('.');
    std::string_view label = dotted.substr(0, dot);
    if (!label.empty()) {
      q.push_back(static_cast<char>(label.size()));
      q.append(label);
    }
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  q.push_back('\0');
  q.push_back(static_cast<char>(qtype >> 8));
  q.push_back(static_cast<char>(qtype & 0xFF));
  q.push_back(0);
  q.push_back(1);
  return q;
}

// Empty when everything held; otherwise what did not.
inline std::string RunDnsAnswer(std::string_view in) {
  static const std::string tlsaQuery = FixedQuery("_443._tcp.site.tavro.", dnsTypeTLSA);
  static const std::string aQuery = FixedQuery("site.tavro.", dnsTypeA);

  auto pins = parseTLSAAnswer(in, tlsaQuery);
  if (!pins) {
    const auto& e = pins.error();
    bool bare = e.Is(ErrNameNotResolved) && e.kinds().size() == 1;
    if (!bare && !e.Is(ErrNoPin)) return "TLSA failure without its kind: " + e.text();
  } else {
    for (const auto& d : pins->Digests) {
      if (d.size() != 64 || d.find_first_not_of("0123456789abcdef") != std::string::npos) return "odd pin " + d;
    }
    if (pins->ttl.count() < 0 || pins->ttl > std::chrono::seconds(0x7FFFFFFF)) return "time to live out of range";
  }

  auto addr = parseAddrAnswer(in, aQuery, "site.tavro");
  if (!addr) {
    const auto& e = addr.error();
    if (!e.Is(ErrResolverUnavailable) && !e.Is(ErrOriginUnreachable)) return "A failure without its kind: " + e.text();
  } else {
    int dots = 0;
    for (char c : *addr) {
      if (c == '.')
        ++dots;
      else if (c < '0' || c > '9')
        return "address not dotted IPv4: " + *addr;
    }
    if (dots != 3 || addr->size() > 15) return "address not dotted IPv4: " + *addr;
  }
  return {};
}

}  // namespace tavro::altls::fuzz
