#include "pages/pages.h"

#include "pages/preview.h"
#include "pages/settingspage.h"
#include "pages/sitespage.h"
#include "pages/statuspage.h"

namespace tavro::pages {

namespace {

// This program serves the sites page, so the check page links to it.
constexpr bool sitesServed = true;

// Pictures need a browser to run and the in-app authority it can trust.
PreviewFunc previewFor(const altls::PageContext& pc) {
  if (pc.previewBrowser.empty() || pc.spki.empty()) return {};
  auto p = std::make_shared<Previewer>();
  p->Browser = pc.previewBrowser;
  p->Proxy = pc.proxyAddr;
  p->SPKI = pc.spki;
  return [p](const base::Context& ctx, const std::string& name) { return p->Shot(ctx, name); };
}

}  // namespace

altls::LocalPages LocalPages() {
  return altls::LocalPages{
      .Check = [](const altls::PageContext& pc) -> base::http::HandlerPtr {
        return std::make_shared<statusPage>(pc, sitesServed);
      },
      .Sites = [](const altls::PageContext& pc) -> base::http::HandlerPtr {
        return std::make_shared<sitesPage>(pc.chain, previewFor(pc));
      },
      .Settings = [](const altls::PageContext& pc) -> base::http::HandlerPtr {
        return std::make_shared<settingsPage>(pc);
      },
  };
}

}  // namespace tavro::pages
