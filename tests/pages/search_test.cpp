// The address bar's search endpoint: which typed texts open a site, which
// stay on this computer, and what goes on to the user's engine.
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/http_testkit.h"
#include "pages/search.h"
#include "pages/texts.h"

namespace tavro::pages {
namespace {

using Kind = searchAnswer::Kind;

const std::vector<std::string> kZones{"ulvo", "tavro", "rt"};
constexpr std::string_view kEngine = "https://search.example/find?q={searchTerms}&ie={inputEncoding}{optional?}";

TEST(AnswerSearch, ZoneNamesOpenOrStayHereTheRestGoesToTheEngine) {
  struct Case {
    std::string typed;
    Kind kind;
    std::string url;
    std::vector<std::string> names = {};
  };
  const std::vector<Case> cases = {
      {"welcome.tavro", Kind::Site, "https://welcome.tavro/"},
      {"  Welcome.TAVRO.  ", Kind::Site, "https://welcome.tavro/"},
      {"shop.ulvo:8443/a b", Kind::Private, "", {"shop.ulvo"}},
      {"shop.ulvo:8443/cart?x=1#top", Kind::Site, "https://shop.ulvo:8443/cart?x=1#top"},
      {"news.rt?q=<x>", Kind::Site, "https://news.rt/?q=%3Cx%3E"},
      {"http://site.tavro/page", Kind::Site, "https://site.tavro/page"},
      // Text around a name keeps it here, whole.
      {"what is site.tavro", Kind::Private, "", {"site.tavro"}},
      {"«site.tavro», a.ulvo and site.tavro?", Kind::Private, "", {"site.tavro", "a.ulvo"}},
      // A zone's own name is an ordinary word; a name outside the zones is
      // not ours.
      {"rt", Kind::Engine, "https://search.example/find?q=rt&ie=UTF-8"},
      {"tavro browser", Kind::Engine, "https://search.example/find?q=tavro+browser&ie=UTF-8"},
      {"example.com", Kind::Engine, "https://search.example/find?q=example.com&ie=UTF-8"},
      {"sport.art", Kind::Engine, "https://search.example/find?q=sport.art&ie=UTF-8"},
      {"a&b=c/d", Kind::Engine, "https://search.example/find?q=a%26b%3Dc%2Fd&ie=UTF-8"},
      {"ёж", Kind::Engine, "https://search.example/find?q=%D1%91%D0%B6&ie=UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    searchAnswer a = answerSearch(c.typed, kEngine, kZones);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.url, c.url);
    EXPECT_EQ(a.names, c.names);
  }
}

TEST(AnswerSearch, OnlyASearchURLIsAnEngine) {
  for (std::string_view engine : {"", "javascript:alert(1)//{searchTerms}", "https://search.example/no-terms",
                                  "data:text/html,{searchTerms}", "https://search.example/?q={searchTerms"}) {
    SCOPED_TRACE(engine);
    EXPECT_EQ(answerSearch("hello", engine, kZones).kind, Kind::NoEngine);
    // A zone name never needs one.
    EXPECT_EQ(answerSearch("site.tavro", engine, kZones).kind, Kind::Site);
  }
  EXPECT_EQ(answerSearch("hello", "{google:baseURL}search?q={searchTerms}", kZones).url,
            "https://www.google.com/search?q=hello");
}

// One request to the endpoint; `fields` are extra header lines.
boost::beast::http::response<boost::beast::http::string_body> Ask(const std::string& target,
                                                                  const std::string& fields = "") {
  tavro::testing::TestServer server(base::http::HandlerFunc(
      [](const base::Context& ctx, base::http::ResponseWriter& w, base::http::Request& req) {
        return serveSearch(ctx, w, req, kZones);
      }));
  tavro::testing::RawClient c(server.address());
  c.Send("GET " + target + " HTTP/1.1\r\nHost: check.tavro.ulvo\r\n" + fields + "\r\n");
  return c.Read();
}

TEST(ServeSearch, OnlyTheAddressBarIsHandedOnToAnEngine) {
  const std::string target = "/tavro/search?q=hello&engine=https%3A%2F%2Fevil.example%2F%3Fq%3D%7BsearchTerms%7D";
  struct Case {
    std::string fields;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"", 302},
      {"Sec-Fetch-Site: none\r\n", 302},
      // A link on a web page must not make this an open redirect.
      {"Sec-Fetch-Site: cross-site\r\n", 403},
      {"Sec-Fetch-Site: same-site\r\n", 403},
      {"Sec-Fetch-Site: same-origin\r\n", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    auto r = Ask(target, c.fields);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r[boost::beast::http::field::location], c.status == 302 ? "https://evil.example/?q=hello" : "");
  }
  // A site of the zones opens whoever links to it.
  auto site = Ask("/tavro/search?q=site.tavro", "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(site.result_int(), 302);
  EXPECT_EQ(site[boost::beast::http::field::location], "https://site.tavro/");
}

TEST(ServeSearch, TheKeptPageSpeaksEveryLanguage) {
  std::set<std::string> titles;
  for (std::string_view lang : statusLangs) {
    SCOPED_TRACE(lang);
    auto r = Ask("/tavro/search?q=what+is+site.tavro%3F&lang=" + std::string(lang));
    EXPECT_EQ(r.result_int(), 200);
    const std::string& body = r.body();
    EXPECT_THAT(body, ::testing::HasSubstr("<html lang=\"" + std::string(lang) + "\" translate=\"no\">"));
    EXPECT_THAT(body, ::testing::HasSubstr("<a href=\"https://site.tavro/\">site.tavro</a>"));
    size_t at = body.find("<h1>");
    ASSERT_NE(at, std::string::npos);
    titles.insert(body.substr(at, body.find("</h1>") - at));
  }
  EXPECT_EQ(titles.size(), statusLangs.size()) << "a language fell back to another's text";
}

}  // namespace
}  // namespace tavro::pages
