/*
 * Splits the build's provider text once, on first use, into one process-wide list.
 */
#include "config/settings.h"

#include "config/buildsettings.h"
#include "config/config.h"

namespace tavro::config {

namespace {

std::vector<std::string>& defaultChainRPCs() {
  static std::vector<std::string> rpcs = splitList(kBuildDefaultChainRPCs);
  return rpcs;
}

}  // namespace

const std::vector<std::string>& DefaultChainRPCs() { return defaultChainRPCs(); }

// Assigns into the same vector, so references handed out earlier show the new list too.
void ReplaceDefaultChainRPCsForTests(std::vector<std::string> rpcs) { defaultChainRPCs() = std::move(rpcs); }

std::string_view DefaultZoneRegistry() { return kBuildDefaultZoneRegistry; }

}  // namespace tavro::config
