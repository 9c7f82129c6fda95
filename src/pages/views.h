// The records the page templates render. A handler fills one, then render.h
// turns it into the templates' dictionary; every value is escaped for its
// place in the page, except the icon's data URL.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "altls/lookup/catalog.h"
#include "altls/report/journal.h"
#include "pages/texts.h"

namespace tavro::pages {

// One entry of the language picker.
struct statusLangLink {
  std::string Code;
  std::string Name;
  bool Here = false;
};

// The language picker for a page in `lang`, in picker order.
std::vector<statusLangLink> langLinks(std::string_view lang);

// What the check page and the sites page render.
struct statusView {
  statusStrings S;
  std::string PageTitle;
  std::string SitesHost = "sites.tavro.ulvo";
  std::string SettingsHost = "settings.tavro.ulvo";
  std::string SettingsLink;
  std::string Icon;  // a data URL, inserted as it is
  std::string Lang;
  std::string Nonce;
  std::vector<statusLangLink> Langs;
  std::vector<altls::checkEntry> Entries;
  std::string Rule;
  std::string Zones;
  std::string Registry;
  std::vector<std::string> Providers;
  std::string Explorer;
  std::string Authority;
  std::string RecordName = "_443._tcp.<name>";
  std::string RecordType;
  std::vector<altls::CatalogEntry> Sites;
  std::chrono::system_clock::time_point CatalogAt{};
  std::string CatalogErr;
  bool Previews = false;
  std::string ExplorerBase;
  std::string SitesCount;
  std::string SitesUnreadNote;
  // The journal's latest outcome per name (the sites page marks them).
  std::map<std::string, altls::checkEntry, std::less<>> Outcomes;
};

// What the settings page renders: the frame of statusView, then its own.
struct settingsView : statusView {
  settingsStrings T;
  std::string Token;
  std::string Mode;
  std::string Note;
  int Size = 0;
  int Parallel = 0;
  int DelayMS = 0;
  std::string SavedNote;
  std::string ActiveNote;
  std::string BlockedNote;
  std::string CheckHost = "check.tavro.ulvo";
  bool ChainOn = false;
  std::string Providers;  // the saved list joined with ", " (hides statusView's list)
  std::string DefaultList;
  int Agree = 0;
  int ProviderCount = 0;
  std::string ChainNote;
  std::string ChainError;
  // The providers asked now and where they come from.
  std::string InForce;
  std::string InForceSource;
  std::string StoredOverridden;
  std::string EnvWins;
};

}  // namespace tavro::pages
