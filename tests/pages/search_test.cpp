// The address bar's search endpoint: which typed texts open a site, which
// stay on this computer, and what goes on to the user's engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pages/search.h"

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

}  // namespace
}  // namespace tavro::pages
