/*
 * Turns the command line into one BridgeOptions, over values taken from the environment, and
 * derives the piece settings from it. ParseArgs seeds the options from the environment, then hands
 * each flag's value to a setter from valueFlags, which checks it and writes it straight into those
 * options. The first error ends the parse, so half-filled options never reach the caller.
 * PiecesFromFlags runs later on the finished options, because it needs the final state directory
 * to fill in what the piece flags left out.
 */
#include "options.h"

#include <charconv>
#include <functional>
#include <map>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "altls/lookup/chainpins.h"
#include "base/gofmt.h"
#include "clientflow/stored.h"
#include "base/hostport.h"

namespace tavro::bridgeapp {

namespace {

// The whole text must be the number: from_chars stops at the first character it can't use, so
// "12x" leaves ptr short of the end and is refused. A leading "+" or space, an empty text and a
// value beyond int64_t give nothing as well.
std::optional<int64_t> nonNegative(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Splits at the last colon, so "[::1]:80" yields port 80, while "[::1]" fails because "1]" is not
// a number. An empty host (":80") is refused; port 0 passes.
bool hasPort(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (hostport.find(':') != colon && hostport.front() != '[') return false;  // bare IPv6 literal
  auto port = nonNegative(hostport.substr(colon + 1));
  return port && *port <= 65535;
}

// The bridge serves this device only: its leaves and its proxy are not for
// other machines.
bool loopback(const std::string& host) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  return host == "localhost" || (!ec && addr.is_loopback());
}

}  // namespace

std::string HostOf(std::string_view hostport) { return base::HostOf(hostport); }

// Defaults and ranges are written out in this text, so a change to kDefaultProxyListen or to a
// flag's checks has to be repeated here.
std::string Usage() {
  return R"(usage: tavro-bridge [flags]

Runs the Ulvo bridge on this machine for a browser you start yourself: a
loopback proxy with a PAC file that sends only the network's zones to it. Each
site is checked against the key pin published in the registry contract, read
from several JSON-RPC providers that must agree; https is terminated with
short-lived leaves from a local, name-constrained authority.

On start it prints the PAC URL, the SPKI list for Chromium's
--ignore-certificate-errors-spki-list and the path of the authority's root
certificate (import it into Firefox to use that browser). Every event goes to
standard error as one log line. SIGINT or SIGTERM stops it.

Without flags it uses what the launcher uses: the providers of the
environment when both variables are set, else the provider choice stored in
the state directory (file ulvo_direct_chain, written by the settings page),
else the built-in defaults; and the stored piece choice (ulvo_direct_pieces).
It asks no consent (you started it) but logs which providers it asks.

flags (a flag replaces the environment variable named with it):
  --rpc URL[,URL...]     JSON-RPC providers, https or http to this machine
                                                      (ULVO_CHAIN_RPC_URLS)
  --registry ADDRESS     registry contract address    (ULVO_CHAIN_ZONE_REGISTRY)
                         (providers and registry are used only together)
  --state-dir DIR        state directory, holds the authority in altls-ca
                         and the stored choices   (ULVO_STATE_DIR, else ~/.ulvo)
  --agree N              providers that must give the same answer (default 2,
                         at most the number of providers); a stored provider
                         choice keeps its own
  --zones LIST           zones the proxy serves (default ulvo,tavro,rt)
  --listen HOST:PORT     preferred proxy address, on a loopback host (default
                         127.0.0.1:47101; another free port on the same host when
                         it is busy)
  --no-ca                no local authority: tunnels pass through to the
                         verified origins end to end
  --resolver HOST:PORT   resolver mode: read pins (TLSA) and addresses from
                         the validating DNS resolver at HOST:PORT on this
                         machine, over TCP, instead of the chain (providers
                         and registry, when given, still supply the pins).
                         There is no proxy and no PAC file: the bridge prints
                         the addresses of its plain-HTTP listener (http) and
                         its TLS listener (https), to which names of the
                         zones must be sent; --listen gives their host
  --pieces MODE          auto: in pieces only for sites whose transfers
                         stall; on: always; off: never (default: the stored
                         choice, else auto)
  --piece-size BYTES     size of a piece (default 14000; 1024 to 65536)
  --piece-parallel N     pieces at a time (default 8; 1 to 16)
  --piece-delay DURATION pause before each piece (default 0s; at most 5s)
  -h, --help             this text
)";
}

using Setter = std::function<base::Error(const std::string&)>;

// --rpc: each entry must be a provider the settings page would take; one
// that reaches an earlier one's provider is reported and asked once at start.
base::Error setProviders(BridgeOptions& o, const std::string& v) {
  // Replaces the environment's list as a whole; nothing is merged. Repeated entries stay in
  // o.rpcs.
  o.rpcs = config::splitList(v);
  for (const auto& url : o.rpcs) {
    // Parsing one entry must give back exactly that entry. Text that ParseProviders would alter,
    // split or drop is refused here instead of being used in another form.
    auto parsed = altls::ParseProviders(url);
    if (!parsed || parsed->size() != 1 || parsed->front() != url) {
      return base::Errorf("--rpc wants https URLs (or http to this machine), not %q", url);
    }
  }
  // The limit counts distinct providers, so repeating one doesn't use up a place.
  if (altls::distinctProviders(o.rpcs).urls.size() > altls::maxProviders) {
    return base::Errorf("--rpc takes at most %d providers", altls::maxProviders);
  }
  return {};
}

// The flags that take a value, each with what it does to `o`.
std::map<std::string, Setter, std::less<>> valueFlags(BridgeOptions& o) {
  // Builds a setter for a numeric flag: it parses the value, reports a bad one under the flag's
  // name and passes a good one to `assign`. `flag` is kept as a view, so it must be a string
  // literal or something else that lives as long as the setter.
  auto count = [](std::string_view flag, auto assign) -> Setter {
    return [flag, assign](const std::string& v) -> base::Error {
      auto n = nonNegative(v);
      if (!n) return base::Errorf("%s wants a whole number, not %q", flag, v);
      assign(*n);
      return {};
    };
  };
  return {
      {"--rpc", [&](const std::string& v) { return setProviders(o, v); }},
      {"--registry",
       [&](const std::string& v) -> base::Error {
         o.registry = v;
         return {};
       }},
      {"--state-dir",
       [&](const std::string& v) -> base::Error {
         if (v.empty()) return base::Error::New("--state-dir wants a directory");
         o.stateDir = v;
         return {};
       }},
      {"--agree", count("--agree", [&](int64_t n) { o.agree = static_cast<int>(std::min<int64_t>(n, 1000)); })},
      {"--zones",
       [&](const std::string& v) -> base::Error {
         o.zones = config::splitList(v);
         if (o.zones.empty()) return base::Error::New("--zones wants at least one zone");
         return {};
       }},
      {"--listen",
       [&](const std::string& v) -> base::Error {
         if (!hasPort(v)) return base::Errorf("--listen wants host:port, not %q", v);
         // The port is checked first, so HostOf works on text already known to have the host:port
         // form.
         if (!loopback(HostOf(v))) return base::Errorf("--listen wants a loopback address, not %q", v);
         o.proxyListen = v;
         return {};
       }},
      {"--resolver",
       [&](const std::string& v) -> base::Error {
         if (!hasPort(v)) return base::Errorf("--resolver wants host:port, not %q", v);
         // The bridge takes the resolver's word for every key and cannot
         // tell a forged answer from a validated one, so the resolver must
         // be one of this machine's own.
         if (!loopback(HostOf(v))) return base::Errorf("--resolver wants a resolver on this machine, not %q", v);
         o.resolver = v;
         return {};
       }},
      {"--pieces",
       [&](const std::string& v) -> base::Error {
         if (v != "auto" && v != "on" && v != "off") return base::Errorf("--pieces is auto, on or off, not %q", v);
         o.piecesMode = v;
         return {};
       }},
      {"--piece-size", count("--piece-size", [&](int64_t n) { o.pieceSize = n; })},
      {"--piece-parallel", count("--piece-parallel", [&](int64_t n) { o.pieceParallel = n; })},
      {"--piece-delay",
       [&](const std::string& v) -> base::Error {
         // Zero is a valid pause, and being set it still counts as a given piece flag in
         // PiecesFromFlags.
         auto d = base::ParseDuration(v);
         if (!d || *d < base::Duration::zero()) return base::Errorf("--piece-delay wants a duration such as 250ms, not %q", v);
         o.pieceDelay = *d;
         return {};
       }},
  };
}

// Flags are taken from left to right, so the last of several equal flags wins.
base::Result<BridgeOptions> ParseArgs(const std::vector<std::string>& args, const config::Client& env) {
  BridgeOptions o;
  o.stateDir = env.StateDir;
  o.rpcs = env.UlvoChainRPCs;
  o.registry = env.UlvoZoneRegistry;
  o.agree = env.UlvoChainMinAgree;

  const auto valued = valueFlags(o);

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Parsing goes on after --help, so a bad flag elsewhere on the line is still reported as an
    // error.
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      continue;
    }
    if (arg == "--no-ca") {
      o.ownCA = false;
      continue;
    }
    // Both "--agree=3" and "--agree 3" work. Without "=", eq is npos and substr gives the whole
    // argument as the name. Only the first "=" splits, so a URL value may contain more of them.
    size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    auto it = valued.find(name);
    if (it == valued.end()) return base::Fail(base::Errorf("unknown flag %q", arg));
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken as the value even if it begins with "--", and the increment
      // keeps the loop from reading it again as a flag.
      value = args[++i];
    } else {
      return base::Fail(base::Errorf("%s wants a value", name));
    }
    if (base::Error err = it->second(value)) return base::Fail(err);
  }

  // Checked after the loop so that the order of --pieces and --piece-size doesn't matter. An unset
  // size doesn't equal 0, and an unset mode counts as not "off".
  if (o.pieceSize == 0 && o.piecesMode != "off") {
    return base::Fail(base::Error::New("--piece-size 0 turns pieces off: use --pieces off"));
  }
  return o;
}

std::optional<std::pair<std::string, altls::Pieces>> PiecesFromFlags(const BridgeOptions& o) {
  // These test whether a flag was given, not its value: an explicit 0 is still a given flag.
  if (!o.piecesMode && !o.pieceSize && !o.pieceParallel && !o.pieceDelay) return std::nullopt;
  std::string mode = o.piecesMode.value_or(clientflow::LoadPiecesMode(o.stateDir));
  // With mode "off" the other piece flags have no effect.
  if (mode == "off") return std::pair{mode, altls::Pieces{}};
  altls::Pieces p = clientflow::LoadPieces(o.stateDir);
  // The stored pieces may be off while the mode asks for them, as with "--pieces on"; the defaults
  // then give the flags below a usable base.
  if (!p.On()) p = altls::DefaultPieces;
  if (o.pieceSize) p.Size = *o.pieceSize;
  if (o.pieceParallel) p.Parallel = *o.pieceParallel;
  if (o.pieceDelay) p.Delay = *o.pieceDelay;
  // Normalized last, so that it sees stored values and flags combined.
  return std::pair{mode, p.Normalized()};
}

}  // namespace tavro::bridgeapp
