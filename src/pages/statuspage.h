// The check page: the journal of verified and refused names with the on-chain
// records behind them, where the keys come from and how to check a record by
// hand, and the local authority's zones and fingerprint. Served at
// check.tavro.ulvo and at the proxy's secret status path; on check.tavro.ulvo
// it also answers the name report (namereport.h) and the address bar's
// searches (search.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "altls/localpages.h"
#include "base/http/handler.h"
#include "pages/texts.h"
#include "pages/views.h"

namespace tavro::pages {

// Where the name report is read on the check page's host.
inline constexpr std::string_view nameReportPath = "/tavro/name";

class statusPage final : public base::http::Handler {
 public:
  // `sitesServed`: this program serves the sites page, so the page links to
  // it (unless the service runs without a catalogue).
  // `lang`: the language choice shared with the other local pages.
  statusPage(const altls::PageContext& pc, bool sitesServed, std::shared_ptr<langChoice> lang = nullptr);

  // Renders the page whatever the method and the path, except the name
  // report's and the search endpoint's paths.
  boost::asio::awaitable<void> ServeHTTP(const base::Context& ctx, base::http::ResponseWriter& w,
                                         base::http::Request& req) const override;

  // The filled view for a request in `lang` with the script nonce `nonce`.
  statusView view(std::string_view lang, std::string_view nonce) const;

 private:
  altls::Service* svc_;
  std::shared_ptr<altls::checkJournal> journal_;
  std::shared_ptr<altls::ChainPins> chain_;
  std::shared_ptr<const altls::LocalCA> authority_;
  std::vector<std::string> zones_;
  bool noCatalog_;
  bool sitesServed_;
  bool phone_;
  std::shared_ptr<langChoice> lang_;
};

// The request's path, from an origin-form or an absolute-form target.
std::string requestPath(const base::http::Request& req);

}  // namespace tavro::pages
