/*
 * Chooses the language of a page: the query comes first, then the shared choice, the cookie, the
 * Accept-Language header and finally English. Each candidate must be a known page language, so an
 * unknown one falls through to the next source. The shared choice is guarded by a mutex and handed
 * out as a copy.
 */
#include "altls/core/pagelang.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "base/ascii.h"

namespace tavro::altls {

bool pageLangKnown(std::string_view code) {
  return std::find(pageLangs.begin(), pageLangs.end(), code) != pageLangs.end();
}

// Empty for an unparsable target, an absent parameter and one without a value alike.
std::string queryValue(const base::http::Request& req, std::string_view name) {
  auto target = boost::urls::parse_origin_form(req.header.target());
  // An absolute-form target comes with a plain-http proxy request.
  if (!target) target = boost::urls::parse_absolute_uri(req.header.target());
  if (!target) return {};
  const auto params = target->params();
  auto it = params.find(name);
  if (it == params.end() || !(*it).has_value) return {};
  return std::string((*it).value);
}

// The first cookie with the right name decides, even if its value is no known language; pairs
// without '=' are skipped.
std::string cookieLang(const base::http::Request& req) {
  for (const auto& field : req.header) {
    if (field.name() != boost::beast::http::field::cookie) continue;
    std::string_view rest = field.value();
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = base::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (base::TrimSpace(pair.substr(0, eq)) == langCookie) return std::string(base::TrimSpace(pair.substr(eq + 1)));
    }
  }
  return {};
}

std::string langChoice::get() const {
  std::lock_guard lock(mu_);
  return code_;
}

void langChoice::set(std::string_view code) {
  std::lock_guard lock(mu_);
  code_ = code;
}

// Test and write share one lock, so a seed cannot overwrite a choice set at the same moment.
void langChoice::seed(std::string_view code) {
  std::lock_guard lock(mu_);
  if (code_.empty()) code_ = code;
}

std::string requestLang(const base::http::Request& req, const langChoice* shared) {
  if (std::string q = queryValue(req, "lang"); pageLangKnown(q)) return q;
  if (shared) {
    if (std::string s = shared->get(); pageLangKnown(s)) return s;
  }
  if (std::string c = cookieLang(req); pageLangKnown(c)) return c;
  // Entries are tried in the order listed and their q weights are ignored: "fr-CH;q=0.5, en" is
  // cut to "fr-ch", then "fr", which wins over "en" if known.
  std::string_view accept = req.header[boost::beast::http::field::accept_language];
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view part = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    std::string tag = base::LowerASCII(base::TrimSpace(part.substr(0, part.find(';'))));
    if (size_t dash = tag.find('-'); dash != std::string::npos && dash != 0) tag.resize(dash);
    if (pageLangKnown(tag)) return tag;
  }
  return "en";
}

}  // namespace tavro::altls
