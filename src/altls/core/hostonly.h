#pragma once

#include <string>
#include <string_view>

namespace tavro::altls {

// The one normalisation applied to every name that enters the bridge: trim
// white space; keep the host of host:port (bracketed IPv6 allowed); drop one
// trailing dot; lower-case. Caches and journals are keyed by its result.
std::string hostOnly(std::string_view text);
// hostOnly's result before lower-casing: a view into `text`.
std::string_view hostPart(std::string_view text);

}  // namespace tavro::altls
