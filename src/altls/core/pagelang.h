// The language of a page the bridge serves to the browser: the local pages and
// the error page choose it alike, from the query, the language cookie and the
// browser's Accept-Language.
#pragma once

#include <array>
#include <mutex>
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

// The language the user chose on one of the local pages, shared by the pages
// and the bridge's error page of one service run. Safe for concurrent use.
class langChoice {
 public:
  // The chosen code; empty while nothing was chosen.
  std::string get() const;
  void set(std::string_view code);
  // Sets `code` unless a choice was made already.
  void seed(std::string_view code);

 private:
  mutable std::mutex mu_;
  std::string code_;
};

// A known "lang" query value, else the shared choice (when given and set),
// else a known "tavro-lang" cookie, else the first known language of
// "Accept-Language" (quality values ignored), else "en". Changes nothing.
std::string requestLang(const base::http::Request& req, const langChoice* shared = nullptr);

}  // namespace tavro::altls
