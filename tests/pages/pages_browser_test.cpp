// The local pages and the refusal pages in the real Chromium, reached through
// the PAC file and the proxy like any site of the network: they render in the
// browser's language, the pages' scripts run under their CSP (the theme button
// appears), and screenshots are kept for a look.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "altls/authority/truststore.h"
#include "altls/core/diagnosis.h"
#include "altls/service.h"
#include "e2e/browser.h"
#include "e2e/tunnel.h"
#include "e2e/ulvonet.h"
#include "pages/pages.h"
#include "pages/texts.h"

namespace tavro::pages {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One local network, one bridge and one browser profile for the suite.
class PagesBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!e2e::Chromium::Available()) return;
    home = new tavro::testing::TempDir;
    setenv("HOME", home->path().c_str(), 1);
    auto started = e2e::UlvoNet::Start();
    if (!started) {
      startError = new std::string(started.error().text());
      return;
    }
    net = started->release();
    state = new tavro::testing::TempDir;
    auto ca = altls::OpenLocalCA(state->path(), e2e::kZones);
    if (!ca) {
      startError = new std::string(ca.error().text());
      return;
    }
    altls::ServiceOptions o;
    o.Direct = true;
    o.Zones = e2e::kZones;
    o.Chain = net->Chain();
    o.ProxyCA = *ca;
    o.CheckPage = true;
    o.UpgradeHTTP = true;
    o.Threads = 2;
    o.Pages = LocalPages();
    auto settings = std::make_shared<altls::BridgeSettings>();
    settings->Load = [] { return std::pair{std::string("auto"), altls::Pieces{}}; };
    settings->Save = [](const std::string&, const altls::Pieces&) { return base::Error{}; };
    settings->DefaultRPCs = net->RPCs();
    settings->LoadChain = [] { return std::tuple{net->RPCs(), 0, false}; };
    settings->SaveChain = [](const std::vector<std::string>&, int) { return base::Error{}; };
    o.Settings = settings;
    svc = new altls::Service(std::move(o));
    if (base::Error err = svc->Start()) {
      startError = new std::string(err.text());
      return;
    }
    pac = "http://127.0.0.1:" + std::to_string(svc->ProxyPort()) + "/proxy.pac";
    for (const auto& h : (*ca)->SPKIHashes()) spki += (spki.empty() ? "" : ",") + h;
    profile = new tavro::testing::TempDir;
  }
  static void TearDownTestSuite() {
    if (svc) svc->Stop();
    delete svc;
    delete net;
    delete profile;
    delete state;
    delete home;
  }
  void SetUp() override {
    ASSERT_TRUE(e2e::Chromium::Available()) << "Debian chromium is needed (scripts/setup)";
    ASSERT_NE(svc, nullptr) << (startError ? *startError : "the bridge did not start");
  }

  static std::string dom(const std::string& url, const std::vector<std::string>& extra = {}) {
    return e2e::Chromium(profile->path() + "/chromium").DumpDOM(pac, spki, url, extra);
  }
  // A screenshot for a human look, kept under the build tree (the test's
  // working directory).
  // A screenshot for a human look, kept in the tests' output under the build
  // tree.
  static void screenshot(const std::string& file, const std::string& url, const std::vector<std::string>& extra = {}) {
    const auto dir = std::filesystem::current_path() / "screenshots";
    std::filesystem::create_directories(dir);
    const std::string shot = (dir / file).string();
    std::filesystem::remove(shot);
    std::vector<std::string> args{
        "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--user-data-dir=" + profile->path() + "/chromium", "--proxy-pac-url=" + pac,
        "--ignore-certificate-errors-spki-list=" + spki, "--test-type", "--window-size=900,1500",
        "--hide-scrollbars", "--virtual-time-budget=5000", "--screenshot=" + shot};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    altls::ExecRunnerWithDeadline(std::chrono::seconds(90))({}, "chromium", args);
    EXPECT_TRUE(std::filesystem::exists(shot)) << file;
  }

  static inline tavro::testing::TempDir* home = nullptr;
  static inline tavro::testing::TempDir* state = nullptr;
  static inline tavro::testing::TempDir* profile = nullptr;
  static inline e2e::UlvoNet* net = nullptr;
  static inline altls::Service* svc = nullptr;
  static inline std::string* startError = nullptr;
  static inline std::string pac;
  static inline std::string spki;
};

TEST_F(PagesBrowser, RefusalPagesSpeakTheBrowsersLanguage) {
  // The browser's own language reaches the bridge as Accept-Language.
  const std::vector<std::string> german{"--accept-lang=de-DE,de"};
  std::string impostor = dom("https://impostor.tavro/", german);
  EXPECT_THAT(impostor, Not(HasSubstr(e2e::kImpostorMarker)));
  EXPECT_THAT(impostor, HasSubstr("<html lang=\"de\" translate=\"no\">"));
  EXPECT_THAT(impostor, HasSubstr("<h1>" + altls::explanationOf("key_mismatch", "de").Headline + "</h1>"));

  // A name nobody registered is not blamed on an owner, in any language.
  std::string ghost = dom("https://nosuchname.tavro/", german);
  EXPECT_THAT(ghost, HasSubstr("<h1>" + altls::explanationOf("not_registered", "de").Headline + "</h1>"));
  EXPECT_THAT(ghost, HasSubstr(std::string(altls::ErrNotRegistered.text()) + ": nosuchname.tavro"));

  // The language picked on the query wins over the browser's.
  std::string russian = dom("https://nopin.tavro/?lang=ru", german);
  EXPECT_THAT(russian, HasSubstr("<html lang=\"ru\""));
  EXPECT_THAT(russian, HasSubstr("<h1>" + altls::explanationOf("no_pin", "ru").Headline + "</h1>"));

  // A language picked on the local pages wins over the browser's, on the
  // refusal pages too. (Nothing was picked before this point: this test
  // runs first.)
  EXPECT_THAT(dom("https://check.tavro.ulvo/?lang=pl", german), HasSubstr("<html lang=\"pl\""));
  std::string picked = dom("https://impostor.tavro/", german);
  EXPECT_THAT(picked, HasSubstr("<h1>" + altls::explanationOf("key_mismatch", "pl").Headline + "</h1>"));

  screenshot("pages_refusal_de.png", "https://impostor.tavro/?lang=de", german);
  screenshot("pages_refusal_ru.png", "https://impostor.tavro/?lang=ru");
  screenshot("pages_unregistered_en.png", "https://nosuchname.tavro/?lang=en");
}

TEST_F(PagesBrowser, TheCheckPageRendersThroughTheProxy) {
  EXPECT_THAT(dom("https://site.tavro/"), HasSubstr(e2e::kGenuineMarker));
  EXPECT_THAT(dom("https://nopin.tavro/"), Not(HasSubstr(e2e::kGenuineMarker)));

  std::string page = dom("https://check.tavro.ulvo/?lang=en");
  EXPECT_THAT(page, HasSubstr("<title>What Tavro checked</title>"));
  EXPECT_THAT(page, HasSubstr("data-name=\"site.tavro\""));
  EXPECT_THAT(page, HasSubstr("data-name=\"nopin.tavro\""));
  EXPECT_THAT(page, HasSubstr(net->Genuine().cert().pin));
  // The footer script ran: the theme button is shown and labelled.
  EXPECT_THAT(page, HasSubstr("title=\"Theme: System\""));
  EXPECT_THAT(page, Not(HasSubstr("id=\"theme\" class=\"round\" hidden")));

  std::string form = dom("https://settings.tavro.ulvo/?lang=ru");
  EXPECT_THAT(form, HasSubstr("<title>Настройки моста</title>"));
  EXPECT_THAT(form, HasSubstr("action=\"/?section=chain\""));

  screenshot("pages_check_en.png", "https://check.tavro.ulvo/?lang=en");
  screenshot("pages_check_ru.png", "https://check.tavro.ulvo/?lang=ru");
  screenshot("pages_settings_en.png", "https://settings.tavro.ulvo/?lang=en");
  screenshot("pages_settings_de.png", "https://settings.tavro.ulvo/?lang=de");
  screenshot("pages_sites_de.png", "https://sites.tavro.ulvo/?lang=de");
}

TEST_F(PagesBrowser, TheCatalogueShowsWhatThisSessionFound) {
  (void)dom("https://site.tavro/");
  (void)dom("https://impostor.tavro/");
  std::string page = dom("https://sites.tavro.ulvo/?lang=en");
  size_t at = page.find("<li data-name=\"impostor.tavro\">");
  ASSERT_NE(at, std::string::npos) << page;
  const std::string impostor = page.substr(at, page.find("</li>", at) - at);
  EXPECT_THAT(impostor, HasSubstr(statusText("en").SitesRefused));
  EXPECT_THAT(impostor, Not(HasSubstr("🔒")));
  screenshot("pages_sites_marks.png", "https://sites.tavro.ulvo/?lang=en");
}

}  // namespace
}  // namespace tavro::pages
