// tavro-bridge: the Ulvo bridge in direct mode for a browser you start
// yourself (and for benchmarks). It prints what the browser needs, logs every
// event as one line and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>

#include "altls/activate.h"
#include "altls/chainpins.h"
#include "altls/localca.h"
#include "altls/service.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "config/config.h"
#include "events.h"
#include "options.h"

namespace {

using namespace tavro;

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Prints one "key: value" line on standard output at once, so a script that
// waits for it sees it while the bridge runs.
void say(std::string_view key, std::string_view value) {
  std::printf("%.*s: %.*s\n", static_cast<int>(key.size()), key.data(), static_cast<int>(value.size()),
              value.data());
  std::fflush(stdout);
}

int run(const bridgeapp::BridgeOptions& o) {
  bridgeapp::EventFunc event = bridgeapp::LogEvent();
  auto warn = [&](std::string_view text) { event(true, text); };

  // Every thread the service starts inherits this mask, so the signals reach
  // only the sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto chain = std::make_shared<altls::ChainPins>(o.rpcs, o.registry, o.agree);

  altls::Service svc;
  svc.Direct = true;
  svc.Zones = o.zones;
  svc.Listen = bridgeapp::HostOf(o.proxyListen);
  svc.ProxyListen = o.proxyListen;
  svc.Pieces = o.pieces;
  svc.PiecesAuto = o.piecesMode == "auto";
  svc.Chain = chain;
  svc.UpgradeHTTP = true;
  svc.CheckPage = true;
  if (o.ownCA) svc.ProxyCA = altls::OwnBrowserCA(o.stateDir, o.zones, warn);
  bridgeapp::RelayEvents(svc, event);

  if (base::Error err = svc.Start()) {
    base::Logf("tavro-bridge: %v", err);
    return 1;
  }

  std::string host = bridgeapp::HostOf(o.proxyListen);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const std::string proxy = host + ":" + std::to_string(svc.ProxyPort());
  const std::string pacURL = "http://" + proxy + "/proxy.pac";
  auto [urls, agree] = chain->Providers();
  event(false, bridgeapp::StartMessage(altls::Agreement(agree, static_cast<int>(urls.size())), urls.size(), pacURL));
  if (std::string pieces = bridgeapp::PiecesMessage(svc.Pieces, svc.PiecesAuto); !pieces.empty()) {
    event(false, pieces);
  }

  say("proxy", proxy);
  say("pac-url", pacURL);
  if (svc.ProxyCA) {
    say("spki-list", joinComma(svc.ProxyCA->SPKIHashes()));
    say("root-cert", svc.ProxyCA->Dir() + "/root.crt");
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);
  base::Logf("tavro-bridge: stopping on %s", sig == SIGINT ? "SIGINT" : "SIGTERM");
  svc.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = bridgeapp::ParseArgs(args, config::DirectFromEnv());
  if (!opts) {
    std::fprintf(stderr, "tavro-bridge: %s\n(tavro-bridge --help lists the flags)\n", opts.error().text().c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(bridgeapp::Usage().c_str(), stdout);
    return 0;
  }
  return run(*opts);
}
