// Trust-store results as log lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "altls/authority/truststore.h"

namespace tavro::clientflow {

// One line per result, in order: "<store>: <action> — done",
// "<store>: skipped — <detail>" or "<store>: FAILED — <detail>".
std::vector<std::string> formatTrustResults(std::string_view action, const std::vector<altls::Result>& results);

}  // namespace tavro::clientflow
