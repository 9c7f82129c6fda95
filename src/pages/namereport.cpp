/*
 * Answers GET and HEAD with a JSON report on one name, refusing other methods with 405 and
 * requests from foreign pages with 403. The protective headers are set before both checks, so
 * refusals carry them too. The origin check reads request headers alone, and the service is
 * consulted only after it passes.
 */
#include "pages/namereport.h"

#include "altls/core/diagnosis.h"
#include "altls/nameinfo.h"
#include "altls/service.h"
#include "pages/texts.h"

namespace tavro::pages {

namespace bhttp = boost::beast::http;

bool nameReportAllowed(const base::http::Request& req) {
  std::string_view origin = req.header[bhttp::field::origin];
  const bool extension = origin.starts_with("chrome-extension://") || origin.starts_with("moz-extension://");
  // A request without Origin reads as empty and goes on to the next check, while the "null" of an
  // opaque origin matches nothing and is refused.
  if (!origin.empty() && !extension && origin != "https://" + std::string(altls::kCheckPageName)) return false;
  std::string_view site = req.header["Sec-Fetch-Site"];
  // Values such as "same-origin" and "none" pass, as does a missing header; "same-site" fails
  // because a sibling host is still another origin.
  if (!extension && (site == "cross-site" || site == "same-site")) return false;
  return true;
}

boost::asio::awaitable<void> serveNameReport(const base::Context&, base::http::ResponseWriter& w,
                                             base::http::Request& req, const altls::Service& svc) {
  auto& h = w.Header();
  h.set(bhttp::field::cache_control, "no-store");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Cross-Origin-Resource-Policy", "same-origin");
  if (req.header.method() != bhttp::verb::get && req.header.method() != bhttp::verb::head) {
    h.set(bhttp::field::allow, "GET, HEAD");
    co_await base::http::WriteText(w, 405, "only GET reads the name report");
    co_return;
  }
  if (!nameReportAllowed(req)) {
    co_await base::http::WriteText(w, 403, "the name report is for this computer's own pages");
    co_return;
  }
  altls::NameReport report = altls::NameInfo(svc, queryValue(req, "name"));
  // The explanation's headline in the asker's language (the toolbar button
  // passes the browser's).
  if (!report.ProblemKind.empty()) {
    report.ProblemTitle = altls::explanationOf(report.ProblemKind, statusLang(req)).Headline;
  }
  std::string body = altls::ToJSONText(report);
  co_await base::http::WriteResponse(w, 200, "application/json", body);
}

}  // namespace tavro::pages
