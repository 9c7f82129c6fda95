// The local Ulvo network of the benchmarks that run the whole service, and
// the service reading it as the product does in direct mode.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "altls/authority/localca.h"
#include "altls/service.h"
#include "support/devnet.h"

namespace tavro::bench {

// The one zone the benchmarks' names are in.
extern const std::vector<std::string> kZones;

// Three anvil providers agreeing on the zone "ulvo" and, for each of
// `names`, the address `addr` and the key `pin` for port 443.
std::unique_ptr<tavro::testing::Devnet> StartNetwork(const std::vector<std::string>& names, const std::string& addr,
                                                     const std::string& pin);

// The local authority of the zone, its state in `stateDir`.
std::shared_ptr<altls::LocalCA> OpenCA(const std::string& stateDir);

// A started service reading `net` in direct mode for the zone, with a chain
// reader of its own; `opts` gives the rest.
std::unique_ptr<altls::Service> StartService(const tavro::testing::Devnet& net, altls::ServiceOptions opts);

// The service's proxy front as host:port.
std::string ProxyAddr(const altls::Service& service);

}  // namespace tavro::bench
