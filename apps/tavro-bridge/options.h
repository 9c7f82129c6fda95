// The bridge command's settings: flags over the launcher's environment
// variables over the defaults.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "altls/fetch/pieces.h"
#include "base/error.h"
#include "config/config.h"

namespace tavro::bridgeapp {

// The proxy front's preferred address; another free port is taken when busy.
inline constexpr std::string_view kDefaultProxyListen = "127.0.0.1:47101";

struct BridgeOptions {
  std::string stateDir;
  std::vector<std::string> rpcs;
  std::string registry;
  // Providers that must return the same answer; 0 means the default rule.
  int agree = 0;
  // Empty: the default zones.
  std::vector<std::string> zones;
  std::string proxyListen{kDefaultProxyListen};
  // Resolver mode: pins and addresses come from the validating DNS resolver
  // at this host:port on this machine instead of the chain, and the bridge
  // offers its two listeners (plain HTTP and TLS) instead of a proxy front.
  // Empty: direct mode.
  std::string resolver;
  // Terminate tunnels with leaves from the local authority in the state
  // directory; without it tunnels are passed through to the verified origins.
  bool ownCA = true;
  // Piece flags; those not given come from the stored choice.
  std::optional<std::string> piecesMode;
  std::optional<int64_t> pieceSize;
  std::optional<int64_t> pieceParallel;
  std::optional<base::Duration> pieceDelay;
  bool help = false;
};

// The piece mode and settings the flags ask for, the stored choice in
// `stateDir` filling what they leave out; nothing when no piece flag was
// given (the stored choice applies as it is).
std::optional<std::pair<std::string, altls::Pieces>> PiecesFromFlags(const BridgeOptions& o);

// Parses the arguments (without the program name). `env` holds what the
// environment said (config::DirectFromEnv); a flag replaces its variable.
base::Result<BridgeOptions> ParseArgs(const std::vector<std::string>& args, const config::Client& env);

// The --help text.
std::string Usage();

// The host part of a host:port address (brackets of an IPv6 host removed).
std::string HostOf(std::string_view hostport);

}  // namespace tavro::bridgeapp
