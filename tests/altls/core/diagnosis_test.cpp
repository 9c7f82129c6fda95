/*
 * Passes single, wrapped and combined errors to Diagnose and checks the kind, texts and language
 * it settles on. ErrorPageHTML then turns such a diagnosis into a page, which the tests search as
 * plain text for expected pieces and for markup that must not appear. The kind comes from the
 * error and the stale flag, the texts come from the kind and the language, and the error itself
 * travels through to the page. The absoluteSelfLinks tests stand apart: they scan a page body as
 * raw bytes for full https links to the site's own name.
 */
#include "altls/core/diagnosis.h"

#include <gtest/gtest.h>

#include "altls/core/pagelang.h"
#include "base/gofmt.h"

namespace tavro::altls {
namespace {

using base::Errorf;

// The order of the rules decides, not the order in which errors were wrapped. An error built as
// ErrChainUnavailable around ErrNoPin holds both kinds and still gives no_pin, because that rule
// is tried earlier. Reordering the rules in Diagnose changes these results even if each rule stays
// the same.
TEST(Diagnose, FirstMatchingRuleDecides) {
  struct Case {
    const char* label;
    base::Error err;
    bool stale;
    const char* want;
  };
  // The stale flag matters only together with ErrNoPin: true turns no_pin into zone_list_stale,
  // while a key mismatch stays key_mismatch either way. ErrNotRegistered comes before both, so
  // ErrNoPin with ErrNotRegistered and stale set gives not_registered. ErrBrowserLeft and
  // ErrNotCovered have no rule and end in other, as does an empty error.
  const Case cases[] = {
      {"no pin, zones stale", ErrNoPin, true, "zone_list_stale"},
      {"no pin, zones current", ErrNoPin, false, "no_pin"},
      {"wrapped no pin, stale", Errorf("resolve site.ulvo: %w", ErrNoPin), true, "zone_list_stale"},
      {"mismatch in a sentence", Errorf("dial: %w (presented a, pinned b)", ErrPinMismatch), false, "key_mismatch"},
      {"stale ignored for mismatch", ErrPinMismatch, true, "key_mismatch"},
      {"unreachable", Errorf("%w: connection refused", ErrOriginUnreachable), false, "unreachable"},
      {"resolver", ErrResolverUnavailable, true, "resolver_unavailable"},
      {"not resolved", ErrNameNotResolved, false, "name_not_resolved"},
      {"chain", Errorf("%w: 1 of 2 providers answered", ErrChainUnavailable), false, "chain_unavailable"},
      {"absolute links", ErrAbsoluteLinks, false, "absolute_links"},
      {"browser left and unreachable", Errorf("%w: %w", ErrBrowserLeft, ErrOriginUnreachable), false, "unreachable"},
      {"browser left alone", ErrBrowserLeft, false, "other"},
      {"earlier rule wins over earlier kind", Errorf("%w: %w", ErrChainUnavailable, ErrNoPin), false, "no_pin"},
      {"two kinds, stale", Errorf("%w: %w", ErrOriginUnreachable, ErrNoPin), true, "zone_list_stale"},
      {"kind of no rule", ErrNotCovered, false, "other"},
      {"plain parse error", base::Error::New("invalid character 'x' looking for beginning of value"), true, "other"},
      {"no error at all", base::Error(), false, "other"},
      {"not registered", Errorf("%w: nosuchname.tavro", ErrNotRegistered), false, "not_registered"},
      {"not registered beats a stale zone list", Errorf("%w: %w", ErrNoPin, ErrNotRegistered), true,
       "not_registered"},
      {"network cuts", Errorf("%w: the transfer stalled for 6s", ErrNetworkCuts), false, "network_cuts"},
      {"network cuts around pieces that failed", Errorf("%w: in pieces: %w", ErrNetworkCuts, errPieces), false,
       "network_cuts"},
      {"pieces that could not dial stay unreachable", Errorf("%w: %w", ErrNetworkCuts, ErrOriginUnreachable), false,
       "unreachable"},
  };
  for (const auto& c : cases) {
    auto d = Diagnose("site.ulvo", c.err, c.stale);
    EXPECT_EQ(d.Kind, c.want) << c.label;
    // Choosing a kind must not rewrite the error. Its text and its list of kinds come back as they
    // went in, so the page can show the full wrapped message and callers can still test for a
    // kind.
    EXPECT_EQ(d.Err.text(), c.err.text()) << c.label;
    EXPECT_EQ(d.Err.kinds(), c.err.kinds()) << c.label;
  }
}

// Compares whole sentences for one known kind and for the fallback kind, so a change of wording
// has to be made here as well.
TEST(Diagnose, FillsTexts) {
  auto d = Diagnose("site.ulvo", ErrPinMismatch, false);
  EXPECT_EQ(d.Name, "site.ulvo");
  EXPECT_EQ(d.Headline, "This is not the site it claims to be");
  EXPECT_EQ(d.Detail, "The server presented a key that does not match the one published on-chain for this name.");
  EXPECT_EQ(d.WhoseMove,
            "Either the owner changed keys without publishing the new one, or someone is impersonating the site. "
            "Do not enter anything here.");

  // An empty name is replaced by a placeholder, and an error that matches no rule still gets a
  // complete set of texts.
  auto other = Diagnose("", base::Error::New("boom"), false);
  EXPECT_EQ(other.Name, "(unknown site)");
  EXPECT_EQ(other.Headline, "This site could not be verified");
  EXPECT_EQ(other.WhoseMove, "The details below are for a bug report.");
}

// Leaves out the language argument, so this also holds the default to English. The first two rows
// share one error and differ only in the stale flag, which alone changes the headline.
TEST(Diagnose, EnglishIsTheOriginalWording) {
  struct Case {
    base::Error err;
    bool stale;
    const char* headline;
  };
  const Case cases[] = {
      {ErrNoPin, true, "This app needs an update to open this site"},
      {ErrNoPin, false, "No key fingerprint published for this name"},
      {ErrOriginUnreachable, false, "The site did not answer"},
      {ErrResolverUnavailable, false, "This name could not be looked up"},
      {ErrNameNotResolved, false, "This name did not resolve"},
      {ErrChainUnavailable, false, "This name could not be checked against the chain"},
      {ErrAbsoluteLinks, false, "This page cannot work over plain http"},
      {ErrNotRegistered, false, "This name is not registered"},
      {ErrNetworkCuts, false, "This network cuts connections to this site"},
  };
  for (const auto& c : cases) EXPECT_EQ(Diagnose("site.ulvo", c.err, c.stale).Headline, c.headline);

  // There is no setting that turns the chain reader off: the advice names
  // only what the settings page offers.
  auto chain = Diagnose("site.ulvo", ErrChainUnavailable, false);
  EXPECT_EQ(chain.WhoseMove, "Try again in a moment. If it keeps happening, add a second independent provider in settings.");
  EXPECT_EQ(chain.Lang, "en");

  // A name nobody registered has no owner to blame.
  auto unregistered = Diagnose("nosuchname.tavro", ErrNotRegistered, false);
  EXPECT_EQ(unregistered.Detail.find("owner of this name"), std::string::npos) << unregistered.Detail;
  EXPECT_NE(unregistered.Detail.find("nobody has registered it"), std::string::npos) << unregistered.Detail;
}

// Walks every kind in every page language, so a new kind or language fails here until its three
// texts exist. The list has to start with not_registered and end with the catch-all other.
TEST(Diagnose, SpeaksEveryPageLanguage) {
  const std::vector<Kind>& kinds = explanationKinds();
  ASSERT_EQ(kinds.front(), "not_registered");
  ASSERT_EQ(kinds.back(), "other");
  for (const Kind& kind : kinds) {
    const Explanation& en = explanationOf(kind, "en");
    for (std::string_view lang : pageLangs) {
      // The expectations below print no label of their own; this trace adds the kind and language
      // to any failure in the loop body.
      SCOPED_TRACE(kind + " in " + std::string(lang));
      const Explanation& e = explanationOf(kind, lang);
      EXPECT_FALSE(e.Headline.empty());
      EXPECT_FALSE(e.Detail.empty());
      EXPECT_FALSE(e.WhoseMove.empty());
      // Translated, not the English words standing in.
      if (lang != "en") {
        EXPECT_NE(e.Headline, en.Headline);
      }
    }
  }
  // The language changes the texts but not the error: the headline is German while the wrapped
  // message keeps its "dial: " prefix and its own wording. The placeholder for an empty name is
  // translated too.
  auto de = Diagnose("impostor.rt", Errorf("dial: %w", ErrPinMismatch), false, "de");
  EXPECT_EQ(de.Lang, "de");
  EXPECT_EQ(de.Headline, "Das ist nicht die Seite, für die sie sich ausgibt");
  EXPECT_EQ(de.Err.text(), "dial: " + std::string(ErrPinMismatch.text()));
  EXPECT_EQ(Diagnose("", ErrNoPin, false, "ru").Name, "(неизвестный сайт)");
  // An unknown language and an unknown kind fall back, never to nothing.
  auto xx = Diagnose("", ErrNoPin, false, "xx");
  // Lang reports the language actually used, en, rather than the xx that was asked for.
  EXPECT_EQ(xx.Lang, "en");
  EXPECT_EQ(xx.Name, "(unknown site)");
  EXPECT_EQ(explanationOf("no_such_kind", "pl").Headline, explanationOf("other", "pl").Headline);
}

TEST(ErrorPage, InTheReadersLanguageWithTheErrorFolded) {
  const std::string page = ErrorPageHTML(Diagnose("impostor.rt", Errorf("dial: %w", ErrPinMismatch), false, "de"));
  EXPECT_NE(page.find("<html lang=\"de\" translate=\"no\">"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>Das ist nicht die Seite, für die sie sich ausgibt</h1>"), std::string::npos);
  // The error text is not translated, so its paragraph is marked lang="en" inside a page marked
  // de. The expected text goes through htmlEscape because the page escapes the message before
  // inserting it.
  EXPECT_NE(page.find("<details class=\"err\"><summary>Technische Angaben</summary><p lang=\"en\">dial: " +
                      htmlEscape(ErrPinMismatch.text()) + "</p></details>"),
            std::string::npos)
      << page;
  EXPECT_NE(ErrorPageHTML(Diagnose("", ErrNoPin, false)).find("<html lang=\"en\""), std::string::npos);
}

TEST(ErrorPage, EscapesEverySlot) {
  // Built by hand instead of through Diagnose, so that markup can be put into the headline and
  // advice, which otherwise come from fixed texts. Lang is left at its default.
  Diagnosis d{
      .Kind = "other",
      .Name = "<b>x</b>.ulvo",
      .Headline = "Head<script>alert(1)</script>",
      .Detail = "It's \"bad\"",
      .WhoseMove = "a & b",
      .Err = base::Error::New("parse <img src=x onerror=alert(1)> & 'q' \"r\""),
  };
  const std::string page = ErrorPageHTML(d);
  // These searches cover the whole page, so the template itself must not use these tags either.
  // "<b>" includes the closing bracket and therefore does not match "<body>".
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  const std::string head = "Head&lt;script&gt;alert(1)&lt;/script&gt;";
  // The headline is inserted twice, in the title and in the heading, and each place needs its own
  // escaping.
  EXPECT_NE(page.find("<title>" + head + "</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>" + head + "</h1>"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;x&lt;/b&gt;.ulvo"), std::string::npos);
  EXPECT_NE(page.find("It&#39;s &#34;bad&#34; a &amp; b"), std::string::npos);  // one paragraph, one space
  // Only the characters <, >, &, ' and " are replaced. "onerror=" may remain, since without a real
  // tag around it it is plain text.
  EXPECT_NE(page.find("parse &lt;img src=x onerror=alert(1)&gt; &amp; &#39;q&#39; &#34;r&#34;"), std::string::npos);
}

TEST(ErrorPage, ShowsUnknownSiteAndLoadsNothing) {
  const std::string page = ErrorPageHTML(Diagnose("", base::Error::New("invalid character"), false));
  EXPECT_NE(page.find("<code>(unknown site)</code>"), std::string::npos);
  EXPECT_NE(page.find("invalid character"), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("<style>"), std::string::npos);
  // The search does not tell markup from text, so even an error message containing "src=" would
  // fail here. That is why this test uses a harmless message and the escaping test, whose error
  // does contain it, has no such loop.
  for (const char* loads : {"src=", "url(", "@import", "http:", "https:", "<script"}) {
    EXPECT_EQ(page.find(loads), std::string::npos) << loads;
  }
}

TEST(AbsoluteSelfLinks, Table) {
  struct Case {
    const char* label;
    std::string body;
    std::string name;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty name", "https://site.ulvo/", "", {}},
      {"no links", "<a href=\"/a\">relative</a>", "site.ulvo", {}},
      {"body's own case kept", "<a href=\"https://SITE.ulvo/a\"b", "site.ulvo", {"https://SITE.ulvo/a"}},
      {"name lower-cased", "x HTTPS://Site.Ulvo/p y", "SITE.ULVO", {"HTTPS://Site.Ulvo/p"}},
      {"runs to end of body", "see https://site.ulvo/end", "site.ulvo", {"https://site.ulvo/end"}},
      {"longer name counts", "'https://site.ulvo.example/'", "site.ulvo", {"https://site.ulvo.example/"}},
      {"other site ignored", "https://other.ulvo/ http://site.ulvo/", "site.ulvo", {}},
      {"stops at three",
       "https://site.ulvo/a https://site.ulvo/b https://site.ulvo/c https://site.ulvo/d https://site.ulvo/e",
       "site.ulvo",
       {"https://site.ulvo/a", "https://site.ulvo/b", "https://site.ulvo/c"}},
      {"search resumes at the stop, not inside the link", "https://site.ulvo/https://site.ulvo/x)", "site.ulvo",
       {"https://site.ulvo/https://site.ulvo/x"}},
      {"not UTF-8", "\xe9t\xe9 <a href=\"https://site.ulvo/caf\xe9\">\xff</a> https://SITE.ulvo/\xc0", "site.ulvo",
       {"https://site.ulvo/caf\xe9", "https://SITE.ulvo/\xc0"}},
      {"non-ASCII bytes are not case-folded", "https://site\xc3\x89.ulvo/", "site\xc3\xa9.ulvo", {}},
      {"pattern at the very end", "x https://site.ulvo", "site.ulvo", {"https://site.ulvo"}},
      {"pattern cut short", "x https://site.ulv", "site.ulvo", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(absoluteSelfLinks(c.body, c.name), c.want) << c.label;
}

TEST(AbsoluteSelfLinks, EachStopCharacterEndsTheLink) {
  for (char stop : std::string("\"'<> )\n\r\t")) {
    std::string body = "https://site.ulvo/a";
    body += stop;
    body += "b";
    EXPECT_EQ(absoluteSelfLinks(body, "site.ulvo"), (std::vector<std::string>{"https://site.ulvo/a"}))
        << base::Quote(std::string(1, stop));
  }
}

TEST(AbsoluteSelfLinks, BinaryBodyWithNulBytes) {
  std::string body("\0\0https://site.ulvo/\0x\"", 23);
  EXPECT_EQ(absoluteSelfLinks(body, "site.ulvo"), (std::vector<std::string>{std::string("https://site.ulvo/\0x", 20)}));
}

}  // namespace
}  // namespace tavro::altls
