// ABI encoding and decoding of the registry calls, and the record-data
// readers, on crafted byte answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "altls/lookup/chaincalls.h"
#include "altls/core/diagnosis.h"

namespace tavro::altls {
namespace {

using namespace std::chrono_literals;

// Takes plain hex digits without a 0x prefix, two per byte. A leftover odd digit is dropped.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A word whose byte `at` is `v` (the rest zero).
std::string wordWithByte(size_t at, unsigned char v) {
  // Words are big-endian: byte 0 is the most significant, and bytes 24 to 31 hold the low 64 bits.
  // The range tests below rest on that boundary.
  std::string w(32, '\0');
  w[at] = static_cast<char>(v);
  return w;
}

// (bytes data, address zone, bool found), encoded the standard way.
std::string resolveAnswer(std::string_view data, std::string_view zone20, bool found) {
  // An address fills the last 20 bytes of its word. A zone20 of another length would shift
  // everything after it and break the fixed positions that the tests patch.
  std::string zoneWord(12, '\0');
  zoneWord += zone20;
  // Three head words take bytes 0 to 95: the data offset, the zone and the found flag. The offset
  // 96 leads to the length word, and the data starts at byte 128.
  return word(96) + zoneWord + word(found ? 1 : 0) + word(data.size()) + padRight(data);
}

// Callers pass the detail alone; the prefix is added here, and the whole text must match. A failed
// ASSERT leaves only this helper, so the calling test carries on.
void expectChainError(const base::Error& err, std::string_view text) {
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), std::string(ErrChainUnavailable.text()) + ": " + std::string(text));
  EXPECT_TRUE(base::Is(err, ErrChainUnavailable));
}

// ---- words ---------------------------------------------------------------------

TEST(ChainAbiWords, WordPadAndRead) {
  EXPECT_EQ(word(0x0102), std::string(30, '\0') + "\x01\x02");
  // Padding fills up to the next multiple of 32 and adds nothing to a text that already fits, the
  // empty one included.
  EXPECT_EQ(padRight(""), "");
  EXPECT_EQ(padRight("ab").size(), 32u);
  EXPECT_EQ(padRight(std::string(32, 'x')).size(), 32u);
  EXPECT_EQ(padRight(std::string(33, 'x')).size(), 64u);
  // readWord ignores the first 24 bytes.
  EXPECT_EQ(readWord(wordWithByte(0, 0xff) + ""), 0u);
  EXPECT_EQ(readWord(word(UINT64_MAX)), UINT64_MAX);
}

TEST(ChainAbiWords, AbiWordBounds) {
  std::string b = word(7) + word(9);
  // The second argument is a byte position, not a word index. The answer has 64 bytes, so 32 is
  // the last position with a full word behind it; 33 would need a 65th byte.
  EXPECT_EQ(abiWord(b, 0).value(), 7u);
  EXPECT_EQ(abiWord(b, 32).value(), 9u);
  expectChainError(abiWord(b, 33).error(), "the answer is cut short");
  expectChainError(abiWord(b, 64).error(), "the answer is cut short");
  // Adding 32 to this position in 64 bits would wrap round to 31 and seem to fit, so the bound has
  // to hold without that sum.
  expectChainError(abiWord(b, UINT64_MAX).error(), "the answer is cut short");
  // Unlike readWord, abiWord refuses a word with anything set above the low 64 bits. Byte 23 is
  // the last one above them; byte 24 is the top byte of the value and counts as 1 << 56.
  expectChainError(abiWord(wordWithByte(23, 1), 0).error(), "a value out of range");
  EXPECT_EQ(abiWord(wordWithByte(24, 1), 0).value(), 1ull << 56);
}

// ---- encoders ------------------------------------------------------------------

TEST(ChainAbiEncode, ResolveCallNormalisesNameAndType) {
  // Four bytes select the function, then come the offsets of the name (64) and the type (128),
  // counted from after those four bytes. Each text is its length word and its padded bytes: the
  // name takes 64 bytes, 10 of them used, which puts the type at 64 + 64 = 128.
  const std::string want = unhex(
      "9061b923"
      "0000000000000000000000000000000000000000000000000000000000000040"
      "0000000000000000000000000000000000000000000000000000000000000080"
      "000000000000000000000000000000000000000000000000000000000000000a"
      "736974652e746176726f00000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000001"
      "4100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(encodeResolveCall("site.tavro", "A").value(), want);
  // Spaces and tabs around both arguments go, the name is lower-cased and the type upper-cased, so
  // different spellings of one question give the same call bytes.
  EXPECT_EQ(encodeResolveCall(" Site.TAVRO. ", " a\t").value(), want);
  // Both trailing dots go here, whereas fullName takes off just one.
  EXPECT_EQ(encodeResolveCall("site.tavro..", "a").value(), want);

  // An empty name contributes its length word only.
  auto empty = encodeResolveCall("", "TLSA").value();
  // The 128 bytes are two offsets and two length words; the empty name adds no data, and "TLSA" is
  // padded to 32.
  EXPECT_EQ(empty.size(), 4u + 128 + 0 + 32);
  // The second head word, after the 4 selector bytes and the first offset. With no name data the
  // type begins at 64 + 32 = 96 instead of 128.
  EXPECT_EQ(empty.substr(36, 32), word(96));
}

TEST(ChainAbiEncode, OtherCalls) {
  // These two calls have no arguments, so the four selector bytes are the whole call.
  EXPECT_EQ(encodeZoneListCall(), unhex("c5341e15"));
  EXPECT_EQ(encodeRecordsCall(), unhex("d1a07053"));
  EXPECT_EQ(encodeLeaseCall("tavro"),
            unhex("2af56ca7"
                  "0000000000000000000000000000000000000000000000000000000000000020"
                  "0000000000000000000000000000000000000000000000000000000000000005"
                  "746176726f000000000000000000000000000000000000000000000000000000"));
  // The zone goes out as given.
  EXPECT_NE(encodeLeaseCall("Tavro"), encodeLeaseCall("tavro"));
}

// ---- resolve answers -------------------------------------------------------------

const std::string kZone = unhex("e7f1725e7734ce288f8367e1bb143e90bb3f0512");

TEST(ChainAbiResolve, FoundRecord) {
  std::string out = resolveAnswer("300,127.0.0.2", kZone, true);
  // The result has two layers: the outer one fails when the answer does not decode, the inner
  // optional is empty when the registry found no record. Tests have to look at both before they
  // read the data.
  auto rd = decodeResolveResult(out);
  ASSERT_TRUE(rd && *rd);
  EXPECT_EQ(**rd, "300,127.0.0.2");
  // A view into the answer, not a copy.
  EXPECT_GE((*rd)->data(), out.data());
  // Since the data points into the answer, the answer must outlive it and must not be changed
  // while the view is in use.
  EXPECT_LT((*rd)->data(), out.data() + out.size());
  EXPECT_EQ(zoneFromResult(out, *rd), "0xe7f1725e7734ce288f8367e1bb143e90bb3f0512");
}

// A record that exists with no data must stay distinct from no record at all: the optional is set
// and holds an empty view. Read as pins, it gives an empty set.
TEST(ChainAbiResolve, FoundButEmptyIsNotMissing) {
  std::string out = resolveAnswer("", kZone, true);
  auto rd = decodeResolveResult(out);
  ASSERT_TRUE(rd);
  ASSERT_TRUE(rd->has_value());
  EXPECT_TRUE((*rd)->empty());
  EXPECT_TRUE(pinSetFromRdata(**rd).Empty());
}

TEST(ChainAbiResolve, FoundFlagDecidesBeforeOffsets) {
  // 96 bytes of nonsense offset with the flag byte 0: missing, no error.
  std::string out = std::string(32, '\xff') + std::string(64, '\0');
  auto rd = decodeResolveResult(out);
  ASSERT_TRUE(rd);
  EXPECT_FALSE(rd->has_value());
  // Without record data there is no zone to report, so the address word is not turned into one.
  EXPECT_EQ(zoneFromResult(out, *rd), "");

  // Only the last byte of the flag word counts: 2 is not found, and a
  // non-zero high byte with 1 at the end is found.
  std::string two = resolveAnswer("x", kZone, true);
  // The flag word covers bytes 64 to 95, so this is its last byte, and below byte 64 is its first.
  two[95] = 2;
  EXPECT_FALSE(decodeResolveResult(two)->has_value());
  std::string high = resolveAnswer("x", kZone, true);
  high[64] = 1;
  EXPECT_EQ(decodeResolveResult(high)->value(), "x");
}

TEST(ChainAbiResolve, MalformedAnswers) {
  struct Case {
    const char* what;
    std::string out;
    std::string text;
  };
  std::string badOffset = resolveAnswer("abc", kZone, true);
  // The answer has 160 bytes, so the offset becomes 129 and leaves 31 bytes, one short of a length
  // word.
  badOffset.replace(0, 32, word(badOffset.size() - 31));
  std::string longData = resolveAnswer("abc", kZone, true);
  // The bytes carried include the padding: "abc" occupies 32, so a declared length of 33 is one
  // too many.
  longData.replace(96, 32, word(33));
  std::string hugeData = resolveAnswer("abc", kZone, true);
  // Starting at byte 128, this length would wrap a 64-bit end position round to 127. It has to be
  // compared with the bytes that remain.
  hugeData.replace(96, 32, word(UINT64_MAX));
  // Keeps the head, the length word and 39 of the 40 data bytes, so the answer ends one byte early
  // and without padding.
  std::string cutData = resolveAnswer(std::string(40, 'x'), kZone, true).substr(0, 96 + 32 + 39);
  std::vector<Case> cases = {
      {"empty", "", "the answer is 0 bytes, too short for (bytes,address,bool)"},
      {"95 bytes", std::string(95, '\0'), "the answer is 95 bytes, too short for (bytes,address,bool)"},
      {"offset outside", badOffset, "the answer's data offset points outside it"},
      {"length past end", longData, "the answer declares 33 bytes of record data but carries 32"},
      {"length 2^64-1", hugeData, "the answer declares 18446744073709551615 bytes of record data but carries 32"},
      {"cut data", cutData, "the answer declares 40 bytes of record data but carries 39"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rd = decodeResolveResult(c.out);
    ASSERT_FALSE(rd);
    expectChainError(rd.error(), c.text);
  }
}

TEST(ChainAbiResolve, ZoneNeedsFoundDataAndNonZeroAddress) {
  std::string zero = resolveAnswer("x", std::string(20, '\0'), true);
  // An all-zero address means no zone and comes back as an empty string, not as "0x" and 40 zeros.
  EXPECT_EQ(zoneFromResult(zero, *decodeResolveResult(zero)), "");
  std::string out = resolveAnswer("x", kZone, true);
  EXPECT_EQ(zoneFromResult(out, std::nullopt), "");
  // The address word ends at byte 64, so 63 bytes do not hold it whole. The result is empty, not
  // an error.
  EXPECT_EQ(zoneFromResult(out.substr(0, 63), std::string_view("x")), "");
  // The first 12 bytes of the address word are not looked at.
  std::string dirty = out;
  dirty[32] = '\x7f';
  EXPECT_EQ(zoneFromResult(dirty, std::string_view("x")), "0xe7f1725e7734ce288f8367e1bb143e90bb3f0512");
}

TEST(ChainAbiResolve, Lease) {
  // A lease is two plain words with no offsets before them, read in order, so it needs 64 bytes.
  auto l = decodeLeaseResult(word(1700000000) + word(0));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->first, 1700000000u);
  EXPECT_EQ(l->second, 0u);
  expectChainError(decodeLeaseResult(std::string(63, '\0')).error(), "a lease answer of 63 bytes");
}

// ---- arrays ----------------------------------------------------------------------

// (string[] a, address[] b) the standard way.
std::string zoneListAnswer(const std::vector<std::string>& names, const std::vector<std::string>& addrs20) {
  std::string strings = word(names.size());
  std::string heads, tails;
  for (const auto& n : names) {
    // Offsets count from the first byte after the count word. For "tavro", "ulvo" and 40 letters
    // the three offset words take 96 bytes and each short text takes 64, which gives 96, 160 and
    // 224.
    heads += word(32 * names.size() + tails.size());
    tails += word(n.size()) + padRight(n);
  }
  strings += heads + tails;
  std::string addresses = word(addrs20.size());
  for (const auto& a : addrs20) addresses += std::string(12, '\0') + a;
  // The head is two offsets, 64 bytes in all. The names follow at once, and the addresses begin
  // where the names end.
  return word(64) + word(64 + strings.size()) + strings + addresses;
}

TEST(ChainAbiArrays, ZoneListRoundTrip) {
  std::string a1 = unhex("00000000000000000000000000000000000000aa");
  std::string out = zoneListAnswer({"tavro", "ulvo", std::string(40, 'z')}, {kZone, a1, kZone});
  // The second argument is the position of the head word that holds the array's offset: 0 for the
  // names, 32 for the addresses. The 40 letters need two data words, so a reader that assumed one
  // word per text would go wrong.
  auto names = abiStringArray(out, 0);
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_THAT(*names, ::testing::ElementsAre("tavro", "ulvo", std::string(40, 'z')));
  auto addrs = abiAddressArray(out, 32);
  ASSERT_TRUE(addrs) << addrs.error().text();
  EXPECT_THAT(*addrs, ::testing::ElementsAre("0xe7f1725e7734ce288f8367e1bb143e90bb3f0512",
                                             "0x00000000000000000000000000000000000000aa",
                                             "0xe7f1725e7734ce288f8367e1bb143e90bb3f0512"));
}

TEST(ChainAbiArrays, AddressItemIgnoresHighBytes) {
  std::string out = word(32) + word(1) + std::string(12, '\xff') + kZone;
  // An address item is not held to the 64-bit range that abiWord enforces; its 12 high bytes are
  // skipped, just as zoneFromResult skips them.
  EXPECT_EQ(abiAddressArray(out, 0).value().at(0), "0xe7f1725e7734ce288f8367e1bb143e90bb3f0512");
}

TEST(ChainAbiArrays, ItemCountLimit) {
  // 10 000 addresses are taken.
  std::string full = word(32) + word(10000);
  for (int i = 0; i < 10000; ++i) full += word(i);
  auto ok = abiAddressArray(full, 0);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->size(), 10000u);
  // Items are written as word(i) from 0, so the last is 9999, which is 0x270f.
  EXPECT_EQ(ok->back(), "0x000000000000000000000000000000000000270f");

  // 10 001 are refused before any item is looked at, whatever follows.
  std::string over = word(32) + word(10001);
  // No items follow the count, so a reader that went to them first would report a cut answer.
  // Getting the count error shows that the limit is checked before that.
  expectChainError(abiArray(over, 0).error(), "10001 items is more than this reader takes");
  expectChainError(abiAddressArray(over, 0).error(), "10001 items is more than this reader takes");
  expectChainError(abiBytesArray(over, 0).error(), "10001 items is more than this reader takes");
  // The count is 2^56 - 1, which fits in 64 bits, so it passes the range check and is stopped by
  // the item limit.
  expectChainError(abiStringArray(word(32) + word(UINT64_MAX >> 8), 0).error(),
                   "72057594037927935 items is more than this reader takes");
}

TEST(ChainAbiArrays, MalformedArrays) {
  struct Case {
    const char* what;
    std::string out;
    bool addresses;
    std::string text;
  };
  // Item offsets count from byte 64, after the head and the count. With offsets 64 and 0, the
  // first item would start at 128, exactly where the answer ends. The wrapping offset is 2^64 -
  // 64: added to 64 it gives 0, where the head word 32 would pass for a length and the count word
  // for data.
  std::vector<Case> cases = {
      {"no head word", "", false, "the answer is cut short"},
      {"head points outside", word(64), false, "the answer is cut short"},
      {"head needs more than 64 bits", wordWithByte(0, 1), false, "a value out of range"},
      {"count needs more than 64 bits", word(32) + wordWithByte(3, 1), true, "a value out of range"},
      {"address items missing", word(32) + word(2) + word(1), true, "the answer is cut short"},
      {"address item cut", word(32) + word(1) + std::string(31, '\0'), true, "the answer is cut short"},
      {"item offset missing", word(32) + word(2) + word(64) + word(0), false, "the answer is cut short"},
      {"item offset outside", word(32) + word(1) + word(64), false, "the answer is cut short"},
      // An offset that would wrap around to the start must not.
      {"item offset wraps", word(32) + word(1) + word(UINT64_MAX - 63) + word(0), false, "the answer is cut short"},
      {"item offset out of range", word(32) + word(1) + wordWithByte(0, 1), false, "a value out of range"},
      {"item longer than answer", word(32) + word(1) + word(32) + word(5) + "abcd", false,
       "an item runs past the answer"},
      {"item length 2^64-1", word(32) + word(1) + word(32) + word(UINT64_MAX), false,
       "an item runs past the answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Address items sit directly after the count, while bytes items are reached through offsets
    // and have their own lengths, so the two readers meet different malformed input.
    if (c.addresses) {
      auto r = abiAddressArray(c.out, 0);
      ASSERT_FALSE(r);
      expectChainError(r.error(), c.text);
    } else {
      auto r = abiBytesArray(c.out, 0);
      ASSERT_FALSE(r);
      expectChainError(r.error(), c.text);
    }
  }
}

TEST(ChainAbiArrays, BytesItemsIgnorePaddingAndMayBeEmpty) {
  // Two items: "" and "hello", then the padding of the second left dirty.
  std::string out = word(32) + word(2) + word(64) + word(96) + word(0) + word(5) + "hello" + std::string(27, '\x55');
  // The offsets 64 and 96 lead to the length words at 128 and 160, and "hello" starts at 192. The
  // 0x55 bytes after it must neither show up in the item nor cause an error.
  auto items = abiBytesArray(out, 0);
  ASSERT_TRUE(items) << items.error().text();
  EXPECT_THAT(*items, ::testing::ElementsAre("", "hello"));
  // The last item may end exactly at the end of the answer.
  const std::string unpadded = out.substr(0, out.size() - 27);  // items are views into it
  // The answer is now 197 bytes and "hello" ends at 192 + 5 = 197. Missing padding is accepted as
  // long as the declared bytes are all there.
  auto exact = abiBytesArray(unpadded, 0);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->at(1), "hello");
}

// ---- record-data text --------------------------------------------------------------

TEST(ChainRdata, TimeToLive) {
  struct Case {
    const char* part;
    base::Duration want;
  };
  // The results are those of the trimmed text with an "s" put after it and read as a duration:
  // "1m30" becomes 1m30s, but "5m" becomes 5ms. "90s" would end in a double "s" and gives zero, as
  // other unreadable text does. A negative value comes through as it is, so callers cannot count
  // on zero or more.
  std::vector<Case> cases = {
      {"90", 90s},  {" 90 ", 90s}, {"1m30", 90s}, {"5m", 5ms}, {"1.5", 1500ms}, {"-5", -5s},
      {"abc", 0s},  {"", 0s},      {"90s", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(rdataTTL(c.part), c.want);
  }
}

const std::string kPin = "3 1 1 " + std::string(64, 'a');

TEST(ChainRdata, Pins) {
  // The first part is the TTL and each later one a candidate pin. Parts that are no pin are
  // skipped without spoiling the rest; the digests keep their order, are lower-cased and lose the
  // "3 1 1" in front.
  PinSet set = pinSetFromRdata("300," + kPin + ",garbage, 3 1 1 " + std::string(64, 'B'));
  EXPECT_THAT(set.Digests, ::testing::ElementsAre(std::string(64, 'a'), std::string(64, 'b')));
  EXPECT_EQ(set.ttl, 300s);

  // The TTL is kept even when no pin follows, so an empty set can still carry a lifetime.
  PinSet ttlOnly = pinSetFromRdata("300");
  EXPECT_TRUE(ttlOnly.Empty());
  EXPECT_EQ(ttlOnly.ttl, 300s);

  EXPECT_TRUE(pinSetFromRdata("").Empty());
  EXPECT_EQ(pinSetFromRdata("").ttl, 0s);
}

TEST(ChainRdata, Addresses) {
  struct Case {
    std::string rdata;
    std::string ip;  // empty: an error with `err`
    base::Duration ttl;
    std::string err;
  };
  // The first part that reads as IPv4 wins, wherever it stands: plain IPv6 is passed over, and a
  // mapped address comes out in its IPv4 form. A leading zero as in 010 makes an address unusable.
  // An unreadable TTL costs only the TTL, which becomes zero.
  std::vector<Case> cases = {
      {"300, 10.0.0.1", "10.0.0.1", 300s, ""},
      {"300,2001:db8::1,10.0.0.2", "10.0.0.2", 300s, ""},
      {"60,::ffff:10.0.0.3", "10.0.0.3", 60s, ""},
      {"x,host.example, 10.0.0.4 ", "10.0.0.4", 0s, ""},
      {"300,2001:db8::1", "", 0s, "the A record on the chain holds no usable IPv4 address"},
      {"300", "", 0s, "the A record on the chain holds no usable IPv4 address"},
      {"300,010.0.0.1", "", 0s, "the A record on the chain holds no usable IPv4 address"},
      {"", "", 0s, "no address is published on the chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rdata);
    auto a = addrFromRdata(c.rdata);
    if (c.ip.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().text(), c.err);
      // The error carries no kind, unlike the decoding errors above, which are
      // ErrChainUnavailable. A caller can so tell an answer without a usable address from a chain
      // that could not be read.
      EXPECT_TRUE(a.error().kinds().empty());
    } else {
      ASSERT_TRUE(a) << a.error().text();
      EXPECT_EQ(a->ip, c.ip);
      EXPECT_EQ(a->ttl, c.ttl);
    }
  }
}

TEST(ChainRdata, Cname) {
  // The target is trimmed, lower-cased and freed of its trailing dot, so it can be compared with
  // names in that form.
  auto c = cnameFromRdata("60, Site.TAVRO. ");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->target, "site.tavro");
  EXPECT_EQ(c->ttl, 60s);
  // Only the part right after the TTL counts; what follows it is ignored.
  EXPECT_EQ(cnameFromRdata("60,other.tavro,extra")->target, "other.tavro");
  EXPECT_FALSE(cnameFromRdata("60"));
  EXPECT_FALSE(cnameFromRdata(""));
  // A blank target counts as none, so a caller does not get an empty name to follow.
  EXPECT_FALSE(cnameFromRdata("60, "));
}

}  // namespace
}  // namespace tavro::altls
