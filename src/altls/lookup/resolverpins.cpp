/*
 * Resolves a host name to its pins or to an address ready to dial, by putting one DNS question to
 * the configured resolver over TCP. Both public lookups reduce the name to its host, build an
 * absolute query name, pack it, and hand the bytes to a shared exchange that dials, writes and
 * reads under one deadline. The same packed bytes then go to the answer parser, which checks the
 * reply against them. Only the pin path goes through the cache, before and after the query.
 * Transport failures get their error kind in the exchange, so the callers pass them on unchanged.
 */
#include "altls/lookup/resolverpins.h"

#include <array>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <ldns/ldns.h>
#include <openssl/rand.h>

#include "altls/core/diagnosis.h"
#include "altls/lookup/dnsanswer.h"
#include "altls/core/hostonly.h"
#include "base/context_asio.h"
#include "base/gofmt.h"

namespace asio = boost::asio;

namespace tavro::altls {

using base::Errorf;
using base::Fail;

namespace {

constexpr size_t maxQueryName = 255;

// A fresh message ID for every query, so an answer to anything else is told
// apart.
uint16_t newQueryID() {
  std::array<unsigned char, 2> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return 0;
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// Socket errors in the lower-case style of every other message; a context
// that ended explains itself.
base::Error ioFailure(const base::Context& ctx, const boost::system::error_code& ec, size_t got) {
  // The context is asked first because its end closes the socket: the pending operation then fails
  // with an error that tells of the closing and not of the timeout or cancellation behind it.
  if (ctx.Done()) return ctx.Err();
  // An end of stream before the first byte of this read is a plain EOF; after a partial read it is
  // an unexpected one, so a truncated message can be told from a closed connection.
  if (ec == boost::asio::error::eof) return got == 0 ? base::Error(base::ErrEOF) : base::Error(base::ErrUnexpectedEOF);
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + ('a' - 'A'));
  return base::Error::New(text);
}

// Reads exactly buf.size() bytes, stopping at the first error.
asio::awaitable<base::Error> readFull(const base::Context& ctx, asio::ip::tcp::socket& conn, asio::mutable_buffer buf) {
  // async_read completes only when the buffer is full or an error occurs, so short TCP segments
  // need no loop here. as_tuple delivers the error as a value, where a bare use_awaitable would
  // throw.
  auto [ec, n] = co_await asio::async_read(conn, buf, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ioFailure(ctx, ec, n);
  co_return base::Error();
}

// One answer: its 2-byte big-endian length, then exactly that many bytes.
asio::awaitable<base::Result<std::string>> readFramed(const base::Context& ctx, asio::ip::tcp::socket& conn) {
  std::array<unsigned char, 2> prefix{};
  if (auto err = co_await readFull(ctx, conn, asio::buffer(prefix))) co_return Fail(err);
  // Prefix bytes 0x01 0x2C give 1 * 256 + 44 = 300. Two bytes cannot exceed 65535, which also
  // bounds the allocation below.
  const size_t length = (size_t{prefix[0]} << 8) | prefix[1];
  if (length == 0) co_return Fail(Errorf("implausible answer length %d", length));
  std::string answer(length, '\0');
  if (auto err = co_await readFull(ctx, conn, asio::buffer(answer))) co_return Fail(err);
  co_return answer;
}

}  // namespace

base::Result<std::string> packQuery(const std::string& qname, uint16_t qtype, uint16_t id) {
  ldns_rdf* owner = nullptr;
  ldns_status st = ldns_str2rdf_dname(&owner, qname.c_str());
  if (st != LDNS_STATUS_OK) return Fail(base::Error::New(ldns_get_errorstr_by_id(st)));
  // The packet owns the name from here on.
  ldns_pkt* pkt = ldns_pkt_query_new(owner, static_cast<ldns_rr_type>(qtype), LDNS_RR_CLASS_IN, LDNS_RD);
  if (!pkt) return Fail(base::Error::New("cannot build the DNS query"));
  ldns_pkt_set_id(pkt, id);
  uint8_t* wire = nullptr;
  size_t size = 0;
  // The wire buffer is a separate allocation, so the packet, and the name it owns, can be released
  // before the status is looked at; that way success and failure both free it.
  st = ldns_pkt2wire(&wire, pkt, &size);
  ldns_pkt_free(pkt);
  if (st != LDNS_STATUS_OK) return Fail(base::Error::New(ldns_get_errorstr_by_id(st)));
  // ldns allocates the buffer with malloc, so it is copied into the string and then released with
  // free, not delete.
  std::string out(reinterpret_cast<const char*>(wire), size);
  std::free(wire);
  return out;
}

// Lookups and stores both take their time from here, so an entry's age is judged by the clock that
// stamped it, also when a test clock is set.
SystemTime ResolverPins::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

std::optional<PinSet> ResolverPins::cached(const std::string& name) const { return cache_.Get(name, now()); }

void ResolverPins::store(const std::string& name, const PinSet& pins) {
  cache_.Put(name, pins, pinLifetime(pins), now());
}

asio::awaitable<base::Result<PinSet>> ResolverPins::PinsFor(const base::Context& ctx, std::string_view rawName) {
  std::string name = hostOnly(rawName);
  if (name.empty()) co_return Fail(Errorf("%w: empty name", ErrNoPin));
  // The cache is keyed by the reduced host name. Nothing marks a query as under way, so two
  // coroutines that miss on the same name each send their own question.
  if (auto hit = cached(name)) co_return *hit;
  auto pins = co_await query(ctx, name);
  // A failed query returns before the store, so errors are not cached and the next call asks
  // again.
  if (!pins) co_return Fail(pins.error());
  store(name, *pins);
  co_return *pins;
}

asio::awaitable<base::Result<PinSet>> ResolverPins::query(const base::Context& ctx, const std::string& name) {
  std::string qname = "_443._tcp." + name + ".";
  // The limit applies to the whole text: prefix and final dot take 11 bytes, which leaves 244 for
  // the name.
  if (qname.size() > maxQueryName) co_return Fail(Errorf("%w: %q is not a usable name", ErrNoPin, qname));
  auto packed = packQuery(qname, dnsTypeTLSA, newQueryID());
  if (!packed) co_return Fail(Errorf("%w: %v", ErrNoPin, packed.error()));
  // The exchange takes its own copy of the query, because the original is needed afterwards to
  // compare the ID and question of the reply.
  auto answer = co_await exchange(ctx, *packed);
  if (!answer) co_return Fail(answer.error());
  co_return parseTLSAAnswer(*answer, *packed);
}

asio::awaitable<base::Result<std::string>> ResolverPins::AddrFor(const base::Context& ctx, std::string_view rawName) {
  std::string name = hostOnly(rawName);
  if (name.empty()) co_return Fail(Errorf("%w: empty name", ErrOriginUnreachable));
  auto ip = co_await queryAddr(ctx, name);
  if (!ip) co_return Fail(ip.error());
  // An address containing colons needs brackets, or its last group could not be told from the
  // port.
  co_return ip->find(':') == std::string::npos ? *ip + ":443" : "[" + *ip + "]:443";
}

asio::awaitable<base::Result<std::string>> ResolverPins::queryAddr(const base::Context& ctx, const std::string& name) {
  std::string qname = name + ".";
  if (qname.size() > maxQueryName) co_return Fail(Errorf("%w: %q is not a usable name", ErrOriginUnreachable, name));
  auto packed = packQuery(qname, dnsTypeA, newQueryID());
  // Failures here carry ErrOriginUnreachable where the pin query uses ErrNoPin, so each caller
  // sees the kind that fits its own question.
  if (!packed) co_return Fail(Errorf("%w: %v", ErrOriginUnreachable, packed.error()));
  auto answer = co_await exchange(ctx, *packed);
  if (!answer) co_return Fail(answer.error());
  co_return parseAddrAnswer(*answer, *packed, name);
}

asio::awaitable<base::Result<asio::ip::tcp::socket>> ResolverPins::dial(const base::Context& ctx) {
  if (Addr.empty()) co_return Fail(base::Error::New("no resolver address is configured"));
  if (Dial) co_return co_await Dial(ctx, "tcp", Addr);
  co_return co_await DefaultDialer().DialContext(ctx, "tcp", Addr);
}

asio::awaitable<base::Result<std::string>> ResolverPins::exchange(const base::Context& parent, std::string packed) {
  // The timer starts before the dial, so connecting, writing and reading share it: a connect that
  // takes 3 of the 5 seconds leaves 2 for the rest.
  auto [ctx, cancel] = base::WithTimeout(parent, dnsTimeout);
  auto conn = co_await dial(ctx);
  if (!conn) co_return Fail(Errorf("%w: cannot reach the ulvo resolver: %v", ErrResolverUnavailable, conn.error()));
  // The deadline covers every read and write: when the context ends the
  // connection is closed, which fails whatever is pending.
  base::CancelOnDone guard(ctx, *conn, true);
  // Closes the socket on each way out of the coroutine. Being declared last, it runs before the
  // guard and the connection are destroyed, and the error_code overload keeps close from throwing
  // in a destructor.
  struct closer {
    asio::ip::tcp::socket& s;
    ~closer() {
      boost::system::error_code ignored;
      s.close(ignored);
    }
  } closeOnReturn{*conn};

  std::string framed;
  framed.reserve(2 + packed.size());
  // DNS over TCP puts a big-endian length before the message. A query is at most 12 + 255 + 4 =
  // 271 octets, so it fits in two bytes: 271 becomes 0x01 0x0F.
  framed.push_back(static_cast<char>(packed.size() >> 8));
  framed.push_back(static_cast<char>(packed.size() & 0xFF));
  framed += packed;
  auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return Fail(Errorf("%w: writing the DNS query: %v", ErrResolverUnavailable, ioFailure(ctx, ec, n)));
  }
  auto answer = co_await readFramed(ctx, *conn);
  if (!answer) co_return Fail(Errorf("%w: reading the DNS answer: %v", ErrResolverUnavailable, answer.error()));
  co_return std::move(*answer);
}

std::shared_ptr<PinSource> NewResolverPins(const std::string& addr, base::DialFunc dial) {
  auto r = std::make_shared<ResolverPins>();
  r->Addr = addr;
  r->Dial = std::move(dial);
  return r;
}

}  // namespace tavro::altls
