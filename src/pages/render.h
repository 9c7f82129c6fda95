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

// "data:image/png;base64," + the icon; computed once.
const std::string& checkIconURL();

// The whole page in memory; an error when the template set is damaged or
// the expansion fails.
base::Result<std::string> renderStatus(const statusView& v);
base::Result<std::string> renderSettings(const settingsView& v);

// Sends a rendered page with status 200, or logs the failure and answers 500
// with a short plain text: a page is never sent half-made.
boost::asio::awaitable<void> writePage(base::http::ResponseWriter& w, const base::Result<std::string>& page,
                                       std::string_view what);

}  // namespace tavro::pages
