#include "pages/settingspage.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <openssl/crypto.h>

#include "altls/lookup/chainpins.h"
#include "altls/report/checkrecords.h"
#include "altls/service.h"
#include "base/iopool.h"
#include "base/log.h"
#include "pages/render.h"
#include "pages/statuspage.h"
#include "base/ascii.h"
#include "base/hex.h"

namespace tavro::pages {

namespace bhttp = boost::beast::http;
using base::http::WriteText;

namespace {

constexpr std::string_view kNotFromThePage = "not from the settings page";

// An absent field and an empty one both give an empty string; of repeated fields only the first
// counts.
std::string first(const formValues& form, std::string_view name) {
  auto it = form.find(name);
  return it == form.end() || it->second.empty() ? std::string() : it->second.front();
}

// The first value as an integer, trimmed; anything else (or out of range)
// counts as 0.
int64_t intValue(const formValues& form, std::string_view name) {
  std::string v = first(form, name);
  std::string_view t = base::TrimSpace(v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return n;
}

base::Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return base::Fail(base::Errorf("bad escape"));
      int hi = base::HexValue(s[i + 1]), lo = base::HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return base::Fail(base::Errorf("bad escape"));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// At most `n` bytes of `s`, never cutting a UTF-8 sequence in two.
std::string cutUTF8(std::string_view s, size_t n) {
  // Past this test s[n] exists, which the loop below relies on. It steps back while s[n] is a
  // continuation byte: "aéb" cut at 2 would split the é, so n drops to 1 and the result is "a…".
  // The ellipsis comes on top of the n bytes.
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "…";
}

// The lengths must match first because CRYPTO_memcmp reads a.size() bytes from both. Its running
// time does not depend on where the first difference lies, so it tells nothing about how much of a
// guess was right.
bool sameToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Rounds toward zero to whole milliseconds, the unit the form uses.
int64_t delayMS(const altls::Pieces& p) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(p.Delay).count();
}

// A 303 makes the browser fetch the target with GET, so reloading the result does not post the
// form again. The location is taken by value so that it lives in the coroutine frame.
boost::asio::awaitable<void> redirect(base::http::ResponseWriter& w, std::string location) {
  w.Header().set(bhttp::field::location, location);
  w.Header().set(bhttp::field::cache_control, "no-store");
  co_await base::http::WriteResponse(w, 303, "text/plain; charset=utf-8", "");
}

}  // namespace

base::Result<formValues> parseForm(std::string_view body) {
  formValues out;
  // Splits before decoding, so an escaped & or = inside a value does not act as a separator.
  // "a=1&&b&a=2" gives a the values 1 and 2 and b one empty value; the empty pair is skipped.
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first = separates; later ones belong to the value.
    size_t eq = pair.find('=');
    auto name = unescape(pair.substr(0, eq));
    if (!name) return base::Fail(name.error());
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return base::Fail(value.error());
    out[*name].push_back(std::move(*value));
  }
  return out;
}

std::string savedNote(std::string_view mode, const altls::Pieces& pieces, const settingsStrings& texts) {
  // The text for "off" is returned as it is, without numbers filled in.
  if (mode == "off") return texts.SavedOff;
  std::string note = mode == "on" ? texts.SavedAlways : texts.SavedAuto;
  note = fill(std::move(note), "size", std::to_string(pieces.Size));
  note = fill(std::move(note), "parallel", std::to_string(pieces.Parallel));
  return fill(std::move(note), "delay", std::to_string(delayMS(pieces)));
}

settingsPage::settingsPage(const altls::PageContext& pc, std::shared_ptr<langChoice> lang)
    : svc_(pc.service), chain_(pc.chain), token_(pc.formToken), phone_(pc.phone), lang_(std::move(lang)) {}

boost::asio::awaitable<void> settingsPage::ServeHTTP(const base::Context&, base::http::ResponseWriter& w,
                                                     base::http::Request& req) const {
  const auto settings = svc_ ? svc_->Options().Settings : nullptr;
  if (!settings || !settings->Load || !settings->Save) {
    co_await WriteText(w, 404, "settings are not available in this mode");
    co_return;
  }
  if (req.header.method() != bhttp::verb::post) {
    co_await render(w, req);
    co_return;
  }
  formValues form;
  if (!co_await fromThePage(w, req, form)) co_return;
  if (queryValue(req, "section") == "chain") {
    co_await saveChain(w, form);
  } else {
    co_await save(w, form);
  }
}

boost::asio::awaitable<bool> settingsPage::fromThePage(base::http::ResponseWriter& w, base::http::Request& req,
                                                       formValues& form) const {
  // Without a token no form can be genuine; refuse rather than compare an
  // empty token with an empty field.
  if (token_.empty()) {
    co_await WriteText(w, 403, kNotFromThePage);
    co_return false;
  }
  // A request without an Origin header goes on and depends on the token check below.
  auto origin = req.header.find(bhttp::field::origin);
  if (origin != req.header.end() && origin->value() != "https://" + std::string(altls::kSettingsPageName)) {
    co_await WriteText(w, 403, kNotFromThePage);
    co_return false;
  }
  // Refuses by the announced length before reading anything. A body that announces none is still
  // bounded by the limit given to ReadAll.
  if (req.content_length && *req.content_length > maxFormBytes) {
    co_await WriteText(w, 413, "form too large");
    co_return false;
  }
  std::string body;
  if (req.body) {
    auto read = co_await base::http::ReadAll(*req.body, maxFormBytes);
    if (!read) {
      co_await WriteText(w, 400, "unreadable form");
      co_return false;
    }
    body = std::move(*read);
  }
  auto parsed = parseForm(body);
  if (!parsed) {
    co_await WriteText(w, 400, "unreadable form");
    co_return false;
  }
  form = std::move(*parsed);
  auto tok = form.find("token");
  // The form is filled before this check, so the caller must not use it after a false.
  if (tok == form.end() || tok->second.empty() || !sameToken(tok->second.front(), token_)) {
    co_await WriteText(w, 403, kNotFromThePage);
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<void> settingsPage::save(base::http::ResponseWriter& w, const formValues& form) const {
  const std::string mode = first(form, "mode");
  if (mode != "on" && mode != "off" && mode != "auto") {
    co_await WriteText(w, 400, "unknown mode");
    co_return;
  }
  int64_t size = intValue(form, "size");
  int64_t parallel = intValue(form, "parallel");
  int64_t delay = intValue(form, "delay");
  if (size == 0) size = altls::DefaultPieces.Size;
  if (parallel == 0) parallel = altls::DefaultPieces.Parallel;
  // The milliseconds are bounded before they become a duration, which they
  // could overflow; the rest is the one normalisation of a choice, so what
  // is stored, shown and applied are the same settings.
  const int64_t maxMS = std::chrono::duration_cast<std::chrono::milliseconds>(altls::MaxPieceDelay).count();
  const altls::Pieces p =
      altls::Pieces{size, parallel, std::chrono::milliseconds(std::clamp<int64_t>(delay, 0, maxMS))}.Chosen();
  // The stored choices are files: written off the I/O threads.
  // (Each job is a named local: g++ 12 mishandles a lambda temporary that
  // lives across a co_await.)
  auto store = [settings = svc_->Options().Settings, &mode, &p] { return settings->Save(mode, p); };
  base::Error err = co_await base::RunBlocking(svc_->BlockingExecutor(), std::move(store));
  if (err) {
    co_await WriteText(w, 500, "could not save: " + err.text());
    co_return;
  }
  if (mode == "off") {
    svc_->SetPieces(altls::Pieces{}, false);
  } else {
    svc_->SetPieces(p, mode == "auto");
  }
  co_await redirect(w, "/?saved=1");
}

boost::asio::awaitable<void> settingsPage::saveChain(base::http::ResponseWriter& w, const formValues& form) const {
  const auto& settings = *svc_->Options().Settings;
  if (!settings.SaveChain) {
    co_await WriteText(w, 404, "saving providers is not available in this mode");
    co_return;
  }
  auto parsed = altls::ParseProviders(first(form, "providers"));
  if (!parsed) {
    co_await redirect(w, "/?chain=bad&entry=" + boost::urls::encode(parsed.error().text(), boost::urls::unreserved_chars));
    co_return;
  }
  int count = 0;
  std::vector<std::string> effective = settings.DefaultRPCs;
  if (!parsed->empty()) {
    const int n = static_cast<int>(parsed->size());
    int64_t agree = intValue(form, "agree");
    if (agree <= 0) agree = altls::MajorityOf(n);
    count = static_cast<int>(std::min<int64_t>(agree, n));
    effective = *parsed;
  }
  auto store = [&settings, &parsed, count] { return settings.SaveChain(*parsed, count); };
  base::Error err = co_await base::RunBlocking(svc_->BlockingExecutor(), std::move(store));
  if (err) {
    co_await WriteText(w, 500, "could not save: " + err.text());
    co_return;
  }
  svc_->SetChain(effective, count);
  co_await redirect(w, "/?chain=saved");
}

void settingsPage::describeChainInForce(settingsView& v, const altls::BridgeSettings& settings, bool stored) const {
  if (!chain_) return;
  auto [urls, need] = chain_->Providers();
  // Hosts only: a provider URL may carry a key in its path.
  v.InForce = fill(fill(v.T.InForce, "providers", joined(altls::hostsOfURLs(urls))), "m", std::to_string(need));
  const altls::ChainSource from = settings.ChainFrom ? settings.ChainFrom()
                                  : stored         ? altls::ChainSource::Stored
                                                   : altls::ChainSource::BuiltIn;
  switch (from) {
    case altls::ChainSource::Environment:
      v.InForceSource = v.T.FromEnvironment;
      if (stored) v.StoredOverridden = v.T.StoredOverridden;
      break;
    case altls::ChainSource::Stored: v.InForceSource = v.T.FromStored; break;
    case altls::ChainSource::BuiltIn: v.InForceSource = v.T.FromBuiltIn; break;
  }
  if (settings.EnvironmentChain) v.EnvWins = v.T.EnvWins;
}

boost::asio::awaitable<void> settingsPage::render(base::http::ResponseWriter& w, base::http::Request& req) const {
  const auto& settings = *svc_->Options().Settings;
  const std::string lang = statusLang(req, lang_.get());
  setLangCookie(w, req, lang_.get());
  const std::string nonce = altls::newNonce();
  pageHeaders(w, nonce, "img-src data:; form-action 'self'", "same-origin");

  settingsView v;
  v.S = statusTextFor(lang, phone_);
  v.T = settingsTextFor(lang, phone_);
  v.PageTitle = v.T.Title;
  v.Icon = checkIconURL();
  v.Lang = lang;
  v.Nonce = nonce;
  v.Langs = langLinks(lang);
  v.Token = token_;

  // The stored choices are files: read off the I/O threads.
  auto load = [&settings] { return settings.Load(); };
  auto [mode, loaded] = co_await base::RunBlocking(svc_->BlockingExecutor(), std::move(load));
  const altls::Pieces shown = loaded.Chosen();
  v.Mode = mode;
  v.Size = static_cast<int>(shown.Size);
  v.Parallel = static_cast<int>(shown.Parallel);
  v.DelayMS = static_cast<int>(delayMS(shown));
  if (settings.Note) v.Note = settings.Note(lang);
  if (queryValue(req, "saved") == "1") v.SavedNote = savedNote(mode, shown, v.T);

  if (settings.LoadChain) {
    v.ChainOn = true;
    auto loadChain = [&settings] { return settings.LoadChain(); };
    auto [urls, agree, stored] = co_await base::RunBlocking(svc_->BlockingExecutor(), std::move(loadChain));
    v.DefaultList = joined(settings.DefaultRPCs);
    if (stored) v.Providers = joined(urls);
    const int n = static_cast<int>(urls.size());
    v.Agree = agree >= 1 ? agree : altls::Agreement(0, n);
    v.ProviderCount = n;
    describeChainInForce(v, settings, stored);
    const std::string chainState = queryValue(req, "chain");
    if (chainState == "saved") {
      v.ChainNote = fill(fill(v.T.ChainSaved, "n", std::to_string(v.ProviderCount)), "m", std::to_string(v.Agree));
    } else if (chainState == "bad") {
      v.ChainError = fill(v.T.ChainBad, "entry", cutUTF8(queryValue(req, "entry"), maxEchoedEntry));
    }
  }

  if (auto active = svc_->AutoPiecedSites(); !active.empty()) v.ActiveNote = fill(v.T.Active, "sites", joined(active));
  if (auto blocked = svc_->BlockedSites(); !blocked.empty()) v.BlockedNote = fill(v.T.Blocked, "sites", joined(blocked));

  co_await writePage(w, renderSettings(v), "settings");
}

}  // namespace tavro::pages
