// Defaults that are settings of the build: the chain providers and the
// registry contract used when neither the environment nor a stored choice
// names them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavro::config {

// The default JSON-RPC providers (https) of the test network that hosts the
// registry, in order.
const std::vector<std::string>& DefaultChainRPCs();
// The default registry contract: "0x" and 40 hex digits, checksummed.
std::string_view DefaultZoneRegistry();

}  // namespace tavro::config
