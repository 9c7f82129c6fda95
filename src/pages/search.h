// The address bar's search endpoint on the check page's host:
// GET /tavro/search?q=<what was typed>&engine=<the user's engine>. The
// launcher makes it the browser's default search provider, so that a name of
// the zones typed without https:// opens as the site and never reaches a
// search engine; everything else goes on to the user's own engine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/http/handler.h"

namespace tavro::pages {

inline constexpr std::string_view searchPath = "/tavro/search";

struct searchAnswer {
  enum class Kind {
    Site,     // a name of the zones, perhaps with a port and a path: open it (url)
    Private,  // text that names sites of the zones (names): kept here
    Engine,   // anything else: the user's engine (url)
    NoEngine, // anything else, but `engine` is not a usable search URL
  };
  Kind kind = Kind::NoEngine;
  std::string url;
  std::vector<std::string> names;
};

// What to do with `typed`. A name counts when it lies below one of `zones`
// (a zone's own name alone is an ordinary word). `engine` is a search URL
// template with "{searchTerms}" (http or https); its other placeholders in
// braces are dropped, except {google:baseURL}.
searchAnswer answerSearch(std::string_view typed, std::string_view engine, const std::vector<std::string>& zones);

// Serves the endpoint: a redirect to the site or to the engine, or a short
// page in the request's language that lists the names kept here. The hand-off
// to an engine named in the query follows only the address bar (a request
// without a site of its own), so no web page can use it to redirect.
boost::asio::awaitable<void> serveSearch(const base::Context& ctx, base::http::ResponseWriter& w,
                                         base::http::Request& req, const std::vector<std::string>& zones);

}  // namespace tavro::pages
