#include "pages/render.h"

#include <atomic>
#include <memory>
#include <mutex>

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/log.h"
#include "altls/core/pagedata.h"

namespace tavro::pages {

namespace {

namespace ct = ctemplate;

constexpr std::string_view kPragma = "{{%AUTOESCAPE context=\"HTML\"}}";

std::string_view fileText(std::string_view path) {
  const auto& files = altls::pageData();
  auto it = files.find(path);
  return it == files.end() ? std::string_view() : it->second;
}

// A page template with the shared fragments written in where it names them
// ("{{! fragment head }}"), so each page is one template parsed as a whole and
// every inserted value is escaped for the context it really lands in.
std::string assemble(std::string_view page) {
  std::string text(page);
  for (std::string_view name : {"head", "top", "foot"}) {
    std::string marker = "{{! fragment " + std::string(name) + " }}";
    std::string body(fileText("templates/" + std::string(name) + ".tpl"));
    if (body.starts_with(kPragma)) body.erase(0, kPragma.size());
    // Only the first marker of each name is replaced; a page without one stays as it is.
    size_t at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), body);
  }
  return text;
}

struct templateSet {
  // Expanding is safe from several threads at once.
  mutable ct::TemplateCache cache;
  // One failed template clears this for the whole set, and expand then refuses every page.
  bool ok = true;
};

std::atomic<bool> templatesParsed = false;

const templateSet& templates() {
  static const std::unique_ptr<templateSet> set = [] {
    auto s = std::make_unique<templateSet>();
    for (std::string_view name : {"status", "settings", "sites"}) {
      std::string_view page = fileText("templates/" + std::string(name) + ".tpl");
      std::string text = assemble(page);
      if (page.empty() || !text.starts_with(kPragma) ||
          !s->cache.StringToTemplateCache(ct::TemplateString(name.data(), name.size()), text, ct::DO_NOT_STRIP)) {
        base::Logf("pages: the %s template does not parse", name);
        s->ok = false;
      }
    }
    // Nothing is ever read from disk at run time.
    s->cache.Freeze();
    templatesParsed = true;
    return s;
  }();
  return *set;
}

// SetValue copies the bytes into the dictionary, so callers may pass temporaries.
void set(ct::TemplateDictionary* d, const std::string& name, std::string_view value) {
  d->SetValue(name, ct::TemplateString(value.data(), value.size()));
}

// A value and the section "If<name>" that shows it, only when not empty.
void setIf(ct::TemplateDictionary* d, const std::string& name, std::string_view value) {
  // A section stays hidden until it is shown, so an empty value also removes the markup the
  // template keeps inside it.
  if (value.empty()) return;
  set(d, name, value);
  d->ShowSection("If" + name);
}

void setTexts(ct::TemplateDictionary* d, std::string_view prefix, const nlohmann::json& fields) {
  // With the prefix "S_" the field Title becomes S_Title. get_ref throws when a value is not a
  // string, so the view's text structs may hold strings only.
  for (const auto& [key, value] : fields.items()) {
    set(d, std::string(prefix) + key, value.get_ref<const std::string&>());
  }
}

// What the head, the header bar and the footer read.
void fillFrame(ct::TemplateDictionary* d, const statusView& v) {
  setTexts(d, "S_", fieldsOf(v.S));
  set(d, "PageTitle", v.PageTitle);
  set(d, "Lang", v.Lang);
  set(d, "LangUpper", upperText(v.Lang));
  set(d, "Nonce", v.Nonce);
  set(d, "Icon", v.Icon);
  // AddSectionDictionary adds one repetition of the section per call, with values of its own.
  for (const auto& l : v.Langs) {
    auto* s = d->AddSectionDictionary("Langs");
    set(s, "Code", l.Code);
    set(s, "Name", l.Name);
    if (l.Here) s->ShowSection("Here");
  }
}

void fillEntry(ct::TemplateDictionary* s, const altls::checkEntry& e) {
  set(s, "Name", e.Name);
  set(s, "When", whenText(e.At));
  // An entry shows one of two sections: the record fields are filled for a verified one, Problem
  // for a refused one.
  if (e.Verified) {
    s->ShowSection("Verified");
    for (const auto& digest : e.Digests) set(s->AddSectionDictionary("Digests"), "Digest", digest);
    setIf(s, "RecordLink", e.RecordLink);
    setIf(s, "RecordHex", e.RecordHex);
    setIf(s, "RecordText", e.RecordText);
    setIf(s, "AddrHex", e.AddrHex);
    setIf(s, "AddrText", e.AddrText);
    setIf(s, "AddrOwner", e.AddrOwner);
  } else {
    s->ShowSection("Refused");
    set(s, "Problem", e.Problem);
  }
}

base::Result<std::string> expand(std::string_view name, const ct::TemplateDictionary& d) {
  const templateSet& t = templates();
  // Asked before the lookup, since a set with one damaged template can still hold the others.
  if (!t.ok) return base::Fail(base::Errorf("the page templates are damaged"));
  std::string out;
  if (!t.cache.ExpandWithData(ct::TemplateString(name.data(), name.size()), ct::DO_NOT_STRIP, &d, nullptr, &out)) {
    return base::Fail(base::Errorf("the %s template did not expand", name));
  }
  return out;
}

}  // namespace

bool ParseTemplates() { return templates().ok; }

bool TemplatesParsed() { return templatesParsed; }

std::vector<statusLangLink> langLinks(std::string_view lang) {
  std::vector<statusLangLink> out;
  // The two arrays are matched by index, so a language and its name must sit at the same position
  // in both.
  for (size_t i = 0; i < statusLangs.size(); ++i) {
    out.push_back({std::string(statusLangs[i]), std::string(statusLangNames[i]), statusLangs[i] == lang});
  }
  return out;
}

const std::string& checkIconURL() {
  static const std::string url = [] {
    std::string_view png = fileText("icon.png");
    // Base64 writes 4 characters per started group of 3 bytes and EVP_EncodeBlock adds a NUL: 10
    // bytes need 4 * 4 + 1 = 17.
    std::string b64(4 * ((png.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(png.data()), static_cast<int>(png.size()));
    // The returned length leaves out the NUL, so the 17 above shrink to 16.
    b64.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return "data:image/png;base64," + b64;
  }();
  return url;
}

base::Result<std::string> renderStatus(const statusView& v) {
  ct::TemplateDictionary d("status");
  fillFrame(&d, v);
  setIf(&d, "SitesHost", v.SitesHost);
  set(&d, "SettingsHost", v.SettingsHost);
  set(&d, "SettingsLink", v.SettingsLink);
  if (v.Entries.empty()) d.ShowSection("NoEntries");
  for (const auto& e : v.Entries) fillEntry(d.AddSectionDictionary("Entries"), e);
  setIf(&d, "Rule", v.Rule);
  // IfProviders is shown once however many hosts there are, while Providers repeats for each.
  if (!v.Providers.empty()) {
    d.ShowSection("IfProviders");
    for (const auto& h : v.Providers) set(d.AddSectionDictionary("Providers"), "Host", h);
  }
  setIf(&d, "Registry", v.Registry);
  set(&d, "RecordName", v.RecordName);
  set(&d, "RecordType", v.RecordType);
  setIf(&d, "Explorer", v.Explorer);
  set(&d, "Zones", v.Zones);
  setIf(&d, "Authority", v.Authority);
  return expand("status", d);
}

base::Result<std::string> renderSettings(const settingsView& v) {
  ct::TemplateDictionary d("settings");
  fillFrame(&d, v);
  setTexts(&d, "T_", fieldsOf(v.T));
  set(&d, "Token", v.Token);
  if (v.Mode == "on") {
    d.ShowSection("ModeOn");
  } else if (v.Mode == "off") {
    d.ShowSection("ModeOff");
  } else {
    d.ShowSection("ModeAuto");
  }
  setIf(&d, "Note", v.Note);
  d.SetIntValue("Size", v.Size);
  d.SetIntValue("Parallel", v.Parallel);
  d.SetIntValue("DelayMS", v.DelayMS);
  set(&d, "ParallelLabel", v.Mode == "on" ? v.T.ParallelFixed : v.T.Parallel);
  setIf(&d, "SavedNote", v.SavedNote);
  setIf(&d, "ActiveNote", v.ActiveNote);
  setIf(&d, "BlockedNote", v.BlockedNote);
  set(&d, "CheckHost", v.CheckHost);
  if (v.ChainOn) {
    d.ShowSection("ChainOn");
    set(&d, "ProviderList", v.Providers);
    set(&d, "DefaultList", v.DefaultList);
    d.SetIntValue("Agree", v.Agree);
    setIf(&d, "ChainNote", v.ChainNote);
    setIf(&d, "ChainError", v.ChainError);
    setIf(&d, "InForce", v.InForce);
    setIf(&d, "InForceSource", v.InForceSource);
    setIf(&d, "StoredOverridden", v.StoredOverridden);
    setIf(&d, "EnvWins", v.EnvWins);
  }
  return expand("settings", d);
}

base::Result<std::string> renderSites(const statusView& v) {
  ct::TemplateDictionary d("sites");
  fillFrame(&d, v);
  setIf(&d, "CatalogErr", v.CatalogErr);
  if (!v.Sites.empty()) {
    d.ShowSection("HaveSites");
  } else if (v.CatalogErr.empty()) {
    d.ShowSection("NoSites");
  }
  if (!v.SitesCount.empty()) {
    set(&d, "SitesCount", v.SitesCount);
    set(&d, "CatalogAt", whenText(v.CatalogAt));
    d.ShowSection("IfSitesCount");
  }
  setIf(&d, "SitesUnreadNote", v.SitesUnreadNote);
  if (v.Previews) d.ShowSection("Previews");
  bool marked = false;
  for (const auto& site : v.Sites) {
    auto* s = d.AddSectionDictionary("Sites");
    set(s, "Name", site.Name);
    // What this session found beats what the chain promises: a site the
    // bridge refused is marked so and shown without a padlock.
    auto outcome = v.Outcomes.find(site.Name);
    const bool refused = outcome != v.Outcomes.end() && !outcome->second.Verified;
    if (outcome != v.Outcomes.end()) {
      marked = true;
      if (refused) {
        set(s->AddSectionDictionary("RefusedMark"), "Problem", outcome->second.Problem);
      } else {
        s->ShowSection("VerifiedMark");
      }
    }
    if (site.HasKey && !refused) {
      if (!v.ExplorerBase.empty() && !site.Zone.empty()) {
        auto* lock = s->AddSectionDictionary("LockLink");
        set(lock, "ExplorerBase", v.ExplorerBase);
        set(lock, "Zone", site.Zone);
      } else {
        s->ShowSection("Lock");
      }
    }
    for (const auto& alias : site.Also) {
      auto* a = s->AddSectionDictionary("Also");
      set(a, "AliasName", alias.Name);
      set(a, "AliasLabel", alias.Label);
    }
  }
  if (marked) d.ShowSection("Marked");
  return expand("sites", d);
}

void pageHeaders(base::http::ResponseWriter& w, std::string_view nonce, std::string_view extraCSP,
                 std::string_view referrer) {
  auto& h = w.Header();
  h.set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
  h.set(boost::beast::http::field::cache_control, "no-store");
  h.set("X-Frame-Options", "DENY");
  h.set("Referrer-Policy", referrer);
  // default-src 'none' blocks the resource types not named here, so a page lists its further needs
  // in extraCSP. Nonce abc with "img-src data:" ends the value in script-src 'nonce-abc'; img-src
  // data:
  std::string csp = "default-src 'none'; style-src 'unsafe-inline'; script-src 'nonce-" + std::string(nonce) + "'";
  if (!extraCSP.empty()) csp += "; " + std::string(extraCSP);
  h.set("Content-Security-Policy", csp);
}

// The page is held by reference across the suspension points, so the caller's Result must live
// until this coroutine ends; a temporary inside the co_await expression does.
boost::asio::awaitable<void> writePage(base::http::ResponseWriter& w, const base::Result<std::string>& page,
                                       std::string_view what) {
  if (!page) {
    base::Logf("pages: the %s page could not be rendered: %v", what, page.error());
    // The page handlers call setLangCookie before rendering; the error answer must not carry that
    // cookie.
    w.Header().erase(boost::beast::http::field::set_cookie);
    co_await base::http::WriteText(w, 500, "the page could not be rendered");
    co_return;
  }
  // Has to be set before WriteHeader, after which header changes come too late.
  w.Header().set(boost::beast::http::field::content_length, std::to_string(page->size()));
  w.WriteHeader(200);
  co_await w.Write(boost::asio::buffer(*page));
}

}  // namespace tavro::pages
