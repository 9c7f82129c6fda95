#include "pages/pages.h"

#include "pages/preview.h"
#include "pages/render.h"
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
  // The templates are parsed as the bridge is set up, not at a first request.
  (void)ParseTemplates();
  // One language for the three pages of a service: the run's, which its
  // error page follows too, or one of their own.
  auto own = std::make_shared<langChoice>();
  auto langOf = [own](const altls::PageContext& pc) { return pc.lang ? pc.lang : own; };
  return altls::LocalPages{
      .Check = [langOf](const altls::PageContext& pc) -> base::http::HandlerPtr {
        return std::make_shared<statusPage>(pc, sitesServed, langOf(pc));
      },
      .Sites = [langOf](const altls::PageContext& pc) -> base::http::HandlerPtr {
        return std::make_shared<sitesPage>(pc.chain, pc.zones, previewFor(pc), langOf(pc), pc.journal);
      },
      .Settings = [langOf](const altls::PageContext& pc) -> base::http::HandlerPtr {
        return std::make_shared<settingsPage>(pc, langOf(pc));
      },
  };
}

}  // namespace tavro::pages
