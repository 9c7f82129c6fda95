// The bridge's events as English sentences: what the service reports while it
// runs (verified, refused, automatic pieces, trust changes) and the lines said
// at start-up. Both programs write them to their log the same way.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "altls/fetch/pieces.h"
#include "altls/service.h"
#include "base/error.h"

namespace tavro::clientflow {

// Receives one finished sentence; `warning` marks the warnings. Called from
// the service's serving tasks concurrently, so it must be thread-safe.
using EventFunc = std::function<void(bool warning, const std::string& message)>;

// Writes each event to the process log as "ulvo-internet: ..." or
// "ulvo-internet WARN: ...".
EventFunc LogEvent();

// True when err is (or wraps) a refusal caused by the browser's side of a
// connection: a refused certificate or an abandoned handshake.
bool isBrowserLeg(const base::Error& err);

// Points the callbacks of the service options at `event`. With quietBrowserLeg, refusals
// caused by the browser's side are not reported.
void relayEvents(altls::ServiceOptions& opts, EventFunc event, bool quietBrowserLeg = false);

// "Tavro-Internet without the VPN: on — N of M chain providers must agree; PAC at URL".
std::string StartMessage(int agreement, size_t providers, std::string_view pacURL);
// The line about piece fetching; empty when pieces are off.
std::string PiecesMessage(const altls::Pieces& p, bool autoMode);
// Which providers are asked (their hosts), for a start without a consent
// dialog that would have named them.
std::string ProvidersMessage(const std::vector<std::string>& urls);

}  // namespace tavro::clientflow
