#include "pages/texts.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "altls/core/pagedata.h"
#include "altls/core/pagelang.h"
#include "base/log.h"

namespace tavro::pages {

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(statusStrings, Title, Intro, Reload, SitesH, None, OK, OnChainKey, Refused, LastChecked, SourceH, Rule, Providers, Registry, YourselfA, YourselfB, YourselfC, Explore, RecordLink, RecordH, RecordAsBytes, RecordAsText, RecordExplain, RecordUTF8, KeyNames, KeyRecH, AddrRecH, AddrExplain, OpenHome, SitesTitle, SitesIntro, SitesCount, SitesRead, SitesUnread, SitesEmpty, SitesFailed, SitesKey, SitesLegend, SitesAlso, CatalogLink, CatalogNote, PreviewLabel, PreviewNote, LockLink, PreviewLoading, PreviewFailed, AuthorityH, AuthorityA, AuthorityB, Fingerprint, ViewerNote, ThemeLabel, ThemeSystem, ThemeLight, ThemeDark, LanguageLabel, SitesVerified, SitesRefused, SitesMarks)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(settingsStrings, Title, Intro, Link, Back, Saved, Switch, Size, Parallel, ParallelFixed, Delay, Apply, Auto, Always, Never, Active, Blocked, SavedOff, SavedAuto, SavedAlways, ChainH, ProvidersLabel, ProvidersNote, AgreeLabel, AgreeNote, ChainWarn, ChainSaved, ChainBad, InForce, FromEnvironment, FromStored, FromBuiltIn, StoredOverridden, EnvWins)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(phoneStrings, Intro, AuthorityH, AuthorityA, ViewerNote)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(settingsPhoneStrings, ProvidersNote, ChainWarn)

namespace {

// One language's file, section by section. The two phone parts hold just the texts that differ on
// a phone.
struct langTexts {
  statusStrings status;
  settingsStrings settings;
  phoneStrings statusPhone;
  settingsPhoneStrings settingsPhone;
};

// Reads one language's table; a damaged or incomplete table is reported once
// and that language falls back to `fallback`.
langTexts load(std::string_view code, const langTexts* fallback) {
  const auto& files = altls::pageData();
  auto it = files.find("text/" + std::string(code) + ".json");
  try {
    if (it == files.end()) throw std::runtime_error("missing");
    auto j = nlohmann::json::parse(it->second);
    langTexts t;
    j.at("status").get_to(t.status);
    j.at("settings").get_to(t.settings);
    j.at("statusPhone").get_to(t.statusPhone);
    j.at("settingsPhone").get_to(t.settingsPhone);
    return t;
  } catch (const std::exception& e) {
    base::Logf("pages: the %s texts are damaged (%s); using %s", code, e.what(), fallback ? "English" : "nothing");
    return fallback ? *fallback : langTexts{};
  }
}

const std::map<std::string, langTexts, std::less<>>& tables() {
  // A static initializer runs once even when several threads arrive together, so each table is
  // parsed, and a damaged one logged, a single time.
  static const auto all = [] {
    std::map<std::string, langTexts, std::less<>> m;
    langTexts en = load("en", nullptr);
    // load() copies from `en` when it needs it, so the pointer is not kept after this loop.
    for (auto code : statusLangs) m.emplace(code, code == "en" ? en : load(code, &en));
    return m;
  }();
  return all;
}

const langTexts& textsOf(std::string_view lang) {
  const auto& t = tables();
  auto it = t.find(lang);
  // "en" is one of statusLangs and tables() adds an entry for each of them, so this second find
  // cannot miss.
  return it != t.end() ? it->second : t.find("en")->second;
}

}  // namespace

bool statusKnown(std::string_view code) { return altls::pageLangKnown(code); }

const statusStrings& statusText(std::string_view lang) { return textsOf(lang).status; }
const settingsStrings& settingsText(std::string_view lang) { return textsOf(lang).settings; }

statusStrings statusTextFor(std::string_view lang, bool phone) {
  const langTexts& t = textsOf(lang);
  // A copy, so that the phone texts below do not overwrite the table shared by all requests.
  statusStrings s = t.status;
  if (phone) {
    s.Intro = t.statusPhone.Intro;
    s.AuthorityH = t.statusPhone.AuthorityH;
    s.AuthorityA = t.statusPhone.AuthorityA;
    s.ViewerNote = t.statusPhone.ViewerNote;
  }
  return s;
}

settingsStrings settingsTextFor(std::string_view lang, bool phone) {
  const langTexts& t = textsOf(lang);
  settingsStrings s = t.settings;
  if (phone) {
    s.ProvidersNote = t.settingsPhone.ProvidersNote;
    s.ChainWarn = t.settingsPhone.ChainWarn;
  }
  return s;
}

nlohmann::json fieldsOf(const statusStrings& s) { return s; }
nlohmann::json fieldsOf(const settingsStrings& s) { return s; }

std::string statusLang(const base::http::Request& req, langChoice* shared) {
  if (!shared) return altls::requestLang(req);
  if (std::string q = queryValue(req, "lang"); statusKnown(q)) {
    // A page of another site must not choose for the user.
    std::string_view site = req.header["Sec-Fetch-Site"];
    if (site.empty() || site == "none" || site == "same-origin") shared->set(q);
    return q;
  }
  if (std::string s = shared->get(); statusKnown(s)) return s;
  if (std::string c = altls::cookieLang(req); statusKnown(c)) shared->seed(c);
  return altls::requestLang(req);
}

void setLangCookie(base::http::ResponseWriter& w, const base::http::Request& req, const langChoice* shared) {
  std::string q = queryValue(req, "lang");
  if (!statusKnown(q) && shared) {
    q = shared->get();
    if (q == altls::cookieLang(req)) return;
  }
  if (!statusKnown(q)) return;
  w.Header().set(boost::beast::http::field::set_cookie,
                 std::string(langCookie) + "=" + q + "; Path=/; Max-Age=" + std::to_string(langCookieMaxAge) +
                     "; HttpOnly; SameSite=Strict");
}

std::string whenText(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The re-entrant form fills our own `tm`; localtime() would share one buffer between concurrent
  // requests.
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &tm);
  std::string out(buf, n);
  std::string zone = tm.tm_zone ? tm.tm_zone : "";
  // Zones without an abbreviation of their own are named by their offset.
  bool named = !zone.empty() && std::all_of(zone.begin(), zone.end(), [](unsigned char c) { return std::isalpha(c); });
  // "MSK" is all letters and is used as it is, while "+03" is not and gives way to "%z", which
  // prints "+0300".
  if (named) return out + zone;
  n = std::strftime(buf, sizeof buf, "%z", &tm);
  return out + std::string(buf, n);
}

std::string upperText(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::string fill(std::string text, std::string_view key, std::string_view value) {
  const std::string pat = "{" + std::string(key) + "}";
  size_t at = 0;
  while ((at = text.find(pat, at)) != std::string::npos) {
    text.replace(at, pat.size(), value);
    // Skips the inserted value, so a value that itself contains "{key}" is not expanded again and
    // the loop ends.
    at += value.size();
  }
  return text;
}

}  // namespace tavro::pages
