/*
 * Gathers what the service knows about one name into a flat report and renders that report as
 * JSON. The input may be a pasted URL or a bare host, and is first reduced to the name used for
 * the later lookups. The report is then filled from the options, the reserved names of a running
 * service, the check journal, the chain source and the proxy authority. A source that is absent
 * leaves its fields at their defaults, and the JSON omits most such fields.
 */
#include "altls/nameinfo.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <nlohmann/json.hpp>

#include "altls/lookup/chaincalls.h"
#include "altls/report/checkrecords.h"
#include "altls/core/hostonly.h"
#include "altls/front/proxyfront.h"
#include "altls/service.h"

namespace tavro::altls {

namespace {

// RFC 3339 in UTC without fractional seconds.
std::string utcText(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's struct, where gmtime would share a static one between threads.
  // With a four-digit year the text has 20 characters, well within the buffer.
  gmtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace

nlohmann::ordered_json ToJSON(const NameReport& r) {
  // The ordered type keeps insertion order, so the order of the statements below is the order of
  // the keys in the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = r.Name;
  j["in_zone"] = r.InZone;
  if (r.Local) j["local"] = true;
  // Written even when false, unlike the optional fields, so a reader can tell an unchecked name
  // from one that failed its check.
  j["known"] = r.Known;
  j["verified"] = r.Verified;
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  str("problem", r.Problem);
  str("problem_kind", r.ProblemKind);
  str("problem_title", r.ProblemTitle);
  if (!r.Keys.empty()) j["keys"] = r.Keys;
  str("checked_at", r.CheckedAt);
  str("record_link", r.RecordLink);
  str("record_hex", r.RecordHex);
  str("record_text", r.RecordText);
  str("addr", r.Addr);
  str("addr_hex", r.AddrHex);
  str("addr_text", r.AddrText);
  str("addr_owner", r.AddrOwner);
  if (r.Agree != 0) j["agree"] = r.Agree;
  if (r.Providers != 0) j["providers"] = r.Providers;
  if (!r.ProviderHosts.empty()) j["provider_hosts"] = r.ProviderHosts;
  str("registry", r.Registry);
  str("registry_link", r.RegistryLink);
  str("authority", r.Authority);
  str("check_url", r.CheckURL);
  return j;
}

std::string ToJSONText(const NameReport& r) {
  // The name may come from arbitrary input, and dump throws on invalid UTF-8 by default; the
  // replace handler writes U+FFFD instead. The -1 keeps the text on one line.
  return ToJSON(r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string nameOfURL(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (size_t sep = t.find("://"); sep != std::string_view::npos) {
    // As a browser's address bar takes a URL: a space, "|" or a non-ASCII
    // byte in the path or query does not make it something else. The host
    // is what lies between "://" (after any user part) and the path.
    auto isSchemeChar = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    };
    const std::string_view scheme = t.substr(0, sep);
    std::string_view authority = t.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // Control bytes anywhere, or a host that no URL could have: the text is
    // no URL, and is kept whole.
    auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    auto badInHost = [](char c) { return c == ' ' || c == '|' || c == '"' || c == '<' || c == '>' || c == '\\'; };
    // The empty test comes first because front() on an empty view is undefined; text that begins
    // with "://" therefore fails here.
    const bool url = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                     std::all_of(scheme.begin(), scheme.end(), isSchemeChar) &&
                     std::none_of(t.begin(), t.end(), control) &&
                     std::none_of(authority.begin(), authority.end(), badInHost);
    return hostOnly(url ? authority : t);
  }
  // Without a scheme the text up to the first "/", "?" or "#" is taken, so "host/path?x" gives
  // "host".
  return hostOnly(t.substr(0, t.find_first_of("/?#")));
}

NameReport NameInfo(const Service& svc, std::string_view name) {
  const ServiceOptions& opts = svc.Options();
  const std::shared_ptr<ChainPins>& chain = opts.Chain;
  NameReport r;
  r.Name = nameOfURL(name);
  r.InZone = inZones(r.Name, opts.Zones);

  // Reserved names count only while the service runs. The check page's URL is reported whichever
  // name was asked about, while Local needs an exact match.
  if (svc.Running()) {
    for (const auto& n : svc.ReservedNames()) {
      if (n == kCheckPageName) r.CheckURL = "https://" + std::string(kCheckPageName) + "/";
      if (n == r.Name) r.Local = true;
    }
  }

  std::shared_ptr<checkJournal> j = svc.Journal();
  if (j && !r.Name.empty()) {
    if (auto entry = j->lookup(r.Name)) {
      auto withRecords = withRecordLinks(chain.get(), {*entry});
      // This refers into the vector above, which must stay alive as long as the entry is read.
      const checkEntry& e = withRecords.front();
      r.Known = true;
      r.Verified = e.Verified;
      r.Problem = e.Problem;
      if (!e.Verified) r.ProblemKind = e.Kind;
      r.Keys = e.Digests;
      r.RecordLink = e.RecordLink;
      r.RecordHex = e.RecordHex;
      r.RecordText = e.RecordText;
      r.AddrHex = e.AddrHex;
      r.AddrText = e.AddrText;
      r.AddrOwner = e.AddrOwner;
      r.CheckedAt = utcText(e.At);
      // The address is filled in only for a verified name, and stays empty if the chain source has
      // no record or its data does not decode.
      if (chain && e.Verified) {
        if (auto rec = chain->AddrRecordOf(r.Name)) {
          if (auto addr = addrFromRdata(rec->Raw)) r.Addr = addr->ip;
        }
      }
    }
  }

  // These fields describe the chain source itself and not the name, so they are set even for a
  // name the journal does not know.
  if (chain) {
    auto [urls, agree] = chain->Providers();
    r.Agree = agree;
    r.Providers = static_cast<int>(urls.size());
    r.ProviderHosts = hostsOfURLs(urls);
    r.Registry = chain->Registry;
    r.RegistryLink = explorerFor(chain.get());
  }
  if (auto ca = svc.ProxyAuthority()) r.Authority = ca->RootFingerprint();
  return r;
}

}  // namespace tavro::altls
