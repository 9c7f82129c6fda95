// The catalogue's pure parts: names, documentation addresses, folding of www
// twins and the order. Reading from real providers is in
// catalog_integration_test.cpp.
#include "altls/lookup/catalog.h"

#include <gtest/gtest.h>

namespace tavro::altls {
namespace {

// Two well-formed contract addresses, "0x" and 40 hex digits each. They differ so that the folding
// table can put a name and its www twin under different contracts.
const std::string kZoneA = "0x" + std::string(40, 'a');
const std::string kZoneB = "0x" + std::string(40, 'b');

// Builds an entry without aliases. The zone contract defaults to kZoneA because folding joins only
// names of the same contract; a case that wants the twins kept apart passes kZoneB.
CatalogEntry entry(std::string name, bool key, const std::string& zone = kZoneA) {
  return CatalogEntry{std::move(name), key, zone, {}};
}

TEST(FullName, Table) {
  EXPECT_EQ(fullName("www", "tavro"), "www.tavro");
  EXPECT_EQ(fullName("WWW.Shop.", "tavro"), "www.shop.tavro");
  EXPECT_EQ(fullName(".", "tavro"), "tavro");
  EXPECT_EQ(fullName("", "tavro"), "tavro");
  EXPECT_EQ(fullName("a..", "tavro"), "a..tavro");  // only one trailing dot goes
}

TEST(HostName, OnlyLettersDigitsAndHyphensInLabels) {
  struct Case {
    std::string name;
    bool want;
  };
  // The name with a NUL byte is built with an explicit length, since a plain literal would end at
  // the NUL and the bytes after it would not be tested. The 63 and 64 letter labels stand on
  // either side of the label limit.
  const Case cases[] = {
      {"shop.tavro", true},
      {"tavro", true},
      {"a-b.c0.tavro", true},
      {"xn--caf-dma.tavro", true},
      {std::string(63, 'a') + ".tavro", true},
      {std::string(64, 'a') + ".tavro", false},
      {"https://evil.example/phish?q=.ulvo", false},
      {"https://evil.example/phish?q=.ulvo/", false},
      {"evil.example/x.ulvo", false},
      {"bell\a.tavro", false},
      {"esc\x1b[31m.tavro", false},
      {std::string("nul\0x.tavro", 10), false},
      {"caf\xc3\xa9.tavro", false},
      {"sp ace.tavro", false},
      {"under_score.tavro", false},
      {"-lead.tavro", false},
      {"trail-.tavro", false},
      {"a..tavro", false},
      {".tavro", false},
      {"tavro.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostName(c.name), c.want) << c.name;
  // 253 characters at most.
  const std::string label(63, 'a');
  // Three labels of 63, three dots and 61 letters make 189 + 3 + 61 = 253. One more "b" gives a
  // last label of 62, which is still allowed, so only the total length can refuse that name.
  const std::string longest = label + "." + label + "." + label + "." + std::string(61, 'b');
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_TRUE(hostName(longest));
  EXPECT_FALSE(hostName(longest + "b"));
}

// Entries of the served list match without regard to case or a trailing dot, as "Tavro." does for
// "tavro". A zone below a served one needs a dot at the boundary: "shop.tavro" passes, while
// "notulvo" merely ends in the same letters and does not.
TEST(ListedZone, ServedZonesAndTheZonesUnderThem) {
  const std::vector<std::string> served{"ulvo", "Tavro.", "rt"};
  struct Case {
    const char* zone;
    bool want;
  };
  const Case cases[] = {
      {"ulvo", true},         {"tavro", true},  {"shop.tavro", true}, {"rt", true},
      {"com", false},         {"example", false}, {"notulvo", false}, {"ulvo.example", false},
      {"evil.example/x", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(listedZone(c.zone, served), c.want) << c.zone;
  // Without a list every zone that is a host name is read.
  EXPECT_TRUE(listedZone("example", {}));
  // An empty list lifts the restriction to served zones but not the host name check.
  EXPECT_FALSE(listedZone("evil.example/x", {}));
}

TEST(DocumentationAddress, Table) {
  struct Case {
    const char* rdata;
    bool want;
  };
  const Case cases[] = {
      {"300,192.0.2.10", true},   {"300, 198.51.100.7 ", true}, {"300,203.0.113.255", true},
      {"300,2001:db8::1", true},  {"192.0.2.1", true},          {"300,10.0.0.1", false},
      {"300,192.0.3.1", false},   {"300,2001:db9::1", false},   {"300,::1", false},
      {"300,192.0.2.1,10.0.0.1", false},  // several addresses do not read as one
      {"300,", false},            {"300,not-an-ip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(documentationAddress(c.rdata), c.want) << c.rdata;
}

// The dot count outranks the spelling, so "b.shop.tavro" with two dots comes last although "b"
// sorts before "zz". Among equals the bytes decide, which puts "B" (0x42) before "a" (0x61).
TEST(SortCatalog, FewerDotsFirstThenBytewise) {
  std::vector<CatalogEntry> sites{entry("b.shop.tavro", false), entry("zz.tavro", false), entry("a.tavro", false),
                                  entry("tavro", false), entry("B.tavro", false)};
  SortCatalog(sites);
  std::vector<std::string> names;
  for (const auto& e : sites) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"tavro", "B.tavro", "a.tavro", "zz.tavro", "b.shop.tavro"}));
}

TEST(FoldWWW, Table) {
  struct Case {
    const char* what;
    std::vector<CatalogEntry> in;
    std::map<std::string, std::string> cname;
    std::vector<CatalogEntry> want;
  };
  const Case cases[] = {
      {"twins without keys keep the apex with a www alias",
       {entry("www.x.tavro", false), entry("x.tavro", false)},
       {},
       {{"x.tavro", false, kZoneA, {{"www.x.tavro", "www"}}}}},
      {"a www CNAME to the apex is a plain alias",
       {entry("x.tavro", false), entry("www.x.tavro", false)},
       {{"www.x.tavro", "x.tavro"}},
       {entry("x.tavro", false)}},
      {"a keyed www twin of an unkeyed apex stays, the apex labelled in full",
       {entry("x.tavro", false), entry("www.x.tavro", true)},
       {},
       {{"www.x.tavro", true, kZoneA, {{"x.tavro", "x.tavro"}}}}},
      {"an apex CNAME to its keyed www twin adds nothing",
       {entry("x.tavro", false), entry("www.x.tavro", true)},
       {{"x.tavro", "www.x.tavro"}},
       {entry("www.x.tavro", true)}},
      {"both keyed: the apex stays",
       {entry("www.x.tavro", true), entry("x.tavro", true)},
       {},
       {{"x.tavro", true, kZoneA, {{"www.x.tavro", "www"}}}}},
      {"different zone contracts stay apart",
       {entry("www.x.tavro", false, kZoneB), entry("x.tavro", false)},
       {},
       {entry("www.x.tavro", false, kZoneB), entry("x.tavro", false)}},
      {"a www without apex stays",
       {entry("www.y.tavro", false), entry("x.tavro", false)},
       {},
       {entry("www.y.tavro", false), entry("x.tavro", false)}},
      {"an entry folds once",
       {entry("www.www.x.tavro", false), entry("www.x.tavro", false), entry("x.tavro", false)},
       {},
       {{"www.x.tavro", false, kZoneA, {{"www.www.x.tavro", "www"}}}, entry("x.tavro", false)}},
  };
  for (const auto& c : cases) EXPECT_EQ(foldWWW(c.in, c.cname), c.want) << c.what;
}

// The lookup does no normalising, so a caller has to bring the lower-case name without a trailing
// dot, the form in which the entries are stored here.
TEST(CatalogHas, ExactNamesOnly) {
  Catalog c;
  c.Sites = {{"x.tavro", false, kZoneA, {{"www.x.tavro", "www"}}}};
  EXPECT_TRUE(c.Has("x.tavro"));
  EXPECT_FALSE(c.Has("www.x.tavro"));  // aliases do not count
  EXPECT_FALSE(c.Has("X.tavro"));
  EXPECT_FALSE(c.Has("x.tavro."));
}

}  // namespace
}  // namespace tavro::altls
