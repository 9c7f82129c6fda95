// The bridge's events as log lines: plain events as "ulvo-internet: ..." and
// warnings as "ulvo-internet WARN: ...", the same lines the launcher writes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "altls/pieces.h"
#include "altls/service.h"
#include "altls/truststore.h"

namespace tavro::bridgeapp {

// Receives one finished English sentence; `warning` marks the warnings.
using EventFunc = std::function<void(bool warning, std::string_view message)>;

// Writes each event to the process log.
EventFunc LogEvent();

// Points the service's callbacks (verified, refused, automatic pieces, trust
// changes) at `event`.
void RelayEvents(altls::Service& svc, EventFunc event);

// One line per trust-store result, in order.
std::vector<std::string> formatTrustResults(std::string_view action, const std::vector<altls::Result>& results);

// The line that says the bridge runs and where its PAC file is.
std::string StartMessage(int agreement, size_t providers, std::string_view pacURL);
// The line about piece fetching; empty when pieces are off.
std::string PiecesMessage(const altls::Pieces& p, bool autoMode);

}  // namespace tavro::bridgeapp
