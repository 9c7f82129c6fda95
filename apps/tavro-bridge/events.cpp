/*
 * Turns a service's callbacks and settings into finished log sentences. RelayEvents installs the
 * callbacks, each of which builds its text and hands it with a warning flag to one EventFunc, such
 * as the one LogEvent returns. The remaining functions only build strings, and the trust callback
 * uses one of them to get its lines.
 */
#include "events.h"

#include "base/gofmt.h"
#include "base/log.h"

namespace tavro::bridgeapp {

EventFunc LogEvent() {
  return [](bool warning, std::string_view message) {
    base::Logf(warning ? "ulvo-internet WARN: %s" : "ulvo-internet: %s", message);
  };
}

// Each callback holds its own copy of event, so it stays callable after this function returns.
// Assigning replaces a callback set earlier.
void RelayEvents(altls::Service& svc, EventFunc event) {
  svc.OnVerified = [event](const std::string& name, const altls::PinSet& pins) {
    event(false, base::Sprintf("%s verified against the chain — key %s", name, pins.String()));
  };
  svc.OnError = [event](const std::string& name, const base::Error& err) {
    event(true, base::Sprintf("%s refused: %v", name.empty() ? "(unknown site)" : name, err.text()));
  };
  svc.OnAutoPieces = [event](const std::string& name, altls::PieceState state) {
    // Only these two states produce a line; a change to another state passes silently.
    if (state == altls::StatePieced) {
      event(false, name + ": this network cut the connection short — fetching it in pieces");
    } else if (state == altls::StateBlocked) {
      event(true, name + ": pieces did not get through either — this network is blocking it, " +
                      "and the app has stopped trying so as not to make it worse");
    }
  };
  svc.OnTrustChange = [event](const std::string& action, const std::vector<altls::Result>& results) {
    for (const auto& line : formatTrustResults(action, results)) event(false, line);
  };
}

// Done is tested first, then Skipped, so a result with neither flag counts as failed. Detail
// appears only for skipped and failed results.
std::vector<std::string> formatTrustResults(std::string_view action, const std::vector<altls::Result>& results) {
  std::vector<std::string> lines;
  lines.reserve(results.size());
  for (const auto& r : results) {
    if (r.Done) {
      lines.push_back(base::Sprintf("%s: %s — done", r.Store, action));
    } else if (r.Skipped) {
      lines.push_back(base::Sprintf("%s: skipped — %s", r.Store, r.Detail));
    } else {
      lines.push_back(base::Sprintf("%s: FAILED — %s", r.Store, r.Detail));
    }
  }
  return lines;
}

std::string StartMessage(int agreement, size_t providers, std::string_view pacURL) {
  return base::Sprintf("Tavro-Internet without the VPN: on — %d of %d chain providers must agree; PAC at %s",
                       agreement, providers, pacURL);
}

std::string PiecesMessage(const altls::Pieces& p, bool autoMode) {
  // The empty string means there is nothing to report, so a caller tests for it before logging.
  if (!p.On()) return "";
  return base::Sprintf("fetching in pieces, %s: %d bytes, %d at a time, %v apart",
                       autoMode ? "only for sites this network freezes" : "on for every site", p.Size, p.Parallel,
                       p.Delay);
}

}  // namespace tavro::bridgeapp
