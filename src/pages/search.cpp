#include "pages/search.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <nlohmann/json.hpp>

#include "altls/core/diagnosis.h"
#include "altls/core/hostonly.h"
#include "altls/core/pagedata.h"
#include "altls/core/pagelang.h"
#include "altls/front/proxyfront.h"
#include "base/log.h"
#include "pages/texts.h"

namespace tavro::pages {

namespace {

namespace bhttp = boost::beast::http;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// A host name of letters, digits, hyphens and dots, with no empty label.
bool plainHostName(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.find("..") != std::string_view::npos) return false;
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
}

// A name below one of the zones (not a zone itself).
bool belowZone(std::string_view host, const std::vector<std::string>& zones) {
  if (!plainHostName(host) || !altls::inZones(host, zones)) return false;
  return std::none_of(zones.begin(), zones.end(), [&](const std::string& z) { return altls::hostOnly(z) == host; });
}

// The word without a scheme, split into its authority and the rest (path,
// query, fragment).
std::pair<std::string_view, std::string_view> splitAuthority(std::string_view word) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (startsWithNoCase(word, scheme)) {
      word.remove_prefix(scheme.size());
      break;
    }
  }
  size_t end = word.find_first_of("/?#");
  if (end == std::string_view::npos) return {word, {}};
  return {word.substr(0, end), word.substr(end)};
}

// Bytes a Location field or a URL must not carry as they are.
std::string escapeURLPart(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Form encoding of a search term: unreserved characters as they are, spaces
// as "+", everything else percent-encoded.
std::string formEncode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The engine's URL for `terms`, or empty when `engine` is not a search URL.
std::string engineURL(std::string_view engine, std::string_view terms) {
  if (!startsWithNoCase(engine, "https://") && !startsWithNoCase(engine, "http://") &&
      !engine.starts_with("{google:baseURL}")) {
    return {};
  }
  if (engine.find("{searchTerms}") == std::string_view::npos) return {};
  std::string out;
  while (!engine.empty()) {
    size_t open = engine.find('{');
    out += engine.substr(0, open);
    if (open == std::string_view::npos) break;
    size_t close = engine.find('}', open);
    if (close == std::string_view::npos) return {};
    std::string_view name = engine.substr(open + 1, close - open - 1);
    if (name == "searchTerms") out += formEncode(terms);
    if (name == "google:baseURL") out += "https://www.google.com/";
    if (name == "inputEncoding" || name == "outputEncoding") out += "UTF-8";
    engine.remove_prefix(close + 1);
  }
  // What the engine template holds besides the terms must not break the field.
  return escapeURLPart(out);
}

struct privateTexts {
  std::string title;
  std::string text;
};

// The page's words from the string tables, read once; a language that lacks
// them gets English.
const privateTexts& privateText(std::string_view lang) {
  static const auto all = [] {
    std::map<std::string, privateTexts, std::less<>> m;
    for (std::string_view code : altls::pageLangs) {
      auto file = altls::pageData().find("text/" + std::string(code) + ".json");
      if (file == altls::pageData().end()) continue;
      try {
        auto j = nlohmann::json::parse(file->second).at("search");
        m[std::string(code)] = privateTexts{j.at("Title"), j.at("Text")};
      } catch (const std::exception& e) {
        base::Logf("pages: the %s search texts are damaged (%s); using English", code, e.what());
      }
    }
    return m;
  }();
  auto it = all.find(lang);
  if (it == all.end()) it = all.find("en");
  static const privateTexts none;
  return it == all.end() ? none : it->second;
}

std::string privatePage(std::string_view lang, const std::vector<std::string>& names) {
  const privateTexts& t = privateText(lang);
  std::string page = "<!DOCTYPE html>\n<html lang=\"" + altls::htmlEscape(lang) +
                     "\" translate=\"no\">\n<head>\n<meta charset=\"utf-8\">\n"
                     "<meta name=\"google\" content=\"notranslate\">\n"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
                     altls::htmlEscape(t.title) +
                     "</title>\n<style>body { font: 16px/1.5 system-ui, sans-serif; max-width: 38rem; margin: 4rem "
                     "auto; padding: 0 1rem; } h1 { font-size: 1.3rem; } @media (prefers-color-scheme: dark) { "
                     "body { background: #0f1419; color: #d7dde4; } a { color: #4ea1ff; } }</style>\n</head>\n"
                     "<body>\n<h1>" +
                     altls::htmlEscape(t.title) + "</h1>\n<p>" + altls::htmlEscape(t.text) + "</p>\n<ul>\n";
  for (const auto& n : names) {
    page += "<li><a href=\"https://" + altls::htmlEscape(n) + "/\">" + altls::htmlEscape(n) + "</a></li>\n";
  }
  return page + "</ul>\n</body>\n</html>\n";
}

// The word without the quotes, brackets and sentence punctuation around it.
std::string_view unwrapped(std::string_view word) {
  static constexpr std::string_view ascii = "\"'()[]<>{},;:!?";
  static constexpr std::string_view quotes[] = {"«", "»", "“", "”", "„"};
  for (bool more = true; more && !word.empty();) {
    more = false;
    if (ascii.find(word.front()) != std::string_view::npos) {
      word.remove_prefix(1);
      more = true;
    } else if (ascii.find(word.back()) != std::string_view::npos) {
      word.remove_suffix(1);
      more = true;
    }
    for (std::string_view q : quotes) {
      if (word.starts_with(q)) {
        word.remove_prefix(q.size());
        more = true;
      }
      if (word.ends_with(q)) {
        word.remove_suffix(q.size());
        more = true;
      }
    }
  }
  return word;
}

}  // namespace

searchAnswer answerSearch(std::string_view typed, std::string_view engine, const std::vector<std::string>& zones) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!typed.empty() && isSpace(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && isSpace(typed.back())) typed.remove_suffix(1);

  const bool oneWord = std::none_of(typed.begin(), typed.end(), isSpace);
  if (oneWord && !typed.empty()) {
    auto [authority, rest] = splitAuthority(typed);
    auto [host, port] = altls::splitHostPortDefault(authority, "");
    if (belowZone(host, zones) && std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
      std::string url = "https://" + host + (port.empty() ? "" : ":" + port);
      url += rest.empty() ? "/" : (rest.front() == '/' ? "" : "/") + escapeURLPart(rest);
      return {searchAnswer::Kind::Site, url, {}};
    }
  }

  // Any word that names a site of the zones keeps the whole text here.
  std::vector<std::string> names;
  std::string_view rest = typed;
  while (!rest.empty()) {
    size_t start = 0;
    while (start < rest.size() && isSpace(rest[start])) ++start;
    size_t end = start;
    while (end < rest.size() && !isSpace(rest[end])) ++end;
    std::string_view word = rest.substr(start, end - start);
    rest.remove_prefix(end);
    word = unwrapped(word);
    auto [authority, path] = splitAuthority(word);
    std::string host = altls::splitHostPortDefault(authority, "").first;
    if (!host.empty() && altls::inZones(host, zones)) {
      if (!belowZone(host, zones)) continue;
      if (std::find(names.begin(), names.end(), host) == names.end()) names.push_back(host);
    }
  }
  if (!names.empty()) return {searchAnswer::Kind::Private, {}, names};

  std::string url = engineURL(engine, typed);
  if (url.empty()) return {searchAnswer::Kind::NoEngine, {}, {}};
  return {searchAnswer::Kind::Engine, url, {}};
}

boost::asio::awaitable<void> serveSearch(const base::Context&, base::http::ResponseWriter& w,
                                         base::http::Request& req, const std::vector<std::string>& zones) {
  auto& h = w.Header();
  h.set(bhttp::field::cache_control, "no-store");
  h.set("Referrer-Policy", "no-referrer");
  if (req.header.method() != bhttp::verb::get && req.header.method() != bhttp::verb::head) {
    h.set(bhttp::field::allow, "GET, HEAD");
    co_await base::http::WriteText(w, 405, "only GET searches");
    co_return;
  }
  searchAnswer a = answerSearch(queryValue(req, "q"), queryValue(req, "engine"), zones);
  switch (a.kind) {
    case searchAnswer::Kind::Site:
      h.set(bhttp::field::location, a.url);
      co_await base::http::WriteText(w, 302, a.url);
      co_return;
    case searchAnswer::Kind::Engine: {
      // The address bar's own navigations come from no site; a page that
      // links here must not get a redirect to any address it names.
      std::string_view site = req.header["Sec-Fetch-Site"];
      if (!site.empty() && site != "none") {
        co_await base::http::WriteText(w, 403, "searches are handed on only from the address bar");
        co_return;
      }
      h.set(bhttp::field::location, a.url);
      co_await base::http::WriteText(w, 302, a.url);
      co_return;
    }
    case searchAnswer::Kind::NoEngine:
      co_await base::http::WriteText(w, 400, "no search engine to hand this to");
      co_return;
    case searchAnswer::Kind::Private: {
      h.set(bhttp::field::content_type, "text/html; charset=utf-8");
      h.set("X-Frame-Options", "DENY");
      h.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
      co_await base::http::WriteResponse(w, 200, "text/html; charset=utf-8", privatePage(statusLang(req), a.names));
      co_return;
    }
  }
}

}  // namespace tavro::pages
