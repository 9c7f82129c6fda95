#include "clientflow/events.h"

#include "altls/core/diagnosis.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "clientflow/prose.h"
#include "clientflow/trust.h"

namespace tavro::clientflow {

EventFunc LogEvent() {
  return [](bool warning, const std::string& message) {
    // The sentence goes in as an argument, not as the format, so a percent sign in a site name or
    // error text is printed as it is.
    base::Logf(warning ? "ulvo-internet WARN: %s" : "ulvo-internet: %s", message);
  };
}

bool isBrowserLeg(const base::Error& err) {
  return base::Is(err, altls::ErrBrowserRefusedCertificate) || base::Is(err, altls::ErrHandshakeAbandoned);
}

void relayEvents(altls::ServiceOptions& opts, EventFunc event, bool quietBrowserLeg) {
  opts.OnVerified = [event](const std::string& name, const altls::PinSet& pins) {
    event(false, base::Sprintf("%s verified against the chain — key %s", name, pins.String()));
  };
  opts.OnError = [event, quietBrowserLeg](const std::string& name, const base::Error& err) {
    if (quietBrowserLeg && isBrowserLeg(err)) return;
    event(true, base::Sprintf("%s refused: %v", name.empty() ? "(unknown site)" : name, err.text()));
  };
  opts.OnAutoPieces = [event](const std::string& name, altls::PieceState state) {
    if (state == altls::StatePieced) {
      event(false, name + ": this network cut the connection short — fetching it in pieces");
    } else if (state == altls::StateBlocked) {
      event(true, name + ": pieces did not get through either — this network is blocking it, " +
                      "and the app has stopped trying so as not to make it worse");
    }
  };
  opts.OnTrustChange = [event](const std::string& action, const std::vector<altls::Result>& results) {
    for (const auto& line : formatTrustResults(action, results)) event(false, line);
  };
}

std::string StartMessage(int agreement, size_t providers, std::string_view pacURL) {
  return base::Sprintf("Tavro-Internet without the VPN: on — %d of %d chain providers must agree; PAC at %s",
                       agreement, providers, pacURL);
}

std::string PiecesMessage(const altls::Pieces& p, bool autoMode) {
  if (!p.On()) return "";
  return base::Sprintf("fetching in pieces, %s: %d bytes, %d at a time, %v apart",
                       autoMode ? "only for sites this network freezes" : "on for every site", p.Size, p.Parallel,
                       p.Delay);
}

// Names hosts instead of full URLs, since a path or query can hold an access key.
std::string ProvidersMessage(const std::vector<std::string>& urls) {
  std::string hosts;
  for (const auto& h : hostsOf(urls)) hosts += (hosts.empty() ? "" : ", ") + h;
  return base::Sprintf("the chain providers asked: %s", hosts);
}

}  // namespace tavro::clientflow
