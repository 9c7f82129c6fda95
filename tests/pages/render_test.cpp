// Rendering the check, settings and sites pages from their views: what each
// shows and leaves out, escaping of outside values, the sites page against its
// stored renders (English and Russian), and a failed render.
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "http/http_testkit.h"
#include "pages/pages.h"
#include "pages/render.h"

namespace tavro::pages {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A text as the page shows it: HTML-escaped.
std::string html(std::string_view s) {
  // Built in a single pass over the input, so the ampersands it emits are not escaped a second
  // time. Tests pass their expected texts through this before searching the page, because a text
  // holding an apostrophe or an ampersand would not be found in its raw form.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      // UTF-8 letters such as the Czech and Russian ones pass through byte by byte; none of the
      // five characters can occur inside a multi-byte sequence.
      default: out += c;
    }
  }
  return out;
}

// The frame that the check, settings and sites views all start from. Entries, Sites and SitesHost
// keep their defaults, so a test changes only the fields it is about.
statusView baseView(std::string_view lang = "en") {
  statusView v;
  v.S = statusTextFor(lang, false);
  v.PageTitle = v.S.Title;
  v.SettingsLink = settingsText(lang).Link;
  v.Icon = checkIconURL();
  v.Lang = std::string(lang);
  // Fixed, so that script tags can be compared literally and the stored renders come out the same
  // on every run.
  v.Nonce = "0123456789abcdef01234567";
  v.Langs = langLinks(lang);
  v.Zones = "ulvo, tavro, rt";
  v.RecordType = "and the type TLSA; ...";
  return v;
}

// EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. A failed
// render yields an empty string; checks for absent text would then pass, but the test has already
// been marked as failed here.
std::string render(const statusView& v) {
  auto page = renderStatus(v);
  EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().text());
  return page ? *page : "";
}

// ctest runs each case in a process of its own, so nothing has rendered a
// page here yet: setting up the pages parses the templates.
TEST(PageTemplates, ParsedWhenThePagesAreSetUpNotAtTheFirstRequest) {
  if (TemplatesParsed()) GTEST_SKIP() << "another case in this process has rendered a page";
  altls::LocalPages pages = LocalPages();
  EXPECT_TRUE(TemplatesParsed());
  EXPECT_TRUE(ParseTemplates());
}

TEST(CheckPageRender, FrameIconPickerAndNonce) {
  std::string page = render(baseView("de"));
  // The page says its language and that it needs no translation.
  EXPECT_THAT(page, HasSubstr("<html lang=\"de\" translate=\"no\">"));
  EXPECT_THAT(page, HasSubstr("<meta name=\"google\" content=\"notranslate\">"));
  EXPECT_THAT(page, HasSubstr("<title>Was Tavro geprüft hat</title>"));
  EXPECT_THAT(page, HasSubstr("href=\"data:image/png;base64,iVBORw0KGgo"));
  EXPECT_THAT(page, HasSubstr(">DE</summary>"));
  EXPECT_THAT(page, HasSubstr("<a href=\"?lang=de\" hreflang=\"de\" lang=\"de\" aria-current=\"true\">Deutsch</a>"));
  EXPECT_THAT(page, HasSubstr("<a href=\"?lang=cs\" hreflang=\"cs\" lang=\"cs\">Čeština</a>"));
  // Every script carries the nonce; nothing else runs.
  size_t scripts = 0;
  for (size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) {
    ++scripts;
    const std::string_view want = "<script nonce=\"0123456789abcdef01234567\">";
    EXPECT_EQ(page.compare(at, want.size(), want), 0);
  }
  EXPECT_EQ(scripts, 2u);
  EXPECT_THAT(page, HasSubstr("https://sites.tavro.ulvo/"));
  EXPECT_THAT(page, HasSubstr(html(statusText("de").None)));
  EXPECT_THAT(page, HasSubstr("https://tavro.ulvo/"));

  statusView noCatalog = baseView();
  noCatalog.SitesHost.clear();
  EXPECT_THAT(render(noCatalog), Not(HasSubstr("sites.tavro.ulvo")));
}

TEST(CheckPageRender, OutsideValuesAreEscapedAndUnsafeLinksDefused) {
  statusView v = baseView();
  altls::checkEntry bad;
  // The quote and bracket would close an attribute and its tag if they reached the page raw, and
  // the script would then stand on its own.
  bad.Name = "x\"><script>alert(1)</script>.tavro";
  bad.Problem = "<img src=x onerror=alert(2)>";
  altls::checkEntry linked;
  linked.Name = "ok.tavro";
  linked.Verified = true;
  linked.Digests = {"ab"};
  // This value holds none of the characters that html() replaces, so escaping alone would leave it
  // intact as a link. The renderer has to refuse it for its scheme.
  linked.RecordLink = "javascript:alert(3)";
  v.Entries = {bad, linked};
  v.Registry = "<b>0x1</b>";
  v.Providers = {"a.example", "<i>b</i>"};
  std::string page = render(v);
  EXPECT_THAT(page, Not(HasSubstr("<script>alert")));
  EXPECT_THAT(page, Not(HasSubstr("<img src=x")));
  EXPECT_THAT(page, Not(HasSubstr("javascript:")));
  EXPECT_THAT(page, Not(HasSubstr("<b>0x1")));
  // The checks above would also pass if the values were simply dropped; these show that they are
  // still displayed, in escaped form.
  EXPECT_THAT(page, HasSubstr("x&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;.tavro"));
  EXPECT_THAT(page, HasSubstr("&lt;img src=x onerror=alert(2)&gt;"));
  EXPECT_THAT(page, HasSubstr("<code>a.example</code>, <code>&lt;i&gt;b&lt;/i&gt;</code>"));
}

TEST(CheckPageRender, RecordBlockShowsOnlyWhatTheChainGave) {
  const auto& S = statusText("en");
  statusView v = baseView();
  altls::checkEntry e;
  e.Name = "site.tavro";
  e.Verified = true;
  e.Digests = {"d1", "d2"};
  e.RecordLink = "https://x.example/address/0xzone#events";
  e.RecordHex = "33002C";  // not printable: no text line
  e.AddrHex = "3330302C312E322E332E34";
  // The address has both hex and text and so gets its explanation, while the record has hex only
  // and must show neither a text line nor an explanation.
  e.AddrText = "300,1.2.3.4";
  v.Entries = {e};
  std::string page = render(v);
  EXPECT_THAT(page, HasSubstr(html(S.OK)));
  EXPECT_THAT(page, HasSubstr("<code>d1</code>"));
  EXPECT_THAT(page, HasSubstr("<code>d2</code>"));
  EXPECT_THAT(page, HasSubstr("href=\"https://x.example/address/0xzone#events\""));
  EXPECT_THAT(page, HasSubstr("33002C"));
  EXPECT_THAT(page, Not(HasSubstr(html(S.RecordAsText))));
  EXPECT_THAT(page, Not(HasSubstr(html(S.RecordExplain))));
  EXPECT_THAT(page, HasSubstr(html(S.AddrExplain)));
  EXPECT_THAT(page, Not(HasSubstr("class=\"owner\"")));

  // Changed through v.Entries because the vector holds its own copy of e; setting e here would not
  // reach the page.
  v.Entries[0].AddrOwner = "target.tavro";
  EXPECT_THAT(render(v), HasSubstr("(<code class=\"owner\">target.tavro</code>)"));

  // Without explorer data there is no link and no record block.
  v.Entries[0] = altls::checkEntry{.Name = "site.tavro", .Verified = true, .Digests = {"d1"}};
  // The entry was replaced as a whole, so the hex values, link and owner set earlier are gone too.
  page = render(v);
  EXPECT_THAT(page, Not(HasSubstr(html(S.RecordLink))));
  EXPECT_THAT(page, Not(HasSubstr(html(S.RecordH))));
}

TEST(SettingsPageRender, FormsCarryTheTokenAndTheCurrentChoices) {
  settingsView v;
  // Assigning through the base reference fills the shared frame fields and leaves the settings
  // fields alone. It has to come before PageTitle is set, because baseView brings the check page's
  // title with it.
  static_cast<statusView&>(v) = baseView();
  v.T = settingsText("en");
  v.PageTitle = v.T.Title;
  v.Token = "feedfacefeedfacefeedface";
  v.Mode = "on";
  v.Size = 1024;
  v.Parallel = 16;
  v.DelayMS = 5000;
  v.ChainOn = true;
  v.Providers = "https://a.example, https://b.example";
  // Appears as the placeholder of the provider field, apart from the list in Providers.
  v.DefaultList = "https://d.example";
  v.Agree = 2;
  v.ChainError = "Not a provider address: \"><script>x</script>";
  auto page = renderSettings(v);
  // Must be fatal: the checks below dereference the result.
  ASSERT_TRUE(page.has_value());
  EXPECT_THAT(*page, HasSubstr("<option value=\"on\" selected>Always</option>"));
  EXPECT_THAT(*page, HasSubstr("value=\"feedfacefeedfacefeedface\""));
  EXPECT_THAT(*page, HasSubstr("name=\"size\" min=\"1024\" max=\"65536\" value=\"1024\""));
  EXPECT_THAT(*page, HasSubstr(">Exactly this many at once</label>"));
  EXPECT_THAT(*page, HasSubstr("action=\"/?section=chain\""));
  EXPECT_THAT(*page, HasSubstr("placeholder=\"https://d.example\""));
  EXPECT_THAT(*page, Not(HasSubstr("<script>x")));
  EXPECT_THAT(*page, HasSubstr("href=\"https://check.tavro.ulvo/\""));

  // The other chain fields keep their values, so the form disappears because of this switch alone.
  v.ChainOn = false;
  page = renderSettings(v);
  ASSERT_TRUE(page.has_value());
  EXPECT_THAT(*page, Not(HasSubstr("section=chain")));
}

// A sites page with one site of each kind: a padlock that links to the
// explorer, a www twin folded in, a plain site.
statusView sitesView(std::string_view lang) {
  statusView v = baseView(lang);
  v.PageTitle = v.S.SitesTitle;
  // Three names but two sites: the www name sits in Also of news.ulvo and is not counted, which
  // gives "2 sites" below.
  v.Sites = {
      {.Name = "site.tavro", .HasKey = true, .Zone = "0x00000000000000000000000000000000000000aa", .Also = {}},
      {.Name = "news.ulvo",
       .HasKey = false,
       .Zone = "0x00000000000000000000000000000000000000bb",
       .Also = {{.Name = "www.news.ulvo", .Label = "www"}}},
  };
  v.CatalogAt = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01 00:00:00 UTC
  // The same name is a format in v.S and the finished text in v. Sites must be filled first, since
  // its size is the number put in.
  v.SitesCount = base::Sprintf(v.S.SitesCount, v.Sites.size());
  // The padlock link is this base, then the site's Zone, then "#events".
  v.ExplorerBase = "https://explorer.example/address/";
  v.Previews = true;
  return v;
}

std::string renderSitesPage(const statusView& v) {
  auto page = renderSites(v);
  EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().text());
  return page ? *page : "";
}

// The stored render of the sites page; TAVRO_UPDATE_GOLDEN=1 writes it anew.
TEST(SitesPageRender, MatchesTheStoredRenders) {
  // The catalogue time is exactly midnight UTC on New Year, so a zone west of UTC would show the
  // last day of 2025 and the stored renders would differ by machine. tzset makes the new TZ take
  // effect.
  setenv("TZ", "UTC", 1);
  tzset();
  for (std::string_view lang : {"en", "ru"}) {
    const std::string file = std::string(TAVRO_TEST_DATA) + "/sites_" + std::string(lang) + ".html";
    const std::string page = renderSitesPage(sitesView(lang));
    // Writing comes before reading, and the temporary stream is closed at the end of this
    // statement, so an updating run compares the page with what it has just stored. Without the
    // variable, a missing file reads as empty and the comparison fails.
    if (getenv("TAVRO_UPDATE_GOLDEN")) std::ofstream(file, std::ios::binary) << page;
    std::ifstream in(file, std::ios::binary);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(page, want.str()) << file << " differs (TAVRO_UPDATE_GOLDEN=1 rewrites it)";
  }
}

TEST(SitesPageRender, PadlocksAliasesAndThePreviewSwitch) {
  const auto& S = statusText("en");
  statusView v = sitesView("en");
  std::string page = renderSitesPage(v);
  EXPECT_THAT(page, HasSubstr("<title>Tavro Internet sites</title>"));
  // Stops after "20" so that it holds in every time zone: the local year is 2025 or 2026.
  EXPECT_THAT(page, HasSubstr("2 sites · read from the blockchain at 20"));
  EXPECT_THAT(page, HasSubstr("<li data-name=\"site.tavro\"><a href=\"https://site.tavro/\">site.tavro</a> "
                              "<a class=\"lock\" href=\"https://explorer.example/address/"
                              "0x00000000000000000000000000000000000000aa#events\""));
  // The alias's Name goes into the address and title, its Label into the visible text.
  EXPECT_THAT(page, HasSubstr("href=\"https://www.news.ulvo/\" title=\"www.news.ulvo\">also www</a>"));
  EXPECT_THAT(page, HasSubstr("id=\"pv\""));
  EXPECT_THAT(page, HasSubstr(html(S.PreviewNote)));
  EXPECT_THAT(page, HasSubstr("fetch(\"/preview/\""));

  // Without an explorer the padlock is a plain mark; without previews there
  // is no switch and no script beyond the frame's two.
  v.ExplorerBase.clear();
  v.Previews = false;
  page = renderSitesPage(v);
  EXPECT_THAT(page, HasSubstr("<span class=\"lock\" title=\"" + html(S.SitesKey) + "\">"));
  EXPECT_THAT(page, Not(HasSubstr("id=\"pv\"")));
  EXPECT_THAT(page, Not(HasSubstr("/preview/")));
  EXPECT_THAT(page, Not(HasSubstr(html(S.PreviewNote))));
}

TEST(SitesPageRender, MarksWhatTheJournalKnows) {
  const auto& S = statusText("de");
  statusView v = sitesView("de");
  v.Sites.push_back({.Name = "impostor.rt", .HasKey = true, .Zone = "0x00000000000000000000000000000000000000cc"});
  v.Outcomes["site.tavro"] = {.Name = "site.tavro", .Verified = true, .Digests = {std::string(64, 'a')}};
  v.Outcomes["impostor.rt"] = {.Name = "impostor.rt", .Problem = "key <mismatch>"};
  const std::string page = renderSitesPage(v);
  auto item = [&](const std::string& name) {
    size_t at = page.find("<li data-name=\"" + name + "\">");
    return at == std::string::npos ? std::string() : page.substr(at, page.find("</li>", at) - at);
  };
  EXPECT_THAT(item("site.tavro"), HasSubstr("🔒"));
  EXPECT_THAT(item("site.tavro"), HasSubstr(html(S.SitesVerified)));
  // Refused: no padlock, though the chain publishes a key; the problem,
  // escaped, on the mark.
  EXPECT_THAT(item("impostor.rt"), Not(HasSubstr("🔒")));
  EXPECT_THAT(item("impostor.rt"), HasSubstr(html(S.SitesRefused)));
  EXPECT_THAT(item("impostor.rt"), HasSubstr("title=\"key &lt;mismatch&gt;\""));
  EXPECT_THAT(item("news.ulvo"), Not(HasSubstr("class=\"ok mark\"")));
  EXPECT_THAT(page, HasSubstr(html(S.SitesMarks)));
  // Nothing known, nothing marked and no legend for marks.
  EXPECT_THAT(renderSitesPage(sitesView("de")), Not(HasSubstr(html(S.SitesMarks))));
}

TEST(SitesPageRender, ErrorEmptyAndIncompleteCatalogues) {
  const auto& S = statusText("en");
  statusView v = sitesView("en");
  // SitesCount is finished text that does not follow Sites, so both are cleared.
  v.Sites.clear();
  v.SitesCount.clear();
  std::string page = renderSitesPage(v);
  EXPECT_THAT(page, HasSubstr(html(S.SitesEmpty)));
  EXPECT_THAT(page, Not(HasSubstr(html(S.SitesFailed))));
  EXPECT_THAT(page, Not(HasSubstr("id=\"sites\"")));

  // The list is still empty, so this also shows that an error takes the place of the "empty" text
  // and is not added to it.
  v.CatalogErr = "no chain reader is configured";
  page = renderSitesPage(v);
  EXPECT_THAT(page, HasSubstr(html(S.SitesFailed) +
                              "</span> <code class=\"problem\">no chain reader is configured</code>"));
  EXPECT_THAT(page, Not(HasSubstr(html(S.SitesEmpty))));

  // Starts afresh to get rid of the error and bring the sites back: unread names are a note, not a
  // failed catalogue.
  v = sitesView("en");
  v.SitesUnreadNote = base::Sprintf(S.SitesUnread, 3);
  EXPECT_THAT(renderSitesPage(v), HasSubstr("<p class=\"bad\">3 names could not be read just now"));
}

TEST(SitesPageRender, SiteNamesAreEscapedEverywhere) {
  statusView v = sitesView("en");
  v.Sites = {{.Name = "x\"><script>alert(1)</script>.tavro",
              .HasKey = true,
              .Zone = "0xzone\"onmouseover=alert(2)",
              .Also = {{.Name = "javascript:alert(3)", .Label = "<b>www</b>"}}}};
  const std::string page = renderSitesPage(v);
  EXPECT_THAT(page, Not(HasSubstr("<script>alert")));
  // A raw quote from Zone would end the padlock's href and turn the rest into an event handler.
  EXPECT_THAT(page, Not(HasSubstr("\"onmouseover")));
  EXPECT_THAT(page, Not(HasSubstr("<b>www")));
  // The name is used both inside an attribute and as link text, so each place is checked.
  EXPECT_THAT(page, HasSubstr("data-name=\"x&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;.tavro\""));
  EXPECT_THAT(page, HasSubstr(">x&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;.tavro</a>"));
}

TEST(PageWrite, AFailedRenderIsA500NotAHalfPage) {
  namespace http = base::http;
  auto handler = http::HandlerFunc([](const base::Context&, http::ResponseWriter& w, http::Request&)
                                       -> boost::asio::awaitable<void> {
    // Set before the outcome is known, as for a page that succeeds; writePage then receives an
    // error where the page would be.
    w.Header().set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
    co_await writePage(w, base::Fail(base::Error::New("boom")), "test");
  });
  tavro::testing::TestServer server(handler);
  tavro::testing::RawClient c(server.address());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 500u);
  // The visitor gets a fixed sentence; the error's own text, "boom", is not in the body.
  EXPECT_EQ(res.body(), "the page could not be rendered\n");
}

}  // namespace
}  // namespace tavro::pages
