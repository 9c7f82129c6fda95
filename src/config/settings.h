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
// Replaces the default providers for the rest of this process. Only test
// programs call it, first thing in main, so that a test falling back to the
// defaults asks loopback addresses instead of looking up the network's names.
void ReplaceDefaultChainRPCsForTests(std::vector<std::string> rpcs);
// The default registry contract: "0x" and 40 hex digits, checksummed.
std::string_view DefaultZoneRegistry();

}  // namespace tavro::config
