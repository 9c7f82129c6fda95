#include "pages/sitespage.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include "altls/report/checkrecords.h"
#include "altls/core/diagnosis.h"
#include "altls/core/hostonly.h"
#include "altls/report/journal.h"
#include "base/gofmt.h"
#include "pages/render.h"
#include "pages/statuspage.h"

namespace tavro::pages {

namespace bhttp = boost::beast::http;
using base::http::WriteText;

namespace {

// Used by both paths: as the page's catalogue error and as the answer to a picture request.
constexpr std::string_view kNoChain = "no chain reader is configured";

// A percent-encoded path segment decoded; the text as it is when malformed.
std::string decoded(std::string_view s) {
  // The check has to come before decode, which needs valid escapes: "a%20b" becomes "a b", while
  // "100%" is returned unchanged.
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return std::string(s);
  return std::string(pct->decode());
}

}  // namespace

boost::asio::awaitable<void> sitesPage::ServeHTTP(const base::Context& ctx, base::http::ResponseWriter& w,
                                                  base::http::Request& req) const {
  const std::string path = requestPath(req);
  if (path.starts_with(previewPrefix)) {
    co_await servePreview(ctx, w, req);
    co_return;
  }
  co_await render(ctx, w, req);
}

boost::asio::awaitable<void> sitesPage::render(const base::Context& ctx, base::http::ResponseWriter& w,
                                               base::http::Request& req) const {
  const std::string lang = statusLang(req, lang_.get());
  setLangCookie(w, req, lang_.get());
  const std::string nonce = altls::newNonce();
  pageHeaders(w, nonce, "img-src data: blob:; connect-src 'self'");

  statusView v;
  v.S = statusText(lang);
  v.PageTitle = v.S.SitesTitle;
  v.Icon = checkIconURL();
  v.Lang = lang;
  v.Nonce = nonce;
  v.Langs = langLinks(lang);
  v.Previews = static_cast<bool>(preview);
  if (journal) {
    for (auto& e : journal->snapshot()) v.Outcomes.emplace(e.Name, std::move(e));
  }
  if (chain) {
    auto [reading, release] = base::WithTimeout(ctx, catalogDeadline);
    auto sites = co_await catalog->Read(reading);
    if (!sites) {
      v.CatalogErr = sites.error().text();
    } else {
      v.Sites = sites->Sites;
      v.CatalogAt = sites->At;
      if (!v.Sites.empty()) v.SitesCount = base::Sprintf(v.S.SitesCount, v.Sites.size());
      if (sites->Unread > 0) v.SitesUnreadNote = base::Sprintf(v.S.SitesUnread, sites->Unread);
    }
    v.ExplorerBase = altls::explorerBase(chain.get());
  } else {
    v.CatalogErr = std::string(kNoChain);
  }
  co_await writePage(w, renderSites(v), "sites");
}

boost::asio::awaitable<void> sitesPage::servePreview(const base::Context& ctx, base::http::ResponseWriter& w,
                                                     base::http::Request& req) const {
  w.Header().set(bhttp::field::cache_control, "no-store");
  // Each picture starts a browser that visits the site from this computer, so
  // only the sites page itself may ask for one; a browser marks every request
  // with where it comes from, and no page can forge that.
  auto site = req.header.find("Sec-Fetch-Site");
  if (site == req.header.end() || site->value() != "same-origin") {
    co_await WriteText(w, 403, "not from the sites page");
    co_return;
  }
  const std::string path = requestPath(req);
  const std::string name = altls::hostOnly(decoded(std::string_view(path).substr(previewPrefix.size())));
  if (!preview) {
    co_await WriteText(w, 404, altls::ErrNoPreview.text());
    co_return;
  }
  if (!chain) {
    co_await WriteText(w, 404, kNoChain);
    co_return;
  }
  auto sites = co_await catalog->Read(ctx);
  if (!sites || !sites->Has(name)) {
    co_await WriteText(w, 404, "not in the catalogue");
    co_return;
  }
  auto png = co_await preview(ctx, name);
  if (!png) {
    co_await WriteText(w, 502, png.error().text());
    co_return;
  }
  co_await base::http::WriteResponse(w, 200, "image/png", *png);
}

}  // namespace tavro::pages
