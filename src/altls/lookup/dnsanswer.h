// Reading the resolver's answers. The messages are walked by hand, only as far
// as needed: the header, the question (which must echo ours) and the answer
// section. The authority and additional sections are never read, so damage
// there cannot fail an answer that is good. Names are decompressed with strict
// bounds (pointers only backwards, at most 255 octets), so no input loops or
// reads outside the message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "altls/core/pin.h"
#include "base/error.h"

namespace tavro::altls {

inline constexpr uint16_t dnsTypeA = 1;
inline constexpr uint16_t dnsTypeCNAME = 5;
inline constexpr uint16_t dnsTypeTLSA = 52;
inline constexpr uint16_t dnsClassIN = 1;
inline constexpr int dnsRcodeNXDOMAIN = 3;
// The longest CNAME chain followed inside one address answer.
inline constexpr int maxAnswerCNAMEHops = 8;

// The symbolic form of a response code ("NOERROR", "SERVFAIL", "NXDOMAIN", ...;
// the decimal number for codes without a name).
std::string rcodeText(int rcode);

// The pins in a TLSA answer to `query` (the packed query that was sent): the
// records of type TLSA and class IN whose owner is the question's name, in
// letter case as it comes, as a pin set whose ttl is the smallest time to live
// of the records read. NXDOMAIN is the bare ErrNameNotResolved; every other
// failure carries ErrNoPin.
base::Result<PinSet> parseTLSAAnswer(std::string_view response, std::string_view query);

// The IPv4 address (dotted) in an A answer to `query`: the first A record of
// class IN owned by the question's name, or by the end of the CNAME chain that
// the answer gives for it. `name` is the name asked about, for messages.
// Malformed answers carry ErrResolverUnavailable; a refusal, failure or
// NXDOMAIN of the resolver, or a name without address, ErrOriginUnreachable.
base::Result<std::string> parseAddrAnswer(std::string_view response, std::string_view query, std::string_view name);

}  // namespace tavro::altls
