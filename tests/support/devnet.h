// A local Ulvo network for tests: starts tools/devnet/devnet.js (N anvil nodes
// with the registry and zone contracts, seeded from JSON) as a child process in
// its own process group, and stops the whole group on destruction.
//
// Seed JSON (see tools/devnet/devnet.js for the full form):
//   {"zones":[{"name":"tavro","lease":[0,0]}],
//    "names":{"site.tavro":{"A":"300,127.0.0.2"},
//             "_443._tcp.site.tavro":{"TLSA":"300,3 1 1 <64 hex>"}}}
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavro::testing {

class Devnet {
 public:
  struct Options {
    int nodes = 3;
    // The seed every node gets.
    std::string seed = "{}";
    // Extra seeds applied after the common one on single nodes (index, JSON),
    // so those nodes answer differently.
    std::vector<std::pair<int, std::string>> overlays;
  };

  // Starts the network and waits (up to 120 s) for it to be deployed and seeded.
  static base::Result<std::unique_ptr<Devnet>> Start(Options opts);
  ~Devnet();
  Devnet(const Devnet&) = delete;
  Devnet& operator=(const Devnet&) = delete;

  // One http://127.0.0.1:port URL per node, in node order.
  const std::vector<std::string>& rpcUrls() const { return rpc_; }
  // The registry contract, checksummed "0x" form (the same on every node).
  const std::string& registry() const { return registry_; }
  // Zone name → zone contract (checksummed) as deployed on node 0.
  const std::map<std::string, std::string>& zones() const { return zones_; }
  // The unlocked default accounts; accounts()[0] owns the registry.
  const std::vector<std::string>& accounts() const { return accounts_; }

  // Applies a seed to the running network: to every node, or to the listed
  // node indexes only. Zones, records and leases are added or changed; a
  // null record data removes the record.
  base::Error Seed(const std::string& seedJson, const std::vector<int>& nodes = {});

  // The command that runs the devnet script: {"node", "<path>/devnet.js"}.
  static std::vector<std::string> ScriptCommand();

 private:
  Devnet() = default;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::vector<std::string> rpc_;
  std::string registry_;
  std::map<std::string, std::string> zones_;
  std::vector<std::string> accounts_;
};

}  // namespace tavro::testing
