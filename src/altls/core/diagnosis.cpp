#include "altls/core/diagnosis.h"

#include <array>
#include <map>

#include <nlohmann/json.hpp>

#include "altls/core/pagedata.h"
#include "altls/core/pagelang.h"
#include "base/log.h"

namespace tavro::altls {

namespace {

struct Rule {
  const base::ErrorKind* kind;  // null: matches anything
  bool needsStaleZones;
  const char* id;
};

// Tested in order; the first rule whose kind the error carries decides. The
// words of each are the string tables' "explain" entry of the same id.
const std::array<Rule, 11> kRules{{
    // Before any missing-pin rule: with no record at all there is no owner
    // who skipped publishing a key, and no newer zone this app lacks.
    {&ErrNotRegistered, false, "not_registered"},
    {&ErrNoPin, true, "zone_list_stale"},
    {&ErrNoPin, false, "no_pin"},
    {&ErrPinMismatch, false, "key_mismatch"},
    {&ErrOriginUnreachable, false, "unreachable"},
    {&ErrResolverUnavailable, false, "resolver_unavailable"},
    {&ErrNameNotResolved, false, "name_not_resolved"},
    {&ErrChainUnavailable, false, "chain_unavailable"},
    {&ErrAbsoluteLinks, false, "absolute_links"},
    {&ErrNetworkCuts, false, "network_cuts"},
    {nullptr, false, "other"},
}};

// One language's words: the explanations by kind and the page's own.
struct langWords {
  std::map<std::string, Explanation, std::less<>> explain;
  std::string unknownSite;
  std::string details;
};

// Read once from the string tables. A language whose table is damaged keeps
// what could be read; what is missing comes from English (explanationOf).
const std::map<std::string, langWords, std::less<>>& words() {
  static const auto all = [] {
    std::map<std::string, langWords, std::less<>> m;
    for (std::string_view lang : pageLangs) {
      langWords& w = m[std::string(lang)];
      auto file = pageData().find("text/" + std::string(lang) + ".json");
      if (file == pageData().end()) continue;
      try {
        auto j = nlohmann::json::parse(file->second);
        for (const auto& [kind, e] : j.at("explain").items()) {
          w.explain[kind] = Explanation{e.at("Headline"), e.at("Detail"), e.at("WhoseMove")};
        }
        w.unknownSite = j.at("errorPage").at("UnknownSite");
        w.details = j.at("errorPage").at("Details");
      } catch (const std::exception& e) {
        base::Logf("altls: the %s explanations are damaged (%s); using English", lang, e.what());
      }
    }
    return m;
  }();
  return all;
}

const langWords& wordsOf(std::string_view lang) {
  const auto& all = words();
  auto it = all.find(lang);
  return it != all.end() ? it->second : all.find("en")->second;
}

// The page's own words in `lang`, English when that language lacks them.
const std::string& pageWord(std::string_view lang, std::string langWords::*field) {
  const std::string& own = wordsOf(lang).*field;
  return own.empty() ? wordsOf("en").*field : own;
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool IsLinkStop(char c) {
  switch (c) {
    case '"':
    case '\'':
    case '<':
    case '>':
    case ' ':
    case ')':
    case '\n':
    case '\r':
    case '\t':
      return true;
    default:
      return false;
  }
}

// The first position at or after `from` where `lowerPattern` occurs in `body`
// with ASCII letters compared case-insensitively; npos when none.
size_t FindFold(std::string_view body, std::string_view lowerPattern, size_t from) {
  if (lowerPattern.size() > body.size()) return std::string_view::npos;
  for (size_t i = from; i + lowerPattern.size() <= body.size(); ++i) {
    size_t j = 0;
    while (j < lowerPattern.size() && LowerASCII(body[i + j]) == lowerPattern[j]) ++j;
    if (j == lowerPattern.size()) return i;
  }
  return std::string_view::npos;
}

}  // namespace

const std::vector<Kind>& explanationKinds() {
  static const std::vector<Kind> kinds = [] {
    std::vector<Kind> out;
    for (const Rule& r : kRules) out.emplace_back(r.id);
    return out;
  }();
  return kinds;
}

const Explanation& explanationOf(std::string_view kind, std::string_view lang) {
  for (std::string_view l : {lang, std::string_view("en")}) {
    const auto& explain = wordsOf(l).explain;
    if (auto it = explain.find(kind); it != explain.end()) return it->second;
  }
  if (kind != "other") return explanationOf("other", lang);
  // Only a damaged English table gets here.
  static const Explanation lastResort{"This site could not be verified",
                                      "Something went wrong that ulvo does not have a specific explanation for.",
                                      "The details below are for a bug report."};
  return lastResort;
}

Diagnosis Diagnose(std::string_view name, const base::Error& err, bool zoneListStale, std::string_view lang) {
  const Rule* chosen = &kRules.back();
  for (const Rule& r : kRules) {
    if (r.kind == nullptr || (base::Is(err, *r.kind) && (!r.needsStaleZones || zoneListStale))) {
      chosen = &r;
      break;
    }
  }
  if (!pageLangKnown(lang)) lang = "en";
  const Explanation& words = explanationOf(chosen->id, lang);
  const std::string& unknown = pageWord(lang, &langWords::unknownSite);
  return Diagnosis{
      .Kind = chosen->id,
      .Name = name.empty() ? (unknown.empty() ? "(unknown site)" : unknown) : std::string(name),
      .Headline = words.Headline,
      .Detail = words.Detail,
      .WhoseMove = words.WhoseMove,
      .Err = err,
      .Lang = std::string(lang),
  };
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ErrorPageHTML(const Diagnosis& d) {
  const std::string headline = htmlEscape(d.Headline);
  std::string page;
  page.reserve(1536 + d.Detail.size() + d.WhoseMove.size() + d.Err.text().size());
  const std::string lang = pageLangKnown(d.Lang) ? d.Lang : "en";
  std::string details = pageWord(lang, &langWords::details);
  if (details.empty()) details = "Technical details";
  // The page is in the reader's language already: the browser need not offer
  // to send it to a translation service.
  page += "<!DOCTYPE html>\n<html lang=\"" + lang + "\" translate=\"no\">\n<head>\n<meta charset=\"utf-8\">\n";
  page +=
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      // An empty inline icon keeps the browser from asking the site for one.
      "<link rel=\"icon\" href=\"data:,\">\n<title>";
  page += headline;
  page +=
      "</title>\n<style>\n"
      "body{font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;font-size:16px;line-height:1.5;"
      "max-width:38rem;margin:4rem auto 0;padding:0 1rem}\n"
      "h1{font-size:1.3rem}\n"
      "code{background:rgba(127,127,127,.15);border-radius:4px;padding:.1em .3em}\n"
      ".err{display:block;margin-top:2rem;color:#888;font-size:small}\n"
      ".err summary{cursor:pointer}\n.err p{margin:.5rem 0 0;overflow-wrap:anywhere}\n"
      "</style>\n</head>\n<body>\n<h1>";
  page += headline;
  page += "</h1>\n<p><code>";
  page += htmlEscape(d.Name);
  page += "</code></p>\n<p>";
  page += htmlEscape(d.Detail + " " + d.WhoseMove);
  page += "</p>\n<details class=\"err\"><summary>";
  page += htmlEscape(details);
  // Error texts are English whatever the page's language.
  page += "</summary><p lang=\"en\">";
  page += htmlEscape(d.Err.text());
  page += "</p></details>\n</body>\n</html>\n";
  return page;
}

std::vector<std::string> absoluteSelfLinks(std::string_view body, std::string_view name) {
  std::vector<std::string> links;
  if (name.empty()) return links;
  std::string pattern = "https://";
  for (char c : name) pattern += LowerASCII(c);
  size_t from = 0;
  while (links.size() < 3) {
    size_t start = FindFold(body, pattern, from);
    if (start == std::string_view::npos) break;
    size_t end = start + pattern.size();
    while (end < body.size() && !IsLinkStop(body[end])) ++end;
    links.emplace_back(body.substr(start, end - start));
    from = end;
  }
  return links;
}

}  // namespace tavro::altls
