// The wire layer of registry reading: one eth_call to one JSON-RPC provider,
// the ABI encoding of the registry's four calls, the decoding of their answers,
// and the readers of the record-data text ("ttl,part,part...").
//
// Answers are raw bytes held in std::string; decoded items are views into the
// answer they came from, so the answer must outlive them. Every decoding
// failure carries ErrChainUnavailable. Provider failures (transport, HTTP
// status, JSON, JSON-RPC error, non-hex result) carry no kind of their own:
// the chain reader counts them per provider and wraps the last one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "altls/core/pin.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/httpclient.h"

namespace tavro::altls {
// Bounds on what one provider answer may cost.
inline constexpr size_t maxRPCResponse = 1 << 20;  // bytes of JSON read
inline constexpr uint64_t maxABIItems = 10000;     // items of one array
inline constexpr std::chrono::seconds rpcCallTimeout{10};

// Selectors of the registry's calls (records goes to a zone contract).
inline constexpr std::string_view resolveSelector = "\x90\x61\xb9\x23";
inline constexpr std::string_view zoneListSelector = "\xc5\x34\x1e\x15";
inline constexpr std::string_view leaseSelector = "\x2a\xf5\x6c\xa7";
inline constexpr std::string_view recordsSelector = "\xd1\xa0\x70\x53";

// One eth_call of `data` to contract `to` through the provider at `url`, at
// block "latest", bounded by 10 s on top of `ctx`. Returns the decoded
// "result" bytes (possibly empty).
boost::asio::awaitable<base::Result<std::string>> ethCallTo(const base::Context& ctx, base::HttpClient& client,
                                                     std::string_view url, std::string_view to,
                                                     std::string_view data);

// The JSON body ethCallTo sends (members in a fixed order).
std::string rpcRequestJSON(std::string_view to, std::string_view data);

// ---- ABI words -------------------------------------------------------------

// A 64-bit number as a 32-byte big-endian word.
std::string word(uint64_t n);
// `b` followed by zero bytes up to the next multiple of 32.
std::string padRight(std::string_view b);
// The last 8 bytes of a 32-byte word, big-endian (the first 24 are ignored).
uint64_t readWord(std::string_view w);
// The word of `b` at byte offset `at` as a number: "the answer is cut short"
// when it does not lie wholly inside `b`, "a value out of range" when it needs
// more than 64 bits.
base::Result<uint64_t> abiWord(std::string_view b, uint64_t at);

// ---- encoders --------------------------------------------------------------

// resolve(string fullName, string type): the name lower-cased, trimmed and
// stripped of every trailing dot; the type trimmed and upper-cased.
base::Result<std::string> encodeResolveCall(std::string_view fullName, std::string_view rtype);
std::string encodeZoneListCall();
std::string encodeRecordsCall();
// lease(string zone), the zone sent unchanged.
std::string encodeLeaseCall(std::string_view zone);

// ---- decoders --------------------------------------------------------------

// The record data of a resolve answer (bytes recordData, address zone, bool
// found); nullopt when the record does not exist. Found-but-empty data is an
// empty view, distinct from nullopt.
base::Result<std::optional<std::string_view>> decodeResolveResult(std::string_view out);

// The zone contract of a resolve answer: "0x" + 40 lower-case hex digits when
// data was found and the address is not zero, else empty.
std::string zoneFromResult(std::string_view out, const std::optional<std::string_view>& rdata);

// The two deadlines (Unix seconds, 0 = no limit) of a lease answer.
struct LeaseAnswer {
  uint64_t first = 0;
  uint64_t second = 0;
};
base::Result<LeaseAnswer> decodeLeaseResult(std::string_view out);

// A dynamic array whose offset sits in the head word at `head` (0 for the
// first return value, 32 for the second): its items start at `base`.
struct AbiArray {
  uint64_t base = 0;
  uint64_t count = 0;
};
base::Result<AbiArray> abiArray(std::string_view b, uint64_t head);
base::Result<std::vector<std::string_view>> abiBytesArray(std::string_view b, uint64_t head);
// abiBytesArray with each item taken as text byte for byte.
base::Result<std::vector<std::string_view>> abiStringArray(std::string_view b, uint64_t head);
// Each item as "0x" + lower-case hex of the word's last 20 bytes.
base::Result<std::vector<std::string>> abiAddressArray(std::string_view b, uint64_t head);

// ---- record-data text ------------------------------------------------------

// The time to live of the first part: trimmed, "s" appended, read as a
// unit-suffixed duration ("90" → 90s, "1m30" → 1m30s); 0 when it does not read.
base::Duration rdataTTL(std::string_view firstPart);

// "ttl,pin,pin...": the valid pins with the record's time to live. Never fails;
// empty data gives an empty set.
PinSet pinSetFromRdata(std::string_view rdata);

struct RdataAddr {
  std::string ip;  // dotted IPv4
  base::Duration ttl{0};
};
// "ttl,ip,ip...": the first part that reads as IPv4 (dotted, or IPv4-mapped
// IPv6), written dotted. Errors carry no kind.
base::Result<RdataAddr> addrFromRdata(std::string_view rdata);

struct RdataTarget {
  std::string target;  // normalised with hostOnly
  base::Duration ttl{0};
};
// "ttl,target": nullopt when empty, without a second part, or with an empty
// target.
std::optional<RdataTarget> cnameFromRdata(std::string_view rdata);

}  // namespace tavro::altls
