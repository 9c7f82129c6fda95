// The check page in the real Chromium, reached through the PAC file and the
// proxy like any site of the network: it renders, its scripts run under the
// page's CSP (the theme button appears), and a screenshot is kept for a look.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "altls/truststore.h"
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

  // A screenshot for a human look (kept under the build tree).
  const std::string shot = std::filesystem::current_path().string() + "/pages_check.png";
  std::filesystem::remove(shot);
  auto run = altls::ExecRunnerWithDeadline(std::chrono::seconds(90));
  run({}, "chromium",
      {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
       "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
       "--disable-sync", "--user-data-dir=" + profile.path() + "/chromium", "--proxy-pac-url=" + pac,
       "--ignore-certificate-errors-spki-list=" + spki, "--test-type", "--window-size=900,1500",
       "--hide-scrollbars", "--virtual-time-budget=5000", "--screenshot=" + shot, "https://check.tavro.ulvo/"});
  EXPECT_TRUE(std::filesystem::exists(shot));
  s.Stop();
}

}  // namespace
}  // namespace tavro::pages
