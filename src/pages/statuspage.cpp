#include "pages/statuspage.h"

#include <boost/url/parse.hpp>

#include "altls/report/checkrecords.h"
#include "altls/report/journal.h"
#include "altls/authority/localca.h"
#include "base/gofmt.h"
#include "pages/namereport.h"
#include "pages/render.h"
#include "pages/search.h"

namespace tavro::pages {

std::string requestPath(const base::http::Request& req) {
  std::string_view target = req.header.target();
  if (auto u = boost::urls::parse_origin_form(target)) return std::string(u->encoded_path());
  if (auto u = boost::urls::parse_absolute_uri(target)) {
    std::string path(u->encoded_path());
    return path.empty() ? "/" : path;
  }
  // Targets that neither parser accepts are cut at the first question mark, or kept whole without
  // one.
  return std::string(target.substr(0, target.find('?')));
}

statusPage::statusPage(const altls::PageContext& pc, bool sitesServed, std::shared_ptr<langChoice> lang)
    : svc_(pc.service),
      journal_(pc.journal),
      chain_(pc.chain),
      authority_(pc.authority),
      zones_(pc.zones),
      noCatalog_(pc.noCatalog),
      sitesServed_(sitesServed),
      phone_(pc.phone),
      lang_(std::move(lang)) {}

statusView statusPage::view(std::string_view lang, std::string_view nonce) const {
  statusView v;
  v.S = statusTextFor(lang, phone_);
  v.PageTitle = v.S.Title;
  v.SettingsLink = settingsText(lang).Link;
  v.Icon = checkIconURL();
  v.Lang = std::string(lang);
  v.Nonce = std::string(nonce);
  v.Langs = langLinks(lang);
  if (journal_) v.Entries = altls::withRecordLinks(chain_.get(), journal_->snapshot());
  for (const auto& z : zones_) v.Zones += (v.Zones.empty() ? "" : ", ") + z;
  v.RecordType = base::Sprintf(v.S.YourselfC, "TLSA");
  // An empty host makes renderStatus hide the IfSitesHost section.
  if (noCatalog_ || !sitesServed_) v.SitesHost.clear();
  if (chain_) {
    auto [urls, agree] = chain_->Providers();
    v.Rule = base::Sprintf(v.S.Rule, agree, urls.size());
    v.Registry = chain_->Registry;
    v.Providers = altls::hostsOfURLs(urls);
    v.Explorer = altls::explorerFor(chain_.get());
  }
  if (authority_) v.Authority = authority_->RootFingerprint();
  return v;
}

boost::asio::awaitable<void> statusPage::ServeHTTP(const base::Context& ctx, base::http::ResponseWriter& w,
                                                   base::http::Request& req) const {
  if (requestPath(req) == nameReportPath && svc_) {
    co_await serveNameReport(ctx, w, req, *svc_);
    co_return;
  }
  if (requestPath(req) == searchPath) {
    co_await serveSearch(ctx, w, req, zones_);
    co_return;
  }
  const std::string lang = statusLang(req, lang_.get());
  setLangCookie(w, req, lang_.get());
  const std::string nonce = altls::newNonce();
  pageHeaders(w, nonce, "img-src data:");
  co_await writePage(w, renderStatus(view(lang, nonce)), "check");
}

}  // namespace tavro::pages
