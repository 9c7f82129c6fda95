/*
 * Serves the build's defaults; the provider text is split once, on first use, and later calls
 * share that list.
 */
#include "config/settings.h"

#include "config/buildsettings.h"
#include "config/config.h"

namespace tavro::config {

const std::vector<std::string>& DefaultChainRPCs() {
  static const std::vector<std::string> rpcs = splitList(kBuildDefaultChainRPCs);
  return rpcs;
}

std::string_view DefaultZoneRegistry() { return kBuildDefaultZoneRegistry; }

}  // namespace tavro::config
