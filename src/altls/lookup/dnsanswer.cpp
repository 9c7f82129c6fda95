#include "altls/lookup/dnsanswer.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "altls/core/diagnosis.h"
#include "base/gofmt.h"

namespace tavro::altls {

using base::Errorf;
using base::Fail;

namespace {

constexpr size_t headerSize = 12;
constexpr size_t maxNameOctets = 255;

uint16_t u16(std::string_view m, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(m[at]) << 8) | static_cast<uint8_t>(m[at + 1]));
}

uint32_t u32(std::string_view m, size_t at) { return (uint32_t{u16(m, at)} << 16) | u16(m, at + 2); }

// A name in uncompressed wire form with ASCII letters lower-cased: equal keys
// mean names equal under DNS case rules, whatever bytes the labels hold.
using nameKey = std::string;

// Reads the name starting at `at`. `next` receives the offset just past the
// name's bytes at that place (after the first pointer when compressed).
// Every pointer must lead strictly before the run of labels it ends, so the
// walk always terminates; the expanded name may not exceed 255 octets.
base::Result<nameKey> readName(std::string_view m, size_t at, size_t* next) {
  nameKey out;
  size_t pos = at;
  size_t runStart = at;
  bool jumped = false;
  while (true) {
    if (pos >= m.size()) return Fail(base::Error::New("name runs past the end of the message"));
    const uint8_t len = static_cast<uint8_t>(m[pos]);
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= m.size()) return Fail(base::Error::New("name runs past the end of the message"));
      const size_t target = u16(m, pos) & 0x3FFF;
      if (target >= runStart) return Fail(Errorf("compression pointer at %d does not point backwards", pos));
      if (!jumped) *next = pos + 2;
      jumped = true;
      pos = runStart = target;
      continue;
    }
    if ((len & 0xC0) != 0) return Fail(Errorf("unsupported label type 0x%x at %d", len, pos));
    if (out.size() + 1 + len > maxNameOctets) return Fail(base::Error::New("name longer than 255 octets"));
    if (len == 0) {
      out.push_back('\0');
      if (!jumped) *next = pos + 1;
      return out;
    }
    if (pos + 1 + len > m.size()) return Fail(base::Error::New("label runs past the end of the message"));
    out.push_back(static_cast<char>(len));
    for (size_t i = 0; i < len; ++i) {
      char c = m[pos + 1 + i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
    }
    pos += 1 + len;
  }
}

// The dotted text of a name key, for messages.
std::string nameText(const nameKey& key) {
  std::string out;
  size_t pos = 0;
  while (pos < key.size() && key[pos] != '\0') {
    size_t len = static_cast<uint8_t>(key[pos]);
    if (!out.empty()) out.push_back('.');
    out.append(key, pos + 1, len);
    pos += 1 + len;
  }
  return out.empty() ? "." : out;
}

struct record {
  nameKey owner;
  uint16_t type = 0;
  uint16_t cls = 0;
  uint32_t ttl = 0;
  size_t rdata = 0;  // offset of the record data in the message
  uint16_t rdlength = 0;
};

// Where reading stopped, so each caller can word and kind the failure.
enum class stage { header, identity, question, answer };

struct readError {
  stage where;
  base::Error detail;
};

struct reply {
  int rcode = 0;
  std::vector<record> answers;  // read only when rcode is 0
  // Why the answer section broke off after `answers`: the records before the
  // damage are read, and a caller whose answer lies among them may use it.
  std::optional<readError> damage;
};

struct question {
  uint16_t id = 0;
  nameKey name;
  uint16_t type = 0;
  uint16_t cls = 0;
};

// The identity of a query we packed ourselves.
std::optional<question> queryQuestion(std::string_view q) {
  if (q.size() < headerSize || u16(q, 4) != 1) return std::nullopt;
  size_t next = 0;
  auto name = readName(q, headerSize, &next);
  if (!name || next + 4 > q.size()) return std::nullopt;
  return question{u16(q, 0), std::move(*name), u16(q, next), u16(q, next + 2)};
}

std::expected<reply, readError> readReply(std::string_view m, std::string_view query) {
  auto fail = [](stage s, base::Error e) { return std::unexpected(readError{s, std::move(e)}); };
  auto asked = queryQuestion(query);
  if (!asked) return fail(stage::identity, base::Error::New("the query itself cannot be read"));
  if (m.size() < headerSize) return fail(stage::header, Errorf("%d bytes, shorter than a header", m.size()));

  const uint16_t id = u16(m, 0);
  const uint16_t flags = u16(m, 2);
  const uint16_t qdcount = u16(m, 4);
  const uint16_t ancount = u16(m, 6);
  reply out;
  out.rcode = flags & 0x0F;
  if (!(flags & 0x8000)) return fail(stage::identity, base::Error::New("the message is not a response"));
  if (id != asked->id) return fail(stage::identity, Errorf("ID %d instead of %d", id, asked->id));

  size_t pos = headerSize;
  // Servers may leave the question out of an error answer; an answer that
  // claims success must carry ours.
  if (qdcount != 1 && !(qdcount == 0 && out.rcode != 0)) {
    return fail(stage::identity, Errorf("%d questions instead of 1", qdcount));
  }
  if (qdcount == 1) {
    size_t next = 0;
    auto name = readName(m, pos, &next);
    if (!name) return fail(stage::question, name.error());
    if (next + 4 > m.size()) {
      return fail(stage::question, base::Error::New("question runs past the end of the message"));
    }
    const uint16_t qtype = u16(m, next), qclass = u16(m, next + 2);
    if (*name != asked->name || qtype != asked->type || qclass != asked->cls) {
      return fail(stage::identity, Errorf("it answers %s type %d class %d", nameText(*name), qtype, qclass));
    }
    pos = next + 4;
  }
  if (out.rcode != 0) return out;

  auto brokeOff = [&](base::Error e) {
    out.damage = readError{stage::answer, std::move(e)};
    return out;
  };
  for (uint16_t i = 0; i < ancount; ++i) {
    record r;
    size_t next = 0;
    auto owner = readName(m, pos, &next);
    if (!owner) return brokeOff(Errorf("record %d: %v", i + 1, owner.error()));
    if (next + 10 > m.size()) return brokeOff(Errorf("record %d: header runs past the end of the message", i + 1));
    r.owner = std::move(*owner);
    r.type = u16(m, next);
    r.cls = u16(m, next + 2);
    r.ttl = u32(m, next + 4);
    r.rdlength = u16(m, next + 8);
    r.rdata = next + 10;
    if (r.rdata + r.rdlength > m.size()) {
      return brokeOff(Errorf("record %d: data runs past the end of the message", i + 1));
    }
    pos = r.rdata + r.rdlength;
    out.answers.push_back(std::move(r));
  }
  return out;
}

// The text of a reading failure in the words of each stage.
base::Error readFailure(const base::ErrorKind& kind, const readError& e) {
  switch (e.where) {
    case stage::header:
      return Errorf("%w: malformed DNS answer: %v", kind, e.detail);
    case stage::identity:
      return Errorf("%w: the answer is not for this query: %v", kind, e.detail);
    case stage::question:
      return Errorf("%w: malformed question section: %v", kind, e.detail);
    case stage::answer:
      break;
  }
  return Errorf("%w: malformed answer section: %v", kind, e.detail);
}

// Time to live in seconds; values with the top bit set count as 0.
base::Duration ttlOf(uint32_t ttl) { return std::chrono::seconds(ttl & 0x80000000u ? 0 : ttl); }

}  // namespace

std::string rcodeText(int rcode) {
  static constexpr std::string_view names[] = {"NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                               "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};
  if (rcode >= 0 && static_cast<size_t>(rcode) < std::size(names)) return std::string(names[rcode]);
  return std::to_string(rcode);
}

base::Result<PinSet> parseTLSAAnswer(std::string_view response, std::string_view query) {
  auto got = readReply(response, query);
  if (!got) return Fail(readFailure(ErrNoPin, got.error()));
  // Every TLSA record counts, so the whole section must read.
  if (got->damage) return Fail(readFailure(ErrNoPin, *got->damage));
  if (got->rcode == dnsRcodeNXDOMAIN) return Fail(base::Error(ErrNameNotResolved));
  if (got->rcode != 0) return Fail(Errorf("%w: the resolver answered %v", ErrNoPin, rcodeText(got->rcode)));

  const nameKey qname = queryQuestion(query)->name;
  std::vector<std::string> texts;
  base::Duration ttl{0};
  bool first = true;
  for (const record& r : got->answers) {
    if (r.type != dnsTypeTLSA || r.cls != dnsClassIN || r.owner != qname) continue;
    auto text = tlsaPresentation(response.substr(r.rdata, r.rdlength));
    if (!text) continue;
    texts.push_back(std::move(*text));
    base::Duration t = ttlOf(r.ttl);
    if (first || t < ttl || ttl == base::Duration::zero()) ttl = t;
    first = false;
  }
  PinSet pins = NewPinSet(texts);
  pins.ttl = ttl;
  return pins;
}

base::Result<std::string> parseAddrAnswer(std::string_view response, std::string_view query, std::string_view name) {
  auto got = readReply(response, query);
  if (!got) return Fail(readFailure(ErrResolverUnavailable, got.error()));
  if (got->rcode != 0) {
    return Fail(
        Errorf("%w: the resolver answered %v for %s", ErrOriginUnreachable, rcodeText(got->rcode), std::string(name)));
  }

  // Only the question's name and the names its CNAME chain leads to may give
  // the address; any other record in the answer is ignored.
  nameKey current = queryQuestion(query)->name;
  std::vector<nameKey> seen{current};
  for (int hops = 0;; ++hops) {
    auto owned = [&](uint16_t type) {
      return std::find_if(got->answers.begin(), got->answers.end(),
                          [&](const record& r) { return r.type == type && r.cls == dnsClassIN && r.owner == current; });
    };
    if (auto a = owned(dnsTypeA); a != got->answers.end()) {
      if (a->rdlength != 4) {
        return Fail(Errorf("%w: malformed A record: %d bytes of data for %s", ErrResolverUnavailable, a->rdlength,
                           nameText(current)));
      }
      const auto* b = reinterpret_cast<const uint8_t*>(response.data() + a->rdata);
      return base::Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    }
    auto c = owned(dnsTypeCNAME);
    // The address may have been in the part of a damaged section that could
    // not be read; only then is the damage the answer's fault.
    if (c == got->answers.end()) {
      if (got->damage) return Fail(readFailure(ErrResolverUnavailable, *got->damage));
      break;
    }
    size_t next = 0;
    auto target = readName(response, c->rdata, &next);
    if (!target || next > c->rdata + c->rdlength) {
      return Fail(Errorf("%w: malformed CNAME record: %v", ErrResolverUnavailable,
                         target ? base::Error::New("name runs past the record data") : target.error()));
    }
    if (std::find(seen.begin(), seen.end(), *target) != seen.end()) {
      return Fail(Errorf("%w: the CNAME chain from %s loops back to %s", ErrOriginUnreachable, std::string(name),
                         nameText(*target)));
    }
    if (hops >= maxAnswerCNAMEHops) {
      return Fail(Errorf("%w: the CNAME chain from %s is longer than %d hops", ErrOriginUnreachable, std::string(name),
                         maxAnswerCNAMEHops));
    }
    seen.push_back(*target);
    current = std::move(*target);
  }
  return Fail(Errorf("%w: %s has no address", ErrOriginUnreachable, std::string(name)));
}

}  // namespace tavro::altls
