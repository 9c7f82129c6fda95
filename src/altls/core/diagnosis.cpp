#include "altls/core/diagnosis.h"

#include <array>

namespace tavro::altls {

namespace {

struct Rule {
  const base::ErrorKind* kind;  // null: matches anything
  bool needsStaleZones;
  const char* id;
  const char* headline;
  const char* detail;
  const char* whoseMove;
};

// Tested in order; the first rule whose kind the error carries decides.
const std::array<Rule, 9> kRules{{
    {&ErrNoPin, true, "zone_list_stale", "This app needs an update to open this site",
     "The ulvo network has added a group of names that this version does not know about yet, so it cannot "
     "confirm this one.",
     "Update the app. Until then the site may still open with a certificate warning you can accept."},
    {&ErrNoPin, false, "no_pin", "No key fingerprint published for this name",
     "The owner of this name has not published the fingerprint of their TLS key on-chain, so there is nothing "
     "to check the site against.",
     "Nothing you can do from here \u2014 the site's owner publishes it. ulvo will not connect unverified."},
    {&ErrPinMismatch, false, "key_mismatch", "This is not the site it claims to be",
     "The server presented a key that does not match the one published on-chain for this name.",
     "Either the owner changed keys without publishing the new one, or someone is impersonating the site. Do "
     "not enter anything here."},
    {&ErrOriginUnreachable, false, "unreachable", "The site did not answer",
     "The name and its published key are fine; the server itself did not respond.",
     "Try again later, or tell the site's owner."},
    {&ErrResolverUnavailable, false, "resolver_unavailable", "This name could not be looked up",
     "The ulvo resolver this app asks for key fingerprints did not answer. Nothing here says the site or its "
     "owner did anything wrong \u2014 the lookup failed before the site was ever contacted.",
     "Usually ours or your connection's, not yours. Try again in a moment; if it keeps happening, reconnecting "
     "picks a different node."},
    {&ErrNameNotResolved, false, "name_not_resolved", "This name did not resolve",
     "Whoever answered the lookup does not know this name. An ulvo resolver reports a name that carries no key "
     "differently, so this is not a site whose owner skipped that step \u2014 the question reached the wrong "
     "place, or the name is not registered in the ulvo namespace.",
     "Usually ours, not yours. Reconnecting picks a different node; if every ulvo name behaves this way, the "
     "app is not reaching an ulvo resolver."},
    {&ErrChainUnavailable, false, "chain_unavailable", "This name could not be checked against the chain",
     "This app is reading key fingerprints from the chain itself, and it could not establish what the chain "
     "says: too few providers answered, or the ones that did disagreed. Nothing here says the site or its owner "
     "did anything wrong.",
     "Try again in a moment. If it keeps happening, add a second independent provider in settings, or turn the "
     "in-app chain reader off to go back to asking the node."},
    {&ErrAbsoluteLinks, false, "absolute_links", "This page cannot work over plain http",
     "The page links to itself with full https:// addresses. ulvo deliberately does not rewrite pages, so those "
     "links lead nowhere in this mode.",
     "The site's owner should use relative links. The portal's site check reports this too."},
    {nullptr, false, "other", "This site could not be verified",
     "Something went wrong that ulvo does not have a specific explanation for.",
     "The details below are for a bug report."},
}};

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

Diagnosis Diagnose(std::string_view name, const base::Error& err, bool zoneListStale) {
  const Rule* chosen = &kRules.back();
  for (const Rule& r : kRules) {
    if (r.kind == nullptr || (base::Is(err, *r.kind) && (!r.needsStaleZones || zoneListStale))) {
      chosen = &r;
      break;
    }
  }
  return Diagnosis{
      .Kind = chosen->id,
      .Name = name.empty() ? "(unknown site)" : std::string(name),
      .Headline = chosen->headline,
      .Detail = chosen->detail,
      .WhoseMove = chosen->whoseMove,
      .Err = err,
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
  page +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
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
      "</style>\n</head>\n<body>\n<h1>";
  page += headline;
  page += "</h1>\n<p><code>";
  page += htmlEscape(d.Name);
  page += "</code></p>\n<p>";
  page += htmlEscape(d.Detail + " " + d.WhoseMove);
  page += "</p>\n<p class=\"err\">";
  page += htmlEscape(d.Err.text());
  page += "</p>\n</body>\n</html>\n";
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
