// The language of a page the bridge serves to the browser: the local pages and
// the error page choose it alike, from the query, the language cookie and the
// browser's Accept-Language.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/http/handler.h"

namespace tavro::altls {

// The page languages in picker order; "en" is the fallback.
inline constexpr std::array<std::string_view, 6> pageLangs{"en", "ru", "de", "es", "pl", "cs"};

// The cookie that keeps a chosen language.
inline constexpr std::string_view langCookie = "tavro-lang";

// Whether `code` is one of pageLangs.
bool pageLangKnown(std::string_view code);

// The first value of the query parameter `name` in the request target;
// empty when absent.
std::string queryValue(const base::http::Request& req, std::string_view name);

// The first "tavro-lang" value among the request's cookies; empty when none.
std::string cookieLang(const base::http::Request& req);

// A known "lang" query value, else a known "tavro-lang" cookie, else the first
// known language of "Accept-Language" (quality values ignored), else "en".
std::string requestLang(const base::http::Request& req);

}  // namespace tavro::altls
