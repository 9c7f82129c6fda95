// The header store: edits checked against a plain list of fields after
// every step, and the head parser checked against Beast's own parser on
// well-formed and malformed heads.
#include <gtest/gtest.h>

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

void ExpectSame(const http::Fields& f, const Model& want) {
  size_t i = 0;
  for (const auto& field : f) {
    ASSERT_LT(i, want.size());
    ASSERT_EQ(field.name_string(), want[i].first) << "field " << i;
    ASSERT_EQ(field.value(), want[i].second) << "field " << i;
    ASSERT_EQ(field.name(), bhttp::string_to_field(want[i].first));
    ASSERT_EQ(field.line(), want[i].first + ": " + want[i].second + "\r\n");
    ++i;
  }
  ASSERT_EQ(i, want.size());
  ASSERT_EQ(f.empty(), want.empty());
}

size_t ModelErase(Model& m, std::string_view name) {
  size_t n = 0;
  for (auto it = m.begin(); it != m.end();) {
    if (boost::beast::iequals(it->first, name)) {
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
          const bhttp::field code = bhttp::string_to_field(name);
          if (code != bhttp::field::unknown) {
            h.set(code, v);
          } else {
            h.set(name, v);
          }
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
            const size_t i = pick(m.size());
            h.erase(h.begin() + i);
            m.erase(m.begin() + static_cast<long>(i));
          }
          break;
        case 6: {
          http::RequestHeader copy = h;
          http::RequestHeader moved = std::move(copy);
          h = std::move(moved);
          break;
        }
        case 7:
          target = "/" + value();
          h.target(target);
          h.method_string(pick(2) ? "BREW" : "GET");
          break;
      }
      ASSERT_NO_FATAL_FAILURE(ExpectSame(h, m)) << "round " << round << " step " << step;
      ASSERT_EQ(h.count(name), static_cast<size_t>(std::count_if(m.begin(), m.end(), [&](const auto& f) {
                  return boost::beast::iequals(f.first, name);
                })));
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
  EXPECT_EQ(f.count("X-Custom"), 2u);
  EXPECT_EQ(f[bhttp::field::content_type], "text/plain");
  EXPECT_EQ(f["CONTENT-type"], "text/plain");
  EXPECT_EQ(f.find("X-Other"), f.end());
  EXPECT_EQ(f["forged"], "a  X-Evil: 1");
  EXPECT_EQ(f.erase("X-custom"), 2u);
  EXPECT_EQ(f.begin()->name(), bhttp::field::content_type);
  // A value taken from the header itself survives the edit that drops it.
  f.set(bhttp::field::content_type, f[bhttp::field::content_type]);
  EXPECT_EQ(f[bhttp::field::content_type], "text/plain");
  for (int i = 0; i < 200; ++i) f.set("Forged", f["forged"]);
  EXPECT_EQ(f["forged"], "a  X-Evil: 1");
  f.clear();
  EXPECT_TRUE(f.empty());
  f.insert("A", "b");
  EXPECT_EQ(f["a"], "b");
}

TEST(HeaderStore, MovesAreOnePointer) {
  static_assert(sizeof(http::Fields) == sizeof(void*));
  http::ResponseHeader h;
  h.result(404);
  h.reason("Gone Fishing");
  h.insert(bhttp::field::server, "x");
  http::ResponseHeader moved = std::move(h);
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(moved.reason(), "Gone Fishing");
  EXPECT_EQ(moved[bhttp::field::server], "x");
}

// The fields a "Connection" list names leave with the hop-by-hop ones,
// however the list is spaced and cased; the same lists decide keep-alive.
TEST(HeaderStore, ConnectionListsNameFieldsAndKeepAlive) {
  struct Case {
    std::vector<std::string> connection;
    unsigned version;
    bool keep;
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
    EXPECT_EQ(http::KeepAlive(f, c.version), c.keep);
    static constexpr std::string_view kAlso[] = {"x-forwarded-for"};
    http::RemoveHopByHop(f, kAlso);
    std::vector<std::string> left;
    for (const auto& field : f) left.emplace_back(field.name_string());
    EXPECT_EQ(left, c.left);
  }
}

// What Beast's own parser makes of a head: its error, or its fields as
// name -> values in order.
template <bool isRequest>
struct Parsed {
  boost::system::error_code ec;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string start;

  bool operator==(const Parsed&) const = default;
};

template <class P>
void Feed(P& p, std::string_view text, boost::system::error_code& ec) {
  p.header_limit(1024);
  size_t used = p.put(boost::asio::buffer(text.data(), text.size()), ec);
  if (!ec && !p.is_header_done()) ec = bhttp::error::need_more;
  (void)used;
}

// Same-named fields as Beast's store groups them, which a comparison in
// wire order must undo.
std::vector<std::pair<std::string, std::string>> ByName(std::vector<std::pair<std::string, std::string>> v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return boost::beast::iless()(a.first, b.first); });
  return v;
}

template <bool isRequest>
Parsed<isRequest> ByBeast(std::string_view text) {
  bhttp::parser<isRequest, bhttp::empty_body> p;
  Parsed<isRequest> out;
  Feed(p, text, out.ec);
  if (out.ec) return out;
  for (const auto& f : p.get()) out.fields.emplace_back(f.name_string(), f.value());
  if constexpr (isRequest) {
    out.start = std::string(p.get().method_string()) + " " + std::string(p.get().target());
  } else {
    out.start = std::to_string(p.get().result_int()) + " " + std::string(p.get().reason());
  }
  out.fields = ByName(out.fields);
  return out;
}

template <bool isRequest>
Parsed<isRequest> ByOurs(std::string_view text) {
  http::HeadParser<isRequest> p;
  Parsed<isRequest> out;
  Feed(p, text, out.ec);
  if (out.ec) return out;
  auto h = p.Release();
  for (const auto& f : h) out.fields.emplace_back(f.name_string(), f.value());
  if constexpr (isRequest) {
    out.start = std::string(h.method_string()) + " " + std::string(h.target());
  } else {
    out.start = std::to_string(h.result_int()) + " " + std::string(h.reason());
  }
  out.fields = ByName(out.fields);
  return out;
}

TEST(HeadParser, AcceptsAndRefusesWhatBeastsParserDoes) {
  const std::string big(1100, 'v');
  const std::vector<std::string> requests = {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "BREW /pot HTTP/1.0\r\nHost: a\r\nX-A: 1\r\nx-a: 2\r\nAccept: */*\r\nX-A:  3 \r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX-Fold: one\r\n  two\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01b\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: x5\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: close, , upgrade\r\nUpgrade: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\n",
      "GET / HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n",
      "GET /\x7f HTTP/1.1\r\n\r\n",
      "GET / HTTP/2.5\r\n\r\n",
  };
  for (const auto& text : requests) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ByOurs<true>(text), ByBeast<true>(text));
  }
  const std::vector<std::string> responses = {
      "HTTP/1.1 200 OK\r\nServer: s\r\nContent-Length: 3\r\n\r\nabc",
      "HTTP/1.1 404 \r\n\r\n",
      "HTTP/1.1 99 Low\r\n\r\n",
      "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nVary: x\r\nset-cookie: b=2\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX: " + big + "\r\n\r\n",
      "HTTP/1.1 2OO OK\r\n\r\n",
  };
  for (const auto& text : responses) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ByOurs<false>(text), ByBeast<false>(text));
  }
}

}  // namespace
}  // namespace tavro::testing
