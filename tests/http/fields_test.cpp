// The header store: edits checked against a plain list of fields after
// every step, and the head parser checked against Beast's own parser on
// well-formed and malformed heads.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/http/fieldalloc.h"
#include "base/http/headparser.h"
#include "base/http/reverseproxy.h"
#include "base/http/wire.h"

namespace bhttp = boost::beast::http;
namespace http = tavro::base::http;

namespace tavro::testing {
namespace {

using Model = std::vector<std::pair<std::string, std::string>>;

// Walks the header and the model in step, so order counts as much as content. A failed ASSERT
// returns from this function only; callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
void ExpectSame(const http::Fields& f, const Model& want) {
  size_t i = 0;
  for (const auto& field : f) {
    // Must come before want[i] is read: a header with more fields than the model would index past
    // its end.
    ASSERT_LT(i, want.size());
    ASSERT_EQ(field.name_string(), want[i].first) << "field " << i;
    ASSERT_EQ(field.value(), want[i].second) << "field " << i;
    ASSERT_EQ(field.name(), bhttp::string_to_field(want[i].first));
    // line() is the field as it goes on the wire, for example "Host: a" followed by CR LF.
    ASSERT_EQ(field.line(), want[i].first + ": " + want[i].second + "\r\n");
    ++i;
  }
  ASSERT_EQ(i, want.size());
  ASSERT_EQ(f.empty(), want.empty());
}

// Drops every entry whose name matches without regard to case, keeps the rest in order and returns
// how many went, so the count can be compared with what the header's own erase returns.
size_t ModelErase(Model& m, std::string_view name) {
  size_t n = 0;
  for (auto it = m.begin(); it != m.end();) {
    if (boost::beast::iequals(it->first, name)) {
      // erase hands back the entry after the removed one, so only the other branch steps forward;
      // stepping here too would skip a neighbour of the same name.
      it = m.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

// Random edits, with names known and unknown in any case and values short
// and long (past any block kept), against the plain list: growth, erasing
// in the middle, copies and moves all keep every field whole and in order.
TEST(HeaderStore, EditsMatchAPlainListOfFields) {
  // A fixed seed makes the run repeatable, so the round and step in a failure message lead back to
  // the same edit.
  std::mt19937 rng(7);
  const std::vector<std::string> names = {"Host", "content-LENGTH", "Set-Cookie", "X-Trace", "x-trace",
                                          "X-A-Rather-Long-Name-" + std::string(300, 'n'), "Accept", "ETAG"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto value = [&] {
    static const size_t sizes[] = {0, 1, 7, 40, 600, 5000};
    return std::string(sizes[pick(6)], static_cast<char>('a' + pick(26)));
  };
  for (int round = 0; round < 40; ++round) {
    http::RequestHeader h;
    Model m;
    std::string target;
    for (int step = 0; step < 120; ++step) {
      const std::string& name = names[pick(names.size())];
      // Three of the eight draws insert, so headers tend to gather several fields, often with the
      // same name, before others are taken out.
      switch (pick(8)) {
        case 0:
        case 1:
        case 2: {
          std::string v = value();
          h.insert(name, v);
          m.emplace_back(name, v);
          break;
        }
        case 3: {
          std::string v = value();
          // A name with a known code is set through that code, which loses the caller's spelling:
          // "content-LENGTH" comes back as "Content-Length". An unknown name such as "x-trace"
          // keeps the spelling given.
          const bhttp::field code = bhttp::string_to_field(name);
          if (code != bhttp::field::unknown) {
            h.set(code, v);
          } else {
            h.set(name, v);
          }
          // set replaces all fields of that name by a single one at the end, so the model erases
          // first and then appends.
          ModelErase(m, name);
          const std::string_view s = code == bhttp::field::unknown ? std::string_view(name) : std::string_view(bhttp::to_string(code));
          m.emplace_back(std::string(s), v);
          break;
        }
        case 4:
          ASSERT_EQ(h.erase(name), ModelErase(m, name));
          break;
        case 5:
          if (!m.empty()) {
            // Takes out one field by position, which may leave others of the same name in place,
            // unlike the erase by name above.
            const size_t i = pick(m.size());
            h.erase(h.begin() + i);
            m.erase(m.begin() + static_cast<long>(i));
          }
          break;
        case 6: {
          // The contents go through a copy, a move construction and a move assignment back into h,
          // and must come out unchanged.
          http::RequestHeader copy = h;
          http::RequestHeader moved = std::move(copy);
          h = std::move(moved);
          break;
        }
        case 7:
          // The start line changes between field edits too; the target is checked after each step,
          // so an edit of the fields that damaged it would show.
          target = "/" + value();
          h.target(target);
          h.method_string(pick(2) ? "BREW" : "GET");
          break;
      }
      ASSERT_NO_FATAL_FAILURE(ExpectSame(h, m)) << "round " << round << " step " << step;
      // Written out, runs of lines in turn go in one copy each.
      std::string head, lines;
      // A request header will do here, because only its fields are written: the expected text has
      // the status line built from 200 and no trace of the target or method.
      http::AppendResponseHead(head, 200, h);
      for (const auto& [n, v] : m) lines += n + ": " + v + "\r\n";
      ASSERT_EQ(head, "HTTP/1.1 200 OK\r\n" + lines + "\r\n");
      ASSERT_EQ(h.count(name), static_cast<size_t>(std::count_if(m.begin(), m.end(), [&](const auto& f) {
                  return boost::beast::iequals(f.first, name);
                })));
      // With several fields of one name, find must give the first, as find_if does on the model;
      // the value below tells them apart where they differ.
      auto it = h.find(name);
      auto want = std::find_if(m.begin(), m.end(), [&](const auto& f) { return boost::beast::iequals(f.first, name); });
      ASSERT_EQ(it == h.end(), want == m.end());
      if (want != m.end()) {
        ASSERT_EQ(it->value(), want->second);
      }
      ASSERT_EQ(h.target(), target);
    }
  }
}

TEST(HeaderStore, LookUpsAndValues) {
  http::Fields f;
  f.insert("x-Custom", "  one\t");
  f.insert("X-CUSTOM", "two");
  f.insert(bhttp::field::content_type, "text/plain");
  f.insert("Forged", "a\r\nX-Evil: 1\0b");
  // Unknown names compare without case; values lose the blanks around them.
  EXPECT_EQ(f["x-custom"], "one");
  // Both spellings inserted above count as one name.
  EXPECT_EQ(f.count("X-Custom"), 2u);
  EXPECT_EQ(f[bhttp::field::content_type], "text/plain");
  EXPECT_EQ(f["CONTENT-type"], "text/plain");
  EXPECT_EQ(f.find("X-Other"), f.end());
  // CR and LF each became a space, so the text after them stays inside the value and does not
  // start a field of its own. The value ends where the literal's NUL stood.
  EXPECT_EQ(f["forged"], "a  X-Evil: 1");
  EXPECT_EQ(f.erase("X-custom"), 2u);
  EXPECT_EQ(f.begin()->name(), bhttp::field::content_type);
  // A value taken from the header itself survives the edit that drops it.
  f.set(bhttp::field::content_type, f[bhttp::field::content_type]);
  EXPECT_EQ(f[bhttp::field::content_type], "text/plain");
  // Each round passes a view of the stored value into the set that replaces it. The value has no
  // CR or LF left to change, so it must read the same after 200 rounds.
  for (int i = 0; i < 200; ++i) f.set("Forged", f["forged"]);
  EXPECT_EQ(f["forged"], "a  X-Evil: 1");
  f.clear();
  EXPECT_TRUE(f.empty());
  // A cleared header must take fields again.
  f.insert("A", "b");
  EXPECT_EQ(f["a"], "b");
}

// Every known name, as Beast writes it and in other cases, and names near
// them, get the code Beast's own look-up gives.
TEST(HeadParser, NamesGetBeastsCodes) {
  // The codes are walked as consecutive numbers from 0, the unknown field, to xref, the last in
  // Beast's list.
  for (unsigned i = 0; i <= static_cast<unsigned>(bhttp::field::xref); ++i) {
    const auto known = bhttp::to_string(static_cast<bhttp::field>(i));
    const std::string name(known.data(), known.size());
    std::string lower = name, upper = name, near = name + "x";
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // For "Host" the near misses are "Hostx" and, with two letters cut from the front, "stx".
    // Whether such a name happens to be known does not matter, since Beast's answer is the one
    // expected.
    for (const std::string& n : {name, lower, upper, near, near.substr(2)}) {
      ASSERT_EQ(http::headparse::FieldCode(n), bhttp::string_to_field(n)) << n;
    }
  }
}

TEST(HeaderStore, MovesAreOnePointer) {
  // With a single pointer as its whole state, a header can be moved without touching its fields.
  static_assert(sizeof(http::Fields) == sizeof(void*));
  http::ResponseHeader h;
  h.result(404);
  h.reason("Gone Fishing");
  h.insert(bhttp::field::server, "x");
  http::ResponseHeader moved = std::move(h);
  // The moved-from header is looked at on purpose: it must read as empty, not merely be fit to
  // destroy.
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(moved.reason(), "Gone Fishing");
  EXPECT_EQ(moved[bhttp::field::server], "x");
}

// The fields a "Connection" list names leave with the hop-by-hop ones,
// however the list is spaced and cased; the same lists decide keep-alive.
TEST(HeaderStore, ConnectionListsNameFieldsAndKeepAlive) {
  struct Case {
    // One "Connection" field is inserted per element, so a list can be split over several fields;
    // no elements means no such field.
    std::vector<std::string> connection;
    // Major and minor digit together, as Beast has it: 11 is HTTP/1.1, where a connection is kept
    // by default, and 10 is HTTP/1.0, where it is not.
    unsigned version;
    bool keep;
    // The names still there after the removal, in their order and spelling.
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {{}, 11, true, {"X-A", "Accept", "x-b"}},
      {{}, 10, false, {"X-A", "Accept", "x-b"}},
      {{"close"}, 11, false, {"X-A", "Accept", "x-b"}},
      {{" X-A ,\tCLOSE"}, 11, false, {"Accept", "x-b"}},
      {{"Keep-Alive"}, 10, true, {"X-A", "Accept", "x-b"}},
      {{"keep-alive, x-a", ",,x-B,"}, 10, true, {"Accept"}},
      {{"keep-alive", "close"}, 10, false, {"X-A", "Accept", "x-b"}},
      {{"closed, keep-alives, x-a-b"}, 10, false, {"X-A", "Accept", "x-b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection.empty() ? std::string() : c.connection[0]);
    http::Fields f;
    f.insert("X-A", "1");
    f.insert("Accept", "*/*");
    for (const auto& v : c.connection) f.insert(bhttp::field::connection, v);
    f.insert("x-b", "2");
    f.insert(bhttp::field::keep_alive, "timeout=5");
    f.insert("X-Forwarded-For", "a");
    // Asked before the removal, which takes the "Connection" fields away. In the cases "close"
    // beats "keep-alive" even from a separate field, and only whole items count: "closed" and
    // "keep-alives" decide nothing.
    EXPECT_EQ(http::KeepAlive(f, c.version), c.keep);
    // Names to remove besides those in the lists, so X-Forwarded-For is missing from every
    // expected result.
    static constexpr std::string_view kAlso[] = {"x-forwarded-for"};
    http::RemoveHopByHop(f, kAlso);
    std::vector<std::string> left;
    for (const auto& field : f) left.emplace_back(field.name_string());
    EXPECT_EQ(left, c.left);
  }
}

// What a parser makes of a head: its error, or the start line, the fields
// (ordered by name, same-named ones as they came: Beast's store groups
// them) and the framing.
struct Parsed {
  // When this is set the other members stay at their defaults, so two refusals are equal exactly
  // when their errors are.
  boost::system::error_code ec;
  std::string start;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<uint64_t> length;
  bool chunked = false;
  // Bytes the parser took for the head; anything after the blank line is not counted.
  size_t used = 0;

  bool operator==(const Parsed&) const = default;
};

// GoogleTest prints a failed comparison through this. length and chunked take part in the
// comparison but are not shown.
std::ostream& operator<<(std::ostream& os, const Parsed& p) {
  os << (p.ec ? p.ec.message() : "ok") << " [" << p.start << "] used " << p.used;
  for (const auto& [n, v] : p.fields) os << " {" << n << ": " << v << "}";
  return os;
}

// Feeds the whole text to either parser in one put and gathers the outcome in a common form. h
// must be the header that p fills in, since it is read after the put.
template <class P, class H>
Parsed Read(P& p, const H& h, std::string_view text, uint32_t limit) {
  Parsed out;
  p.header_limit(limit);
  out.used = p.put(boost::asio::buffer(text.data(), text.size()), out.ec);
  // A head that is merely unfinished counts as need_more even when put itself reports no error, so
  // both parsers describe it alike.
  if (!out.ec && !p.is_header_done()) out.ec = bhttp::error::need_more;
  if (out.ec) {
    // How far a parser got before refusing is not compared.
    out.used = 0;
    return out;
  }
  for (const auto& f : h) out.fields.emplace_back(f.name_string(), f.value());
  // The sort has to be stable: it compares names only, without case, and same-named fields must
  // keep the order they came in.
  std::stable_sort(out.fields.begin(), out.fields.end(),
                   [](const auto& a, const auto& b) { return boost::beast::iless()(a.first, b.first); });
  // A request header has no status and a response header no target, so the branch must be settled
  // at compile time.
  if constexpr (H::is_request::value) {
    out.start = std::string(h.method_string()) + " " + std::string(h.target()) + " " + std::to_string(h.version());
  } else {
    out.start = std::to_string(h.result_int()) + " " + std::string(h.reason()) + " " + std::to_string(h.version());
  }
  if (auto cl = p.content_length()) out.length = *cl;
  out.chunked = p.chunked();
  return out;
}

template <bool isRequest>
Parsed ByBeast(std::string_view text, uint32_t limit) {
  bhttp::parser<isRequest, bhttp::empty_body> p;
  // With Beast's default body limit a large Content-Length would be refused for the size of the
  // body, which is not what is compared here.
  p.body_limit(boost::none);
  return Read(p, p.get().base(), text, limit);
}

template <bool isRequest>
Parsed ByOurs(std::string_view text, uint32_t limit) {
  http::HeadParser<isRequest> p;
  return Read(p, p.get(), text, limit);
}

// Ours must take what Beast's parser takes, as it takes it, and refuse
// what it refuses, for the same reason; where Beast would wait for bytes
// after a whole head that cannot parse, ours may refuse it at once.
template <bool isRequest>
void ExpectAsBeast(std::string_view text, uint32_t limit = 1 << 20) {
  const Parsed want = ByBeast<isRequest>(text, limit);
  const Parsed got = ByOurs<isRequest>(text, limit);
  // The pass goes one way only: if ours waits where Beast refuses, or if both refuse for different
  // reasons, the comparison below fails.
  if (want.ec == bhttp::error::need_more && got.ec && got.ec != bhttp::error::need_more) return;
  // PrintToString escapes control bytes, so a mutated head stays readable in the message.
  ASSERT_EQ(got, want) << "for " << ::testing::PrintToString(std::string(text));
}

// Heads shared by the comparison and the mutation tests, built once. Order matters:
// AHeadInPiecesIsReadWhenWhole takes the entry at index 1 and relies on its three X-A fields.
const std::vector<std::string>& RequestSeeds() {
  // The long Content-Length is 2 to the power 64, one more than a uint64_t can hold.
  static const std::vector<std::string> seeds = {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "BREW /pot?x=1 HTTP/1.0\r\nHost: a\r\nX-A: 1\r\nx-a: 2\r\nAccept: */*\r\nX-A:  3 \r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX-Fold: one\r\n  two\r\n\tthree\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Fold:\r\n  two\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 5,6\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: close, , upgrade\r\nProxy-Connection: a b\r\nUpgrade: x\r\n\r\n",
      "GET http://a/b HTTP/1.1\r\nHost: a\r\nCookie: a=1; b=2\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n\r\n",
  };
  return seeds;
}

// The first entry has body bytes after its head, so it also checks that both parsers stop at the
// same place.
const std::vector<std::string>& ResponseSeeds() {
  static const std::vector<std::string> seeds = {
      "HTTP/1.1 200 OK\r\nServer: s\r\nContent-Length: 3\r\n\r\nabc",
      "HTTP/1.1 404 \r\n\r\n",
      "HTTP/1.0 099 Low\r\n\r\n",
      "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nVary: x\r\nset-cookie: b=2\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n",
      "HTTP/1.1 200 Fine \xff\t\r\nX: \x80\r\n\r\n",
  };
  return seeds;
}

TEST(HeadParser, ReadsAndRefusesAsBeastsParser) {
  // Longer than the limit of 1024 used below, so this one value is enough to break it.
  const std::string big(1100, 'v');
  for (const auto& text : RequestSeeds()) ASSERT_NO_FATAL_FAILURE(ExpectAsBeast<true>(text));
  for (const auto& text : ResponseSeeds()) ASSERT_NO_FATAL_FAILURE(ExpectAsBeast<false>(text));
  for (const std::string text : {"GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", "GET / HTTP/1.1\r\n: x\r\n\r\n",
                                 "GET / HTTP/1.1\r\nX: a\x01b\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n",
                                 "GET /\x7f HTTP/1.1\r\n\r\n", "GET / HTTP/2.5\r\n\r\n", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n",
                                 "GET / HTTP/1.1\r\nHost: a\r\n", "GET / HTTP/1.1\r\r\n\r\n"}) {
    ASSERT_NO_FATAL_FAILURE(ExpectAsBeast<true>(text));
  }
  for (const std::string text : {"HTTP/1.1 2OO OK\r\n\r\n", "HTTP/1.1 200\r\n\r\n", "HTTP/1.2 200 OK\r\n\r\n",
                                 "HTTP/1.1 200 O\x7fK\r\n\r\n"}) {
    ASSERT_NO_FATAL_FAILURE(ExpectAsBeast<false>(text));
  }
  // A head must fit the limit; so must a value folded over lines.
  ASSERT_NO_FATAL_FAILURE(ExpectAsBeast<true>("GET / HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", 1024));
  // The same head without its closing blank line: unfinished, yet already past the limit.
  ASSERT_NO_FATAL_FAILURE(ExpectAsBeast<true>("GET / HTTP/1.1\r\nX-Big: " + big + "\r\n", 1024));
  std::string folded = "GET / HTTP/1.1\r\nX-Fold: a";
  // Each fold counts as one space, so the value comes to 1 + 40 * 111 = 4441 bytes. That is far
  // below the default limit of 1 << 20, so a refusal here is due to the folding and not to the
  // size of the head.
  for (int i = 0; i < 40; ++i) folded += "\r\n " + std::string(110, 'f');
  ASSERT_NO_FATAL_FAILURE(ExpectAsBeast<true>(folded + "\r\n\r\n"));
}

// The seeds with bytes changed, added and taken out at random: every
// variant is read or refused as Beast's parser does.
TEST(HeadParser, MutatedHeadsAreReadAsBeastsParserReadsThem) {
  std::mt19937 rng(11);
  // The length is given because the text holds a NUL, where a plain C string would end; 21 takes
  // in the literal's own closing NUL as well. The literal is in two parts because the "a" would
  // otherwise be read as another digit of \xff.
  const std::string alphabet("\r\n \t:,;\"\0\x7f\x80\xff" "aZ09-/.H", 21);
  auto mutate = [&](std::string s) {
    const int edits = 1 + static_cast<int>(rng() % 3);
    // Erasing can empty the text, and then rng() % s.size() would divide by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const size_t at = rng() % s.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 4) {
        case 0: s[at] = c; break;
        case 1: s.insert(s.begin() + static_cast<long>(at), c); break;
        case 2: s.erase(at, 1); break;
        // Starts a folded line at a random place, which single-byte edits would rarely bring
        // about.
        case 3: s.insert(at, "\r\n "); break;
      }
    }
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    if (i % 2 == 0) {
      const auto& seeds = RequestSeeds();
      ASSERT_NO_FATAL_FAILURE(ExpectAsBeast<true>(mutate(seeds[rng() % seeds.size()])));
    } else {
      const auto& seeds = ResponseSeeds();
      ASSERT_NO_FATAL_FAILURE(ExpectAsBeast<false>(mutate(seeds[rng() % seeds.size()])));
    }
  }
}

// A head that comes a few bytes at a time is read once it is whole, its
// bytes looked at once more at most.
TEST(HeadParser, AHeadInPiecesIsReadWhenWhole) {
  const std::string text = RequestSeeds()[1] + "body";
  for (size_t step : {1, 2, 3, 7, 64}) {
    http::HeadParser<true> p;
    boost::system::error_code ec;
    size_t have = 0, used = 0;
    while (!p.is_header_done()) {
      // Ends the test instead of looping forever if the parser never reports a whole head.
      ASSERT_LT(have, text.size());
      have = std::min(text.size(), have + step);
      // Each put gets the text from its first byte again, not just the new piece. The head is 74
      // of the 78 bytes, so with steps of 64 the first put falls short and the second sees
      // everything.
      used = p.put(boost::asio::buffer(text.data(), have), ec);
      if (!p.is_header_done()) {
        ASSERT_EQ(ec, bhttp::error::need_more);
      }
    }
    EXPECT_FALSE(ec);
    // The four bytes of "body" are left for whoever reads next.
    EXPECT_EQ(used, text.size() - 4);
    EXPECT_EQ(p.get().count("x-a"), 3u);
    // Of the three values "1", "2" and "3", a look-up gives the first that came.
    EXPECT_EQ(p.get()["x-a"], "1");
  }
}

}  // namespace
}  // namespace tavro::testing
