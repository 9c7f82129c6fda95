// Runs every decoder of registry answers and record data over one input and
// checks what must hold for any input: decoding errors carry
// ErrChainUnavailable, decoded items are views inside the input, arrays stay
// within the item limit. Shared by the fuzz target and the unit test that
// replays the corpus.
#pragma once

#include <string>
#include <string_view>

#include "altls/lookup/chaincalls.h"
#include "altls/core/diagnosis.h"

namespace tavro::altls::fuzz {

inline bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Empty when everything held; otherwise what did not.
inline std::string RunChainDecoders(std::string_view in) {
  auto kindOk = [](const base::Error& e) { return base::Is(e, ErrChainUnavailable); };

  auto rd = decodeResolveResult(in);
  if (!rd && !kindOk(rd.error())) return "resolve error without its kind: " + rd.error().text();
  if (rd && *rd) {
    if (!inside(**rd, in)) return "record data outside the answer";
    std::string zone = zoneFromResult(in, *rd);
    if (!zone.empty() && zone.size() != 42) return "zone of odd length: " + zone;
    pinSetFromRdata(**rd);
    (void)addrFromRdata(**rd);
    cnameFromRdata(**rd);
  }
  if (auto l = decodeLeaseResult(in); !l && !kindOk(l.error())) return "lease error without its kind";

  for (uint64_t head : {uint64_t{0}, uint64_t{32}}) {
    auto arr = abiArray(in, head);
    if (!arr && !kindOk(arr.error())) return "array error without its kind";
    if (arr && arr->count > maxABIItems) return "array over the item limit";
    auto items = abiBytesArray(in, head);
    if (!items && !kindOk(items.error())) return "bytes array error without its kind: " + items.error().text();
    if (items) {
      if (items->size() > maxABIItems) return "bytes array over the item limit";
      for (auto item : *items) {
        if (!inside(item, in)) return "bytes item outside the answer";
      }
    }
    auto addrs = abiAddressArray(in, head);
    if (!addrs && !kindOk(addrs.error())) return "address array error without its kind";
    if (addrs) {
      for (const auto& a : *addrs) {
        if (a.size() != 42) return "address of odd length: " + a;
      }
    }
  }

  // The input as record-data text.
  pinSetFromRdata(in);
  (void)addrFromRdata(in);
  cnameFromRdata(in);
  rdataTTL(in);
  return {};
}

}  // namespace tavro::altls::fuzz
