/*
 * Carries registry calls to one JSON-RPC provider and turns the answers back into values. The
 * encoders build call data as a selector followed by 32-byte words, ethCallTo posts it inside an
 * eth_call request and returns the raw result bytes, and the decoders cut numbers, addresses and
 * byte ranges out of those bytes. Offsets and lengths in an answer are the provider's word, so
 * they are compared with the answer's size before anything is sliced. The record data found by
 * decodeResolveResult is comma-separated text, which the last group of functions reads as a
 * lifetime followed by pins, addresses or a target. Nothing is kept between calls.
 */
#include "altls/lookup/chaincalls.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "altls/core/diagnosis.h"
#include "altls/core/hostonly.h"
#include "base/ascii.h"
#include "base/hex.h"

namespace asio = boost::asio;

namespace tavro::altls {

namespace {

using base::Errorf;
using base::Fail;

// Splits at every comma; "" gives one empty part, like a plain split.
std::vector<std::string_view> splitCommas(std::string_view s) {
  // The result has at least one part, so callers may read parts[0] without a check. The parts are
  // views into the text passed in.
  std::vector<std::string_view> parts;
  for (;;) {
    size_t i = s.find(',');
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

std::string hexLower(std::string_view b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  // The bytes are taken as unsigned char because a plain char of 0x80 or more could be negative,
  // and shifting it would index outside the digit table.
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// "U+0058 'X'" for a printable byte, "U+0001" otherwise.
std::string byteName(unsigned char u) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = "U+00";
  out.push_back(digits[u >> 4]);
  out.push_back(digits[u & 15]);
  if (u >= 0x20 && u < 0x7f) out += std::string(" '") + static_cast<char>(u) + "'";
  return out;
}

base::Result<std::string> decodeHex(std::string_view s) {
  // Digits are checked before the length, so "abz" is reported as an invalid byte rather than as
  // an odd length. Empty input decodes to an empty string.
  for (char c : s) {
    if (base::HexValue(c) < 0) {
      return Fail(base::Error::New("invalid byte: " + byteName(static_cast<unsigned char>(c))));
    }
  }
  if (s.size() % 2 != 0) return Fail(base::Error::New("odd length hex string"));
  std::string out(s.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    // The high digit comes first: "4a" becomes 4 << 4 | 10, which is 74.
    out[i] = static_cast<char>(base::HexValue(s[2 * i]) << 4 | base::HexValue(s[2 * i + 1]));
  }
  return out;
}

// The JSON parser's message without its "[json.exception...] " tag.
std::string parseErrorText(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// An absent or null "result" leaves Result empty. hasError is separate from Message because an
// error object may carry no message and still has to count as a failure.
struct RpcResponse {
  std::string Result;
  bool hasError = false;
  std::string Message;
};

// Reads the members that matter; other members are ignored and "id" is not
// compared. A member of the wrong type makes the answer unreadable.
base::Result<RpcResponse> parseRpcResponse(std::string_view body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Fail(base::Error::New(parseErrorText(e)));
  }
  RpcResponse r;
  // A bare JSON null is taken as a response with neither result nor error, so ethCallTo returns
  // empty bytes for it and the decoders find the answer too short.
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail(base::Errorf("cannot read a JSON %s as an rpc response", j.type_name()));
  if (auto it = j.find("result"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(base::Errorf("cannot read a JSON %s as the result text", it->type_name()));
    r.Result = it->get<std::string>();
  }
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(base::Errorf("cannot read a JSON %s as an rpc error", it->type_name()));
    r.hasError = true;
    if (auto m = it->find("message"); m != it->end() && !m->is_null()) {
      if (!m->is_string()) return Fail(base::Errorf("cannot read a JSON %s as the error message", m->type_name()));
      r.Message = m->get<std::string>();
    }
  }
  return r;
}

// Wrapping with %w keeps ErrChainUnavailable recognisable to callers under the more specific text.
base::Error cutShort() { return Errorf("%w: the answer is cut short", ErrChainUnavailable); }

}  // namespace

// ---- eth_call ----------------------------------------------------------------

std::string rpcRequestJSON(std::string_view to, std::string_view data) {
  // ordered_json keeps members in insertion order, so the order of these assignments is the order
  // on the wire.
  nlohmann::ordered_json call;
  call["data"] = "0x" + hexLower(data);
  call["to"] = std::string(to);
  nlohmann::ordered_json req;
  req["jsonrpc"] = "2.0";
  req["id"] = 1;
  req["method"] = "eth_call";
  req["params"] = nlohmann::ordered_json::array({call, "latest"});
  // Invalid UTF-8 in the address text becomes U+FFFD rather than an exception.
  return req.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<base::Result<std::string>> ethCallTo(const base::Context& ctx, base::HttpClient& client,
                                                     std::string_view urlView, std::string_view to,
                                                     std::string_view data) {
  // The URL is copied and the body built before the first co_await, so the string views are not
  // read again once the coroutine has been suspended on the network.
  std::string url(urlView);
  std::string body = rpcRequestJSON(to, data);
  auto [callCtx, cancel] = base::WithTimeout(ctx, rpcCallTimeout);
  auto res = co_await client.Post(callCtx, url, "application/json", std::move(body), maxRPCResponse);
  if (!res) co_return Fail(res.error());
  if (res->status != 200) co_return Fail(Errorf("rpc %s: HTTP %d", url, res->status));
  auto rpc = parseRpcResponse(res->body);
  if (!rpc) co_return Fail(Errorf("rpc %s: unreadable answer: %w", url, rpc.error()));
  // An error member wins even when the answer carries a result as well.
  if (rpc->hasError) co_return Fail(Errorf("rpc %s: %s", url, rpc->Message));
  std::string_view hex = rpc->Result;
  // A result of "0x" alone becomes empty bytes and counts as success; it is left to the decoders
  // to reject it as too short.
  if (hex.size() >= 2 && hex.substr(0, 2) == "0x") hex.remove_prefix(2);
  auto bytes = decodeHex(hex);
  if (!bytes) co_return Fail(Errorf("rpc %s: result is not hex: %w", url, bytes.error()));
  co_return std::move(*bytes);
}

// ---- ABI words -----------------------------------------------------------------

std::string word(uint64_t n) {
  std::string w(32, '\0');
  // Byte i of the number, counted from the lowest, lands at position 31 - i. For 96 that puts 0x60
  // in the last byte and leaves the other 31 zero.
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<char>(n >> (8 * i));
  return w;
}

std::string padRight(std::string_view b) {
  std::string out(b);
  // Rounds the length up to whole words: 0 stays 0, 32 stays 32 and 33 becomes 64.
  out.resize((b.size() + 31) / 32 * 32, '\0');
  return out;
}

uint64_t readWord(std::string_view w) {
  uint64_t n = 0;
  for (size_t i = 24; i < 32 && i < w.size(); ++i) n = n << 8 | static_cast<unsigned char>(w[i]);
  return n;
}

base::Result<uint64_t> abiWord(std::string_view b, uint64_t at) {
  // The first test has to come first: with `at` beyond the end, the unsigned subtraction would
  // wrap to a huge number and pass.
  if (at > b.size() || b.size() - at < 32) return Fail(cutShort());
  std::string_view w = b.substr(at, 32);
  // A non-zero byte among the first 24 means the value needs more than 64 bits. An all-zero word
  // gives npos, which is not below 24, and so reads as 0.
  if (w.find_first_not_of('\0') < 24) return Fail(Errorf("%w: a value out of range", ErrChainUnavailable));
  return readWord(w);
}

// ---- encoders --------------------------------------------------------------------

base::Result<std::string> encodeResolveCall(std::string_view fullName, std::string_view rtype) {
  std::string name(base::TrimSpace(fullName));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!name.empty() && name.back() == '.') name.pop_back();
  std::string type(base::TrimSpace(rtype));
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });

  std::string namePadded = padRight(name);
  std::string out(resolveSelector);
  // Offsets count from the byte after the selector. The head is two offset words, so the name's
  // block starts at 64. The type's block follows the name's length word and padded text, at 64 +
  // 32 + padded size: a 9-byte name pads to 32, which puts the type at 128.
  out += word(64);
  out += word(96 + namePadded.size());
  // The length word holds the unpadded size; the padding is only there to keep the next block on a
  // word boundary.
  out += word(name.size());
  out += namePadded;
  out += word(type.size());
  out += padRight(type);
  return out;
}

std::string encodeZoneListCall() { return std::string(zoneListSelector); }

std::string encodeRecordsCall() { return std::string(recordsSelector); }

std::string encodeLeaseCall(std::string_view zone) {
  std::string out(leaseSelector);
  // With a single argument the head is one word, so the text block starts at 32.
  out += word(32);
  out += word(zone.size());
  out += padRight(zone);
  return out;
}

// ---- decoders ----------------------------------------------------------------------

base::Result<std::optional<std::string_view>> decodeResolveResult(std::string_view out) {
  const uint64_t n = out.size();
  if (n < 96) {
    return Fail(Errorf("%w: the answer is %d bytes, too short for (bytes,address,bool)", ErrChainUnavailable, n));
  }
  // The found flag alone decides, before any offset is looked at.
  if (static_cast<unsigned char>(out[95]) != 1) return std::optional<std::string_view>();
  uint64_t offset = readWord(out.substr(0, 32));
  // n is at least 96 here, so n - 32 cannot wrap, and passing this test means the length word lies
  // wholly inside the answer.
  if (offset > n - 32) return Fail(Errorf("%w: the answer's data offset points outside it", ErrChainUnavailable));
  uint64_t length = readWord(out.substr(offset, 32));
  // Testing length against n first keeps the sum from wrapping. In an answer of 160 bytes with
  // offset 96, up to 32 bytes of data fit: 96 + 32 + 32 = 160.
  if (length > n || offset + 32 + length > n) {
    return Fail(Errorf("%w: the answer declares %d bytes of record data but carries %d", ErrChainUnavailable, length,
                       n - offset - 32));
  }
  return std::optional<std::string_view>(out.substr(offset + 32, length));
}

std::string zoneFromResult(std::string_view out, const std::optional<std::string_view>& rdata) {
  if (!rdata || out.size() < 64) return {};
  // The address is the second word, bytes 32 to 63, and fills the last 20 bytes of it, hence 44.
  std::string_view addr = out.substr(44, 20);
  if (addr.find_first_not_of('\0') == std::string_view::npos) return {};
  return "0x" + hexLower(addr);
}

base::Result<LeaseAnswer> decodeLeaseResult(std::string_view out) {
  if (out.size() < 64) return Fail(Errorf("%w: a lease answer of %d bytes", ErrChainUnavailable, out.size()));
  // Bytes after the first two words are ignored.
  return LeaseAnswer{readWord(out.substr(0, 32)), readWord(out.substr(32, 32))};
}

base::Result<AbiArray> abiArray(std::string_view b, uint64_t head) {
  auto off = abiWord(b, head);
  if (!off) return Fail(off.error());
  auto count = abiWord(b, *off);
  if (!count) return Fail(count.error());
  // The count is capped before callers loop over it or reserve memory for it.
  if (*count > maxABIItems) {
    return Fail(Errorf("%w: %d items is more than this reader takes", ErrChainUnavailable, *count));
  }
  // Items begin right after the count word: an offset of 64 gives a base of 96.
  return AbiArray{*off + 32, *count};
}

base::Result<std::vector<std::string_view>> abiBytesArray(std::string_view b, uint64_t head) {
  auto arr = abiArray(b, head);
  if (!arr) return Fail(arr.error());
  const uint64_t n = b.size();
  std::vector<std::string_view> items;
  // An item takes at least one 32-byte word, so the answer's own size bounds the reservation. An
  // answer of 96 bytes claiming 10000 items reserves room for 4.
  items.reserve(std::min<uint64_t>(arr->count, n / 32 + 1));
  for (uint64_t i = 0; i < arr->count; ++i) {
    // Item offsets are relative to the array's base, not to the start of the answer. With base 96
    // and offset 64, the item's length word is at 160 and its bytes start at 192.
    auto rel = abiWord(b, arr->base + 32 * i);
    if (!rel) return Fail(rel.error());
    // An offset past the answer cannot be made to point back into it.
    if (*rel > n) return Fail(cutShort());
    uint64_t at = arr->base + *rel;
    auto length = abiWord(b, at);
    if (!length) return Fail(length.error());
    // The length is compared with the room left instead of being added to `at`, since a huge
    // declared length would wrap the sum. Missing padding after the last item is accepted.
    if (at + 32 > n || *length > n - at - 32) {
      return Fail(Errorf("%w: an item runs past the answer", ErrChainUnavailable));
    }
    items.push_back(b.substr(at + 32, *length));
  }
  return items;
}

base::Result<std::vector<std::string_view>> abiStringArray(std::string_view b, uint64_t head) {
  return abiBytesArray(b, head);
}

base::Result<std::vector<std::string>> abiAddressArray(std::string_view b, uint64_t head) {
  auto arr = abiArray(b, head);
  if (!arr) return Fail(arr.error());
  std::vector<std::string> out;
  out.reserve(std::min<uint64_t>(arr->count, b.size() / 32 + 1));
  for (uint64_t i = 0; i < arr->count; ++i) {
    // Addresses have a fixed size, so they sit in the array itself, one per word, with no offsets
    // to follow.
    uint64_t at = arr->base + 32 * i;
    if (at > b.size() || b.size() - at < 32) return Fail(cutShort());
    out.push_back("0x" + hexLower(b.substr(at + 12, 20)));
  }
  return out;
}

// ---- record-data text ------------------------------------------------------------

base::Duration rdataTTL(std::string_view firstPart) {
  std::string text(base::TrimSpace(firstPart));
  text += "s";
  // A lifetime that cannot be read becomes 0 instead of failing, so the rest of the record stays
  // usable.
  return base::ParseDuration(text).value_or(base::Duration(0));
}

PinSet pinSetFromRdata(std::string_view rdata) {
  if (rdata.empty()) return PinSet{};
  auto parts = splitCommas(rdata);
  // The first part is the lifetime, not a pin. Data without a comma leaves this list empty.
  std::vector<std::string> values(parts.begin() + 1, parts.end());
  PinSet set = NewPinSet(values);
  set.ttl = rdataTTL(parts[0]);
  return set;
}

namespace {

// A dotted IPv4 address, or an IPv4-mapped IPv6 one, in dotted form.
std::optional<std::string> ipv4Of(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return std::nullopt;  // zones are not addresses
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v4()) return a.to_v4().to_string();
  if (a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  return std::nullopt;
}

}  // namespace

base::Result<RdataAddr> addrFromRdata(std::string_view rdata) {
  if (rdata.empty()) return Fail(base::Error::New("no address is published on the chain"));
  auto parts = splitCommas(rdata);
  base::Duration ttl = rdataTTL(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    if (auto ip = ipv4Of(base::TrimSpace(parts[i]))) return RdataAddr{std::move(*ip), ttl};
  }
  return Fail(base::Error::New("the A record on the chain holds no usable IPv4 address"));
}

std::optional<RdataTarget> cnameFromRdata(std::string_view rdata) {
  if (rdata.empty()) return std::nullopt;
  auto parts = splitCommas(rdata);
  if (parts.size() < 2) return std::nullopt;
  // Parts after the second are ignored, so a record names at most one target.
  std::string target = hostOnly(parts[1]);
  if (target.empty()) return std::nullopt;
  return RdataTarget{std::move(target), rdataTTL(parts[0])};
}

}  // namespace tavro::altls
