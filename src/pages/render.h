// Rendering the pages: the template set (a shared head, header bar and footer
// inlined into each page template), parsed once under HTML auto-escaping, and
// the page icon.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/http/handler.h"
#include "pages/views.h"

namespace tavro::pages {

// Parses the template set, once per process: the page factories call it, so
// a bridge with pages has them parsed when it starts rather than at the first
// request. False when a template does not parse (logged; its pages answer
// 500).
bool ParseTemplates();
// Whether the template set has been parsed.
bool TemplatesParsed();

// "data:image/png;base64," + the icon; computed once.
const std::string& checkIconURL();

// The whole page in memory; an error when the template set is damaged or
// the expansion fails.
base::Result<std::string> renderStatus(const statusView& v);
base::Result<std::string> renderSettings(const settingsView& v);
base::Result<std::string> renderSites(const statusView& v);

// The security headers every page carries, replacing earlier values: HTML,
// no caching, no framing, the referrer policy, and a policy that runs only
// scripts with this response's nonce and loads nothing else except what
// `extraCSP` ("img-src data:", ...) allows.
void pageHeaders(base::http::ResponseWriter& w, std::string_view nonce, std::string_view extraCSP,
                 std::string_view referrer = "no-referrer");

// Sends a rendered page with status 200, or logs the failure and answers 500
// with a short plain text: a page is never sent half-made.
boost::asio::awaitable<void> writePage(base::http::ResponseWriter& w, const base::Result<std::string>& page,
                                       std::string_view what);

}  // namespace tavro::pages
