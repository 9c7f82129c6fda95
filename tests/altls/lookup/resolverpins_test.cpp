// The resolver pin source against a small DNS server of the tests on loopback
// TCP: good answers, the resolver's refusals, and broken or hostile answers.
#include "altls/lookup/resolverpins.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "altls/core/diagnosis.h"
#include "altls/lookup/dnsanswer.h"
#include "dnstestkit.h"
#include "support/testsupport.h"

namespace asio = boost::asio;

namespace tavro::altls {
namespace {

using namespace std::chrono_literals;
using testing::CannedDns;
using testing::DnsMsg;
using testing::WireName;

const std::string kDigestA(64, 'a');
const std::string kDigestB = std::string(32, '0') + std::string(32, 'b');

// TLSA record data: usage, selector, matching type, then the hex digest's bytes.
std::string Tlsa(int usage, int selector, int matching, const std::string& hex) {
  std::string out{static_cast<char>(usage), static_cast<char>(selector), static_cast<char>(matching)};
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

// A message with its 2-byte length prefix.
std::string Frame(const std::string& m) {
  return std::string{static_cast<char>(m.size() >> 8), static_cast<char>(m.size() & 0xFF)} + m;
}

const std::string kQ = "\xC0\x0C";  // the question's name, compressed

struct Clock {
  SystemTime t = SystemTime(std::chrono::hours(1000));
  std::function<SystemTime()> fn() {
    return [this] { return t; };
  }
};

std::string KindText(const base::ErrorKind& k) { return std::string(k.text()); }

TEST(ResolverPins, QueriesAreMinimalAndFresh) {
  CannedDns dns([](const std::string& q) { return DnsMsg::ReplyTo(q).Framed(); });
  ResolverPins r;
  r.Addr = dns.Addr();
  ASSERT_TRUE(testing::RunCo(r.PinsFor(base::Context(), "Site.Tavro.")));
  ASSERT_TRUE(testing::RunCo(r.PinsFor(base::Context(), "other.tavro")));
  ASSERT_FALSE(testing::RunCo(r.AddrFor(base::Context(), "site.tavro")));  // no A record in the answer

  auto got = dns.Received();
  ASSERT_EQ(got.size(), 3u);
  auto a = testing::ReadQuery(got[0]), b = testing::ReadQuery(got[1]), c = testing::ReadQuery(got[2]);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->qname, "_443._tcp.site.tavro.");
  EXPECT_EQ(a->qtype, 52);
  EXPECT_EQ(c->qname, "site.tavro.");
  EXPECT_EQ(c->qtype, 1);
  for (const auto& q : {*a, *b, *c}) {
    EXPECT_EQ(q.flags, 0x0100) << "only RD";
    EXPECT_EQ(q.qdcount, 1);
    EXPECT_EQ(q.ancount + q.nscount + q.arcount, 0) << "no other records, no EDNS";
    EXPECT_EQ(q.qclass, 1);
  }
  EXPECT_FALSE(a->id == b->id && b->id == c->id) << "every query gets its own ID";
}

// One canned answer and what the lookup must give.
struct Case {
  const char* what;
  std::string name;
  std::function<std::optional<std::string>(const std::string& q)> answer;
  std::vector<std::string> wantPins;
  std::string wantAddr;
  const base::ErrorKind* wantKind = nullptr;  // an error of this kind
  std::string wantText;                       // and exactly this text, when given
};

// Answers to the TLSA question of PinsFor.
std::vector<Case> PinCases() {
  return {
      {"a 3 1 1 record and a 3 0 1 record give the first only",
       "site.tavro",
       [](const std::string& q) {
         return DnsMsg::ReplyTo(q)
             .Answer(kQ, 52, 300, Tlsa(3, 1, 1, kDigestA))
             .Answer(kQ, 52, 300, Tlsa(3, 0, 1, kDigestB))
             .Framed();
       },
       {kDigestA}},
      {"owner differing in letter case counts, another owner does not",
       "site.tavro",
       [](const std::string& q) {
         return DnsMsg::ReplyTo(q)
             .Answer(WireName("_443._TCP.Site.TAVRO."), 52, 300, Tlsa(3, 1, 1, kDigestA))
             .Answer(WireName("_443._tcp.evil.tavro."), 52, 300, Tlsa(3, 1, 1, kDigestB))
             .Answer(kQ, 52, 300, Tlsa(3, 1, 1, kDigestB), /*cls=*/3)
             .Framed();
       },
       {kDigestA}},
      {"a CNAME in a TLSA answer is skipped",
       "site.tavro",
       [](const std::string& q) {
         return DnsMsg::ReplyTo(q)
             .Answer(kQ, 5, 300, WireName("elsewhere.tavro."))
             .Answer(kQ, 52, 300, Tlsa(3, 1, 1, kDigestB))
             .Framed();
       },
       {kDigestB}},
      {"no TLSA record is an empty set",
       "site.tavro",
       [](const std::string& q) { return DnsMsg::ReplyTo(q).Framed(); },
       {}},
      {"NXDOMAIN for pins is the bare kind",
       "site.tavro",
       [](const std::string& q) { return DnsMsg::ReplyTo(q, 3).Framed(); },
       {},
       "",
       &ErrNameNotResolved,
       KindText(ErrNameNotResolved)},
      {"SERVFAIL for pins (a validation failure)",
       "site.tavro",
       [](const std::string& q) { return DnsMsg::ReplyTo(q, 2).Framed(); },
       {},
       "",
       &ErrNoPin,
       KindText(ErrNoPin) + ": the resolver answered SERVFAIL"},
      {"a damaged authority section is never read",
       "site.tavro",
       [](const std::string& q) {
         return DnsMsg::ReplyTo(q).Answer(kQ, 52, 300, Tlsa(3, 1, 1, kDigestA)).Authority("\xC0\xFF\x01", 5).Framed();
       },
       {kDigestA}},
      {"an answer with another ID is refused",
       "site.tavro",
       [](const std::string& q) {
         auto m = DnsMsg::ReplyTo(q).Answer(kQ, 52, 300, Tlsa(3, 1, 1, kDigestA));
         m.SetID(static_cast<uint16_t>(((static_cast<uint8_t>(q[0]) << 8) | static_cast<uint8_t>(q[1])) ^ 0x5555));
         return m.Framed();
       },
       {},
       "",
       &ErrNoPin},
      {"a message that is not a response is refused",
       "site.tavro",
       [](const std::string& q) {
         return DnsMsg::ReplyTo(q).Answer(kQ, 52, 300, Tlsa(3, 1, 1, kDigestA)).SetFlags(0x0100).Framed();
       },
       {},
       "",
       &ErrNoPin},
      {"an answer to another question is refused",
       "site.tavro",
       [](const std::string& q) {
         std::string other = q;
         other[12 + 10 + 1] = 'x';  // "_443._tcp.site" becomes "_443._tcp.xite"
         return DnsMsg::ReplyTo(other).Answer(kQ, 52, 300, Tlsa(3, 1, 1, kDigestA)).Framed();
       },
       {},
       "",
       &ErrNoPin},
      {"a compression loop fails the answer section",
       "site.tavro",
       [](const std::string& q) {
         auto m = DnsMsg::ReplyTo(q).Answer("\x01x\xC0\x0C", 52, 300, "");
         const size_t at = m.Bytes().size();  // this owner points at itself
         return m.Answer(std::string{static_cast<char>(0xC0 | (at >> 8)), static_cast<char>(at & 0xFF)}, 52, 1, "")
             .Framed();
       },
       {},
       "",
       &ErrNoPin},
      {"a record running past the end fails the answer section",
       "site.tavro",
       [](const std::string& q) {
         std::string m = DnsMsg::ReplyTo(q).Answer(kQ, 52, 300, Tlsa(3, 1, 1, kDigestA)).Bytes();
         return Frame(m.substr(0, m.size() - 5));
       },
       {},
       "",
       &ErrNoPin},
      {"a header cut short is a malformed answer",
       "site.tavro",
       [](const std::string& q) { return std::string("\x00\x05", 2) + q.substr(0, 5); },
       {},
       "",
       &ErrNoPin,
       KindText(ErrNoPin) + ": malformed DNS answer: 5 bytes, shorter than a header"},
      {"length 0",
       "site.tavro",
       [](const std::string&) { return std::string("\0\0", 2); },
       {},
       "",
       &ErrResolverUnavailable,
       KindText(ErrResolverUnavailable) + ": reading the DNS answer: implausible answer length 0"},
  };
}

// Answers to the A question of AddrFor.
std::vector<Case> AddrCases() {
  return {
      {"CNAME then the target's A gives the target's address",
       "alias.tavro",
       [](const std::string& q) {
         return DnsMsg::ReplyTo(q)
             .Answer(kQ, 5, 300, WireName("Site.Tavro."))
             .Answer(WireName("site.tavro."), 1, 300, IPv4(127, 0, 0, 9))
             .Framed();
       },
       {},
       "127.0.0.9:443"},
      {"an A record of another owner gives nothing",
       "site.tavro",
       [](const std::string& q) {
         return DnsMsg::ReplyTo(q).Answer(WireName("evil.tavro."), 1, 300, IPv4(10, 6, 6, 6)).Framed();
       },
       {},
       "",
       &ErrOriginUnreachable,
       KindText(ErrOriginUnreachable) + ": site.tavro has no address"},
      {"the queried name's A wins over unrelated ones before it",
       "site.tavro",
       [](const std::string& q) {
         return DnsMsg::ReplyTo(q)
             .Answer(WireName("evil.tavro."), 1, 300, IPv4(10, 6, 6, 6))
             .Answer(WireName("SITE.tavro."), 1, 300, IPv4(127, 0, 0, 2))
             .Framed();
       },
       {},
       "127.0.0.2:443"},
      {"a CNAME loop is refused",
       "a.tavro",
       [](const std::string& q) {
         return DnsMsg::ReplyTo(q)
             .Answer(kQ, 5, 300, WireName("b.tavro."))
             .Answer(WireName("b.tavro."), 5, 300, WireName("a.tavro."))
             .Framed();
       },
       {},
       "",
       &ErrOriginUnreachable,
       KindText(ErrOriginUnreachable) + ": the CNAME chain from a.tavro loops back to a.tavro"},
      {"NXDOMAIN for an address",
       "gone.tavro",
       [](const std::string& q) { return DnsMsg::ReplyTo(q, 3).Framed(); },
       {},
       "",
       &ErrOriginUnreachable,
       KindText(ErrOriginUnreachable) + ": the resolver answered NXDOMAIN for gone.tavro"},
      {"REFUSED without a question for an address",
       "site.tavro",
       [](const std::string& q) { return Frame(q.substr(0, 2) + std::string("\x81\x85\0\0\0\0\0\0\0\0", 10)); },
       {},
       "",
       &ErrOriginUnreachable,
       KindText(ErrOriginUnreachable) + ": the resolver answered REFUSED for site.tavro"},
      {"an A record of the wrong size",
       "site.tavro",
       [](const std::string& q) { return DnsMsg::ReplyTo(q).Answer(kQ, 1, 300, "\x7f\0\0").Framed(); },
       {},
       "",
       &ErrResolverUnavailable},
      {"a malformed address answer is the resolver's fault",
       "site.tavro",
       [](const std::string& q) {
         std::string m = DnsMsg::ReplyTo(q).Answer(kQ, 1, 300, IPv4(127, 0, 0, 1)).Bytes();
         return Frame(m.substr(0, m.size() - 3));
       },
       {},
       "",
       &ErrResolverUnavailable},
      // The walk ends at the address: damage after it is not the site's.
      {"a damaged record after the address does not refuse the site",
       "alias.tavro",
       [](const std::string& q) {
         std::string m = DnsMsg::ReplyTo(q)
                             .Answer(kQ, 5, 300, WireName("site.tavro."))
                             .Answer(WireName("site.tavro."), 1, 300, IPv4(127, 0, 0, 4))
                             .Answer(WireName("more.tavro."), 16, 300, "some text")
                             .Bytes();
         return Frame(m.substr(0, m.size() - 3));
       },
       {},
       "127.0.0.4:443"},
      {"damage before the address is the resolver's fault",
       "alias.tavro",
       [](const std::string& q) {
         std::string m = DnsMsg::ReplyTo(q).Answer(kQ, 5, 300, WireName("site.tavro.")).Bytes();
         // The CNAME's data claims more bytes than the message holds; the
         // address record after it cannot be reached.
         m[m.size() - 13] = 0x40;
         return Frame(m + std::string(IPv4(127, 0, 0, 4)));
       },
       {},
       "",
       &ErrResolverUnavailable,
       KindText(ErrResolverUnavailable) + ": malformed answer section: record 1: data runs past the end of the message"},
      {"a long name answered with compression",
       std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." + std::string(60, 'd') +
           ".tavro",
       [](const std::string& q) { return DnsMsg::ReplyTo(q).Answer(kQ, 1, 300, IPv4(127, 0, 0, 3)).Framed(); },
       {},
       "127.0.0.3:443"},
      {"closed before a full answer",
       "site.tavro",
       [](const std::string&) { return std::string("\x01\x00\x12", 3); },
       {},
       "",
       &ErrResolverUnavailable,
       KindText(ErrResolverUnavailable) + ": reading the DNS answer: unexpected EOF"},
  };
}

// The error `err` of a case, or none when the case wants none.
void CheckError(const Case& c, const base::Error& err) {
  if (!c.wantKind) {
    EXPECT_FALSE(err) << err.text();
    return;
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(*c.wantKind)) << err.text();
  if (!c.wantText.empty()) {
    EXPECT_EQ(err.text(), c.wantText);
  }
  if (c.wantKind == &ErrNameNotResolved) {
    EXPECT_EQ(err.kinds().size(), 1u) << "bare";
  }
}

TEST(ResolverPins, CannedPinAnswers) {
  for (const Case& c : PinCases()) {
    SCOPED_TRACE(c.what);
    CannedDns dns(c.answer);
    ResolverPins r;
    r.Addr = dns.Addr();
    auto got = testing::RunCo(r.PinsFor(base::Context(), c.name));
    if (got) {
      EXPECT_EQ(got->Digests, c.wantPins);
    }
    CheckError(c, got ? base::Error() : got.error());
  }
}

TEST(ResolverPins, CannedAddressAnswers) {
  for (const Case& c : AddrCases()) {
    SCOPED_TRACE(c.what);
    CannedDns dns(c.answer);
    ResolverPins r;
    r.Addr = dns.Addr();
    auto got = testing::RunCo(r.AddrFor(base::Context(), c.name));
    if (got) {
      EXPECT_EQ(*got, c.wantAddr);
    }
    CheckError(c, got ? base::Error() : got.error());
  }
}

TEST(ResolverPins, CacheFollowsTheShortestTimeToLive) {
  struct TTLCase {
    std::vector<uint32_t> ttls;
    std::chrono::seconds kept;
  };
  const TTLCase cases[] = {{{600, 60}, 60s}, {{600}, 300s}, {{}, 20s}, {{0, 90}, 90s}, {{120, 0}, 300s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ttls.size() << " records, kept " << c.kept.count());
    CannedDns dns([&](const std::string& q) {
      auto m = DnsMsg::ReplyTo(q);
      for (uint32_t ttl : c.ttls) m.Answer(kQ, 52, ttl, Tlsa(3, 1, 1, kDigestA));
      return m.Framed();
    });
    Clock clock;
    ResolverPins r;
    r.Addr = dns.Addr();
    r.Now = clock.fn();
    ASSERT_TRUE(testing::RunCo(r.PinsFor(base::Context(), "site.tavro")));
    clock.t += c.kept - 1s;
    ASSERT_TRUE(testing::RunCo(r.PinsFor(base::Context(), "SITE.tavro")));
    EXPECT_EQ(dns.Queries(), 1);
    clock.t += 2s;
    ASSERT_TRUE(testing::RunCo(r.PinsFor(base::Context(), "site.tavro")));
    EXPECT_EQ(dns.Queries(), 2);
  }
}

TEST(ResolverPins, ErrorsAndAddressesAreNotCached) {
  std::atomic<int> n = 0;
  CannedDns dns([&](const std::string& q) {
    ++n;
    if (n == 1) return DnsMsg::ReplyTo(q, 2).Framed();
    auto m = DnsMsg::ReplyTo(q);
    if (testing::ReadQuery(q)->qtype == 52) {
      m.Answer(kQ, 52, 300, Tlsa(3, 1, 1, kDigestA));
    } else {
      m.Answer(kQ, 1, 300, IPv4(127, 0, 0, static_cast<uint8_t>(n.load())));
    }
    return m.Framed();
  });
  ResolverPins r;
  r.Addr = dns.Addr();
  EXPECT_FALSE(testing::RunCo(r.PinsFor(base::Context(), "site.tavro")));
  auto pins = testing::RunCo(r.PinsFor(base::Context(), "site.tavro"));
  ASSERT_TRUE(pins);
  EXPECT_EQ(pins->Digests, std::vector<std::string>{kDigestA});
  EXPECT_EQ(testing::RunCo(r.AddrFor(base::Context(), "site.tavro")).value_or(""), "127.0.0.3:443");
  EXPECT_EQ(testing::RunCo(r.AddrFor(base::Context(), "site.tavro")).value_or(""), "127.0.0.4:443");
  EXPECT_EQ(dns.Queries(), 4);
}

TEST(ResolverPins, RefusesBeforeSending) {
  CannedDns dns([](const std::string& q) { return DnsMsg::ReplyTo(q).Framed(); });
  ResolverPins r;
  r.Addr = dns.Addr();
  const std::string longName(250, 'a');
  auto pins = testing::RunCo(r.PinsFor(base::Context(), longName));
  ASSERT_FALSE(pins);
  EXPECT_TRUE(pins.error().Is(ErrNoPin));
  EXPECT_EQ(pins.error().text(), KindText(ErrNoPin) + ": \"_443._tcp." + longName + ".\" is not a usable name");
  auto addr = testing::RunCo(r.AddrFor(base::Context(), std::string(255, 'a')));
  ASSERT_FALSE(addr);
  EXPECT_TRUE(addr.error().Is(ErrOriginUnreachable));

  // A label over 63 octets or an empty label cannot be packed.
  auto label = testing::RunCo(r.PinsFor(base::Context(), std::string(64, 'a') + ".tavro"));
  ASSERT_FALSE(label);
  EXPECT_TRUE(label.error().Is(ErrNoPin));
  auto empty = testing::RunCo(r.AddrFor(base::Context(), "a..tavro"));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrOriginUnreachable));

  auto blank = testing::RunCo(r.PinsFor(base::Context(), " "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), KindText(ErrNoPin) + ": empty name");
  EXPECT_EQ(dns.Queries(), 0);
}

TEST(ResolverPins, UnconfiguredOrUnreachableResolver) {
  ResolverPins none;
  auto pins = testing::RunCo(none.PinsFor(base::Context(), "site.tavro"));
  ASSERT_FALSE(pins);
  EXPECT_TRUE(pins.error().Is(ErrResolverUnavailable));
  EXPECT_EQ(pins.error().text(),
            KindText(ErrResolverUnavailable) + ": cannot reach the ulvo resolver: no resolver address is configured");
  auto addr = testing::RunCo(none.AddrFor(base::Context(), "site.tavro"));
  ASSERT_FALSE(addr);
  EXPECT_TRUE(addr.error().Is(ErrResolverUnavailable));

  // The tunnel's dialer is used when set.
  int dials = 0;
  ResolverPins tunnel;
  tunnel.Addr = "resolver.internal:53";
  tunnel.Dial = [&](const base::Context&, std::string network,
                    std::string address) -> asio::awaitable<base::Result<asio::ip::tcp::socket>> {
    ++dials;
    EXPECT_EQ(network, "tcp");
    EXPECT_EQ(address, "resolver.internal:53");
    co_return base::Fail(base::Error::New("tunnel down"));
  };
  auto t = testing::RunCo(tunnel.PinsFor(base::Context(), "site.tavro"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), KindText(ErrResolverUnavailable) + ": cannot reach the ulvo resolver: tunnel down");
  EXPECT_EQ(dials, 1);
}

TEST(ResolverPins, SilentResolverTimesOut) {
  CannedDns dns([](const std::string&) { return std::nullopt; });
  ResolverPins r;
  r.Addr = dns.Addr();
  auto start = std::chrono::steady_clock::now();
  auto pins = testing::RunCo(r.PinsFor(base::Context(), "site.tavro"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(pins);
  EXPECT_TRUE(pins.error().Is(ErrResolverUnavailable));
  EXPECT_EQ(pins.error().text(),
            KindText(ErrResolverUnavailable) + ": reading the DNS answer: context deadline exceeded");
  EXPECT_GE(took, dnsTimeout - 100ms);
}

TEST(ResolverPins, IsTheServiceFactory) {
  auto source = NewResolverPins("127.0.0.1:53", nullptr);
  auto* r = dynamic_cast<ResolverPins*>(source.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Addr, "127.0.0.1:53");
  EXPECT_NE(std::dynamic_pointer_cast<AddrSource>(source), nullptr);
}

}  // namespace
}  // namespace tavro::altls
