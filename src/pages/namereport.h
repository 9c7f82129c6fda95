// The name report's JSON endpoint on the check page's host, for the toolbar
// extension: GET /tavro/name?name=<name or URL>. It answers the page itself
// and extensions, never another web page: no CORS grant, and a request that
// a web page of another origin sent is refused.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "altls/localpages.h"
#include "base/http/handler.h"

namespace tavro::pages {

// Whether a request may read the report: no "Origin", or the check page's own
// origin, or an extension's; and no "Sec-Fetch-Site" that says another site
// sent it (unless an extension did).
bool nameReportAllowed(const base::http::Request& req);

boost::asio::awaitable<void> serveNameReport(const base::Context& ctx, base::http::ResponseWriter& w,
                                             base::http::Request& req, const altls::Service& svc);

}  // namespace tavro::pages
