// The proxy auto-configuration file handed to the browser: it sends the zones'
// names (and nothing else) to the local proxy front.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavro::altls {

// Builds the PAC text for `zones`, pointing at `proxyAddr` (host:port such as
// 127.0.0.1:47101). Names outside the zones get `fallback`, or "DIRECT" when the
// fallback is blank. Zones that normalise to nothing or that hold a quote,
// backslash or line feed are left out, so no zone can break out of the script.
std::string PAC(const std::vector<std::string>& zones, std::string_view proxyAddr, std::string_view fallback);

}  // namespace tavro::altls
