// The bridge's failure vocabulary: the fixed error kinds every failure wraps,
// the classification that turns a failure into one plain-words explanation,
// the error page that shows it, and the self-link test behind the
// "absolute links" warning.
//
// The explanations' words live in the pages' string tables
// (data/pages/text/<lang>.json, section "explain", one entry per Kind), so an
// explanation is added with one rule below and one entry per language.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavro::altls {

// Error kinds. Callers test for them with base::Is through the wrapping chain
// and never compare texts.
inline const base::ErrorKind ErrNoPin{"this ulvo name has published no TLS key fingerprint"};
inline const base::ErrorKind ErrPinMismatch{
    "the site presented a key that does not match the one published on-chain"};
inline const base::ErrorKind ErrOriginUnreachable{"the site did not answer"};
inline const base::ErrorKind ErrResolverUnavailable{"the ulvo resolver did not answer"};
inline const base::ErrorKind ErrNameNotResolved{"this name did not resolve in the ulvo namespace"};
inline const base::ErrorKind ErrChainUnavailable{"could not establish what the chain says about this name"};
// The chain holds no record of any type for the name: nobody registered it.
inline const base::ErrorKind ErrNotRegistered{"this name is not registered in the ulvo namespace"};
inline const base::ErrorKind ErrAbsoluteLinks{"altls: the page links to itself with absolute https:// URLs"};
inline const base::ErrorKind ErrNoZones{"altls: refusing to create a certificate authority with no permitted zones"};
inline const base::ErrorKind ErrNotCovered{"altls: name is outside the permitted zones"};
inline const base::ErrorKind ErrNotAPin{"not an ulvo pin"};
inline const base::ErrorKind ErrNoPreview{"previews need Tavro Browser's own Chromium"};
inline const base::ErrorKind ErrBrowserRefusedCertificate{"the browser refused this device's certificate"};
inline const base::ErrorKind ErrHandshakeAbandoned{
    "the browser closed the connection before the TLS handshake finished"};
inline const base::ErrorKind ErrBrowserLeft{"the browser cancelled the request before the bridge finished"};
inline const base::ErrorKind errPieces{"fetching in pieces failed"};
// The network between this device and the site cut or froze the transfer,
// and fetching it in pieces did not get it through.
inline const base::ErrorKind ErrNetworkCuts{"this network cuts connections to the site"};
// Used only to stop a handshake once the ClientHello has been captured; never
// reported.
inline const base::ErrorKind errStopHandshake{"altls: client hello captured"};

// Which explanation applies: "not_registered", "zone_list_stale", "no_pin",
// "key_mismatch", "unreachable", "resolver_unavailable", "name_not_resolved",
// "chain_unavailable", "absolute_links", "network_cuts" or "other".
using Kind = std::string;

struct Diagnosis {
  altls::Kind Kind;
  // The site name, or "(unknown site)" (in Lang) when none was known.
  std::string Name;
  std::string Headline;
  std::string Detail;
  std::string WhoseMove;
  // The error that was explained, unchanged.
  base::Error Err;
  // The language of the texts: one of pageLangs.
  std::string Lang = "en";
};

// The words of one explanation in one language.
struct Explanation {
  std::string Headline;
  std::string Detail;
  std::string WhoseMove;
};

// Every Kind, in the order the rules are tested.
const std::vector<Kind>& explanationKinds();

// The words of `kind` in `lang`. A language without them (or an unknown
// language) gives the English words; an unknown kind gives "other".
const Explanation& explanationOf(std::string_view kind, std::string_view lang);

// Explains a failure in `lang` (English when unknown). Pure; the first
// matching rule decides, so an error that carries two kinds gets the
// explanation of the earlier one. `zoneListStale` turns a missing pin into
// "the app needs an update".
Diagnosis Diagnose(std::string_view name, const base::Error& err, bool zoneListStale, std::string_view lang = "en");

// The self-contained HTML error page for a diagnosis, in its language (UTF-8,
// inline style, loads nothing). Every slot is HTML-escaped; the error's own
// text, English like every error text, is folded under a "technical details"
// line.
std::string ErrorPageHTML(const Diagnosis& d);

// Escapes & < > " ' as character references.
std::string htmlEscape(std::string_view s);

// Up to three absolute "https://<name>..." links in `body`, matched with ASCII
// case folding and returned as the body's own bytes. Works on any byte string
// (positions are byte positions in the body). Empty name: no links.
std::vector<std::string> absoluteSelfLinks(std::string_view body, std::string_view name);

}  // namespace tavro::altls
