// The check page in the real Chromium, reached through the PAC file and the
// proxy like any site of the network: it renders, its scripts run under the
// page's CSP (the theme button appears), and a screenshot is kept for a look.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "altls/authority/truststore.h"
#include "e2e/browser.h"
#include "e2e/tunnel.h"
#include "e2e/ulvonet.h"
#include "pages/pages.h"

namespace tavro::pages {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(PagesBrowser, TheCheckPageRendersThroughTheProxy) {
  ASSERT_TRUE(e2e::Chromium::Available()) << "Debian chromium is needed (scripts/setup)";
  tavro::testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  auto net = e2e::UlvoNet::Start();
  ASSERT_TRUE(net.has_value()) << net.error().text();

  tavro::testing::TempDir state;
  auto ca = altls::OpenLocalCA(state.path(), e2e::kZones);
  ASSERT_TRUE(ca.has_value());
  altls::Service s;
  s.Direct = true;
  s.Zones = e2e::kZones;
  s.Chain = (*net)->Chain();
  s.ProxyCA = *ca;
  s.CheckPage = true;
  s.UpgradeHTTP = true;
  s.Threads = 2;
  s.Pages = LocalPages();
  auto settings = std::make_shared<altls::BridgeSettings>();
  settings->Load = [] { return std::pair{std::string("auto"), altls::Pieces{}}; };
  settings->Save = [](const std::string&, const altls::Pieces&) { return base::Error{}; };
  settings->DefaultRPCs = (*net)->RPCs();
  settings->LoadChain = [&net] { return std::tuple{(*net)->RPCs(), 0, false}; };
  settings->SaveChain = [](const std::vector<std::string>&, int) { return base::Error{}; };
  s.Settings = settings;
  ASSERT_FALSE(s.Start());

  const std::string pac = "http://127.0.0.1:" + std::to_string(s.ProxyPort()) + "/proxy.pac";
  std::string spki;
  for (const auto& h : (*ca)->SPKIHashes()) spki += (spki.empty() ? "" : ",") + h;

  tavro::testing::TempDir profile;
  e2e::Chromium browser(profile.path() + "/chromium");
  EXPECT_THAT(browser.DumpDOM(pac, spki, "https://site.tavro/"), HasSubstr(e2e::kGenuineMarker));
  EXPECT_THAT(browser.DumpDOM(pac, spki, "https://nopin.tavro/"), Not(HasSubstr(e2e::kGenuineMarker)));

  std::string dom = browser.DumpDOM(pac, spki, "https://check.tavro.ulvo/?lang=en");
  EXPECT_THAT(dom, HasSubstr("<title>What Tavro checked</title>"));
  EXPECT_THAT(dom, HasSubstr("data-name=\"site.tavro\""));
  EXPECT_THAT(dom, HasSubstr("data-name=\"nopin.tavro\""));
  EXPECT_THAT(dom, HasSubstr((*net)->Genuine().cert().pin));
  // The footer script ran: the theme button is shown and labelled.
  EXPECT_THAT(dom, HasSubstr("title=\"Theme: System\""));
  EXPECT_THAT(dom, Not(HasSubstr("id=\"theme\" class=\"round\" hidden")));

  std::string form = browser.DumpDOM(pac, spki, "https://settings.tavro.ulvo/?lang=ru");
  EXPECT_THAT(form, HasSubstr("<title>Настройки моста</title>"));
  EXPECT_THAT(form, HasSubstr("action=\"/?section=chain\""));

  // Screenshots for a human look (kept under the build tree).
  auto screenshot = [&](const std::string& file, const std::string& url) {
    const std::string shot = std::filesystem::current_path().string() + "/" + file;
    std::filesystem::remove(shot);
    altls::ExecRunnerWithDeadline(std::chrono::seconds(90))(
        {}, "chromium",
        {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--user-data-dir=" + profile.path() + "/chromium", "--proxy-pac-url=" + pac,
         "--ignore-certificate-errors-spki-list=" + spki, "--test-type", "--window-size=900,1500",
         "--hide-scrollbars", "--virtual-time-budget=5000", "--screenshot=" + shot, url});
    EXPECT_TRUE(std::filesystem::exists(shot)) << file;
  };
  screenshot("pages_check.png", "https://check.tavro.ulvo/?lang=en");
  screenshot("pages_settings.png", "https://settings.tavro.ulvo/?lang=en");
  s.Stop();
}

}  // namespace
}  // namespace tavro::pages
