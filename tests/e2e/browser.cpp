/*
 * Runs the installed Chromium once per call, headless and through a PAC file, and hands back what
 * it printed for the page.
 */
#include "e2e/browser.h"

#include <chrono>

#include "altls/authority/truststore.h"

namespace tavro::e2e {

bool Chromium::Available() { return altls::lookPath("chromium").has_value(); }

std::string Chromium::DumpDOM(const std::string& pacURL, const std::string& spki, const std::string& url,
                              const std::vector<std::string>& extra) const {
  std::vector<std::string> args{
      "--headless=new",
      "--no-sandbox",  // the tests run as root
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--user-data-dir=" + profile_,
      "--proxy-pac-url=" + pacURL,
  };
  // An empty list adds neither flag, so certificate checks stay as Chromium has them by default.
  if (!spki.empty()) {
    args.push_back("--ignore-certificate-errors-spki-list=" + spki);
    args.push_back("--test-type");
  }
  args.insert(args.end(), extra.begin(), extra.end());
  // Up to ten seconds of virtual time, in which page timers are fast-forwarded, pass before the
  // DOM is dumped.
  args.push_back("--virtual-time-budget=10000");
  args.push_back("--dump-dom");
  args.push_back(url);
  auto run = altls::ExecRunnerWithDeadline(std::chrono::seconds(90));
  return run({}, "chromium", args).Output;
}

}  // namespace tavro::e2e
