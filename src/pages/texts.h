// The pages' texts in six languages, the choice of language for a request,
// the language cookie and the time format the pages show. The tables
// themselves are data/pages/text/<code>.json, one file per language.
#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "altls/core/pagelang.h"
#include "base/http/handler.h"

namespace tavro::pages {

// The language codes in picker order (shared with the bridge's error page),
// and their display names.
inline constexpr const auto& statusLangs = altls::pageLangs;
inline constexpr std::array<std::string_view, 6> statusLangNames{"English", "Русский", "Deutsch",
                                                                 "Español", "Polski",  "Čeština"};

// The cookie that keeps a chosen language, and its lifetime (365 days).
using altls::langCookie;
inline constexpr int langCookieMaxAge = 31536000;

// The check page's, the sites page's and every header bar's texts.
struct statusStrings {
  std::string Title, Intro, Reload, SitesH, None, OK;
  std::string OnChainKey, Refused, LastChecked, SourceH, Rule, Providers;
  std::string Registry, YourselfA, YourselfB, YourselfC, Explore, RecordLink;
  std::string RecordH, RecordAsBytes, RecordAsText, RecordExplain, RecordUTF8, KeyNames;
  std::string KeyRecH, AddrRecH, AddrExplain, OpenHome, SitesTitle, SitesIntro;
  std::string SitesCount, SitesRead, SitesUnread, SitesEmpty, SitesFailed, SitesKey;
  std::string SitesLegend, SitesAlso, CatalogLink, CatalogNote, PreviewLabel, PreviewNote;
  std::string LockLink, PreviewLoading, PreviewFailed, AuthorityH, AuthorityA, AuthorityB;
  std::string Fingerprint, ViewerNote, ThemeLabel, ThemeSystem, ThemeLight, ThemeDark;
  std::string LanguageLabel;
  // The sites page's marks of what the journal knows of a site.
  std::string SitesVerified, SitesRefused, SitesMarks;
};

// The settings page's texts (and the settings link of the check page).
struct settingsStrings {
  std::string Title, Intro, Link, Back, Saved, Switch;
  std::string Size, Parallel, ParallelFixed, Delay, Apply, Auto;
  std::string Always, Never, Active, Blocked, SavedOff, SavedAuto;
  std::string SavedAlways, ChainH, ProvidersLabel, ProvidersNote, AgreeLabel, AgreeNote;
  std::string ChainWarn, ChainSaved, ChainBad;
  // The providers in force and where they come from.
  std::string InForce, FromEnvironment, FromStored, FromBuiltIn, StoredOverridden, EnvWins;
};

// Replace their namesakes in statusStrings when the bridge runs on a phone.
struct phoneStrings {
  std::string Intro, AuthorityH, AuthorityA, ViewerNote;
};

// Replace their namesakes in settingsStrings when the bridge runs on a phone.
struct settingsPhoneStrings {
  std::string ProvidersNote, ChainWarn;
};

// Whether `code` is one of statusLangs.
bool statusKnown(std::string_view code);

// A language's texts; an unknown code gives English. With `phone` the phone
// variants replace their namesakes.
const statusStrings& statusText(std::string_view lang);
const settingsStrings& settingsText(std::string_view lang);
statusStrings statusTextFor(std::string_view lang, bool phone);
settingsStrings settingsTextFor(std::string_view lang, bool phone);

// Every field by name, for the templates (in field order).
nlohmann::json fieldsOf(const statusStrings& s);
nlohmann::json fieldsOf(const settingsStrings& s);

// The first value of a query parameter; empty when absent.
using altls::queryValue;

// The language chosen on any of the local pages, for all of them: they live
// on hosts of their own, so one page's cookie never reaches the others. Safe
// for concurrent use.
using altls::langChoice;

// The page language: a known "lang" query value, else the shared choice
// (when `shared` is given and holds one), else a known "tavro-lang" cookie
// (the first of that name), else the first known language of
// "Accept-Language" (quality values ignored), else "en". With `shared`, a
// "lang" value that the user picked on one of these pages or typed (a
// request that no other site sent) becomes the shared choice, and a cookie
// seeds it while it is empty.
std::string statusLang(const base::http::Request& req, langChoice* shared = nullptr);

// Sets the language cookie when the query's "lang" is a known code, or, with
// `shared`, when the shared choice differs from the request's cookie: each
// page's host then remembers the choice for the next start.
void setLangCookie(base::http::ResponseWriter& w, const base::http::Request& req,
                   const langChoice* shared = nullptr);

// "YYYY-MM-DD HH:MM:SS ZONE" in local time; the zone's abbreviation, or its
// numeric offset (+0300) when it has none.
std::string whenText(std::chrono::system_clock::time_point t);
// Upper-cases ASCII letters.
std::string upperText(std::string_view s);

// Replaces every "{key}" in `text` with `value`.
std::string fill(std::string text, std::string_view key, std::string_view value);

}  // namespace tavro::pages
