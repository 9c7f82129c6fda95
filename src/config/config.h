// The shared settings record and the environment that fills it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavro::config {

// The settings this program sets or reads.
struct Client {
  std::string StateDir;
  std::vector<std::string> UlvoChainRPCs;
  std::string UlvoZoneRegistry;
  // Required agreement; 0 means the chain reader's default rule.
  int UlvoChainMinAgree = 0;
};

inline constexpr std::string_view kEnvStateDir = "ULVO_STATE_DIR";
inline constexpr std::string_view kEnvChainRPCs = "ULVO_CHAIN_RPC_URLS";
inline constexpr std::string_view kEnvZoneRegistry = "ULVO_CHAIN_ZONE_REGISTRY";

// A Client from the environment: the state directory, the provider URLs and
// the registry address; everything else zero.
Client DirectFromEnv();
// "ULVO_STATE_DIR" when set and not empty, else defaultStateDir().
std::string ResolveStateDir();
// The home directory joined with ".ulvo" (".ulvo" when there is no home).
std::string defaultStateDir();
// `v` when not empty; otherwise the entries of the environment variable `key`,
// split at ",", trimmed, empty entries dropped.
std::vector<std::string> orList(std::vector<std::string> v, std::string_view key);
// The same splitting rule for a text.
std::vector<std::string> splitList(std::string_view text);

}  // namespace tavro::config
