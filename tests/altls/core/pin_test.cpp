/*
 * Checks the path from a published pin to a yes or no about a server key. tlsaPresentation turns
 * record bytes into text, ParsePin reads such a text into a lower-case hex digest, and NewPinSet
 * collects the digests of the texts that parse. Matches then hashes the presented key and looks
 * for that digest in the set. The two known SHA-256 digests, of "abc" and of empty input, serve as
 * expected values throughout.
 */
#include "altls/core/pin.h"

#include <gtest/gtest.h>

#include "altls/core/diagnosis.h"

namespace tavro::altls {
namespace {

// SHA-256 of "abc".
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// SHA-256 of "".
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Pin texts are built out of line: g++ 12 warns falsely about inlined
// std::string concatenation in large tables.
std::string Pin(std::string_view fields, std::string_view digest) { return base::Sprintf("%s %s", fields, digest); }

// toupper is undefined for negative values other than EOF, so each char passes through unsigned
// char first.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ParsePin, Accepts) {
  struct Case {
    std::string in;
    const char* want;
  };
  // Fields may be separated by any run of blanks, tabs or line ends, and trailing ones add no
  // fifth field. Numbers are read leniently: "3x" and "0x3" both give 3, and "01" is octal 1. The
  // digest comes out in lower case however it was written.
  const Case cases[] = {
      {Pin("3 1 1", kAbc), kAbc},
      {Pin("3 1 1", Upper(kAbc)), kAbc},
      {Pin(" \t3\t 1\n1\r\n", Pin(kAbc, "\n")), kAbc},
      {Pin("3x 1 1", kAbc), kAbc},    // the number is read up to the first non-digit
      {Pin("0x3 1 1", kAbc), kAbc},   // base prefixes are honoured
      {Pin("+3 01 1", kAbc), kAbc},   // sign, octal
  };
  for (const auto& c : cases) {
    auto got = ParsePin(c.in);
    ASSERT_TRUE(got) << base::Quote(c.in) << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << base::Quote(c.in);
  }
}

TEST(ParsePin, Refuses) {
  const std::string hex = kAbc;
  struct Case {
    std::string in;
    std::string want;
  };
  // The rows follow the order of the checks: field count, numbers, the values 3 1 1, hex, digest
  // length. With 63 digits the hex check fails, because an odd count makes no whole bytes; 62
  // digits decode to 31 bytes and fail only on length.
  const Case cases[] = {
      {"", "not an ulvo pin: expected 4 fields, got 0"},
      {Pin("3 1", hex), "not an ulvo pin: expected 4 fields, got 3"},
      {Pin("3 1 1", Pin(hex, "extra")), "not an ulvo pin: expected 4 fields, got 5"},
      {Pin("x 1 1", hex), "not an ulvo pin: non-numeric usage \"x\""},
      {Pin("3 sel 1", hex), "not an ulvo pin: non-numeric selector \"sel\""},
      {Pin("3 1 \"m\"", hex), "not an ulvo pin: non-numeric matching type \"\\\"m\\\"\""},
      {Pin("2 0 1", hex), "not an ulvo pin: expected 3 1 1, got 2 0 1"},
      {Pin("3 1 2", hex), "not an ulvo pin: expected 3 1 1, got 3 1 2"},
      {Pin("3 1 1", hex.substr(0, 63)), "not an ulvo pin: digest is not hex"},
      {Pin("3 1 1", hex.substr(0, 62).append("zz")), "not an ulvo pin: digest is not hex"},
      {Pin("3 1 1", hex.substr(0, 62)), "not an ulvo pin: digest is 31 bytes, want 32"},
      {Pin("3 1 1", hex.substr().append("00")), "not an ulvo pin: digest is 33 bytes, want 32"},
  };
  for (const auto& c : cases) {
    auto got = ParsePin(c.in);
    ASSERT_FALSE(got) << base::Quote(c.in);
    EXPECT_EQ(got.error().text(), c.want) << base::Quote(c.in);
    // The message varies with the cause, but the kind stays ErrNotAPin, so callers can test for it
    // without reading the text.
    EXPECT_TRUE(base::Is(got.error(), ErrNotAPin));
  }
}

TEST(SpkiDigest, IsLowerHexSha256) {
  EXPECT_EQ(SpkiDigest(std::string_view("abc")), kAbc);
  // A default string_view has a null data pointer and length 0, and must hash like any empty
  // input.
  EXPECT_EQ(SpkiDigest(std::string_view()), kEmpty);
}

TEST(NewPinSet, KeepsValidPinsInOrderWithDuplicates) {
  // Five texts go in and three digests come out: "junk" and the pin with usage 2 are dropped
  // without an error. The upper-case digest is stored in lower case, so the first and last entries
  // become equal, and both stay.
  auto set = NewPinSet({Pin("3 1 1", Upper(kAbc)), "junk", Pin("3 1 1", kEmpty), Pin("2 1 1", kAbc),
                        Pin("3 1 1", kAbc)});
  EXPECT_EQ(set.Digests, (std::vector<std::string>{kAbc, kEmpty, kAbc}));
  EXPECT_EQ(set.ttl, base::Duration(0));
  EXPECT_FALSE(set.Empty());
  EXPECT_EQ(set.String(), base::Sprintf("%s, %s, %s", kAbc, kEmpty, kAbc));
}

TEST(NewPinSet, AllInvalidGivesEmptySet) {
  // "3 1 1 ab" has four fields and valid hex but only a 1-byte digest, so it is refused as well.
  auto set = NewPinSet({"", "3 1 1 ab", "not a pin"});
  EXPECT_TRUE(set.Empty());
  EXPECT_EQ(set.String(), "");
}

TEST(PinSet, Matches) {
  const std::string_view key = "abc";  // stands in for SPKI DER: only its digest matters
  // A set without digests matches no key, not even an empty one.
  EXPECT_FALSE(PinSet{}.Matches(key));
  EXPECT_FALSE(PinSet{}.Matches(std::string_view()));

  EXPECT_TRUE((PinSet{.Digests = {kAbc}}).Matches(key));
  EXPECT_TRUE((PinSet{.Digests = {kEmpty, kAbc}}).Matches(key));  // any entry, not only the first
  EXPECT_TRUE((PinSet{.Digests = {kAbc, kAbc}}).Matches(key));
  EXPECT_FALSE((PinSet{.Digests = {kEmpty}}).Matches(key));
  // Entries of the wrong length or case never match.
  EXPECT_FALSE((PinSet{.Digests = {std::string(kAbc).substr(0, 63), Upper(kAbc), ""}}).Matches(key));

  const std::vector<uint8_t> bytes{'a', 'b', 'c'};
  EXPECT_TRUE((PinSet{.Digests = {kAbc}}).Matches(std::span<const uint8_t>(bytes)));
}

TEST(TlsaPresentation, Table) {
  struct Case {
    std::vector<uint8_t> rdata;
    std::optional<std::string> want;
  };
  // A full record is 35 bytes: three header bytes, then a 32-byte digest running from 0xa0 to
  // 0xbf.
  std::vector<uint8_t> full{3, 1, 1};
  for (int i = 0; i < 32; ++i) full.push_back(static_cast<uint8_t>(0xa0 + i));
  std::string fullHex;
  for (int i = 0; i < 32; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", 0xa0 + i);
    fullHex += two;
  }
  // A header without digest bytes gives no text. Header bytes are printed in decimal and not
  // checked, so 255 0 254 passes here, while digest bytes keep their leading zero: 0x00 0x0f
  // becomes "000f".
  const Case cases[] = {
      {{}, std::nullopt},
      {{3, 1, 1}, std::nullopt},
      {{3, 1, 1, 0xAB}, "3 1 1 ab"},
      {{255, 0, 254, 0x00, 0x0f}, "255 0 254 000f"},
      {full, Pin("3 1 1", fullHex)},
  };
  for (const auto& c : cases) EXPECT_EQ(tlsaPresentation(std::span<const uint8_t>(c.rdata)), c.want);
}

TEST(TlsaPresentation, RoundTripsThroughNewPinSetOnlyForSha256Keys) {
  std::vector<uint8_t> rdata{3, 1, 1};
  // The values run from 0 to 217 and include 0, 7 and 14, which need a leading zero to survive the
  // round trip.
  for (int i = 0; i < 32; ++i) rdata.push_back(static_cast<uint8_t>(i * 7));
  auto text = tlsaPresentation(std::span<const uint8_t>(rdata));
  ASSERT_TRUE(text);
  auto set = NewPinSet({*text});
  ASSERT_EQ(set.Digests.size(), 1u);
  EXPECT_EQ(Pin("3 1 1", set.Digests[0]), *text);

  // A 1-byte digest is presented but is not a pin.
  EXPECT_TRUE(NewPinSet({*tlsaPresentation(std::string_view("\x03\x01\x01\xab", 4))}).Empty());
}

}  // namespace
}  // namespace tavro::altls
