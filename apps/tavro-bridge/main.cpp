// tavro-bridge: the Ulvo bridge in direct mode for a browser you start
// yourself (and for benchmarks). It prints what the browser needs, logs every
// event as one line and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>

#include "altls/localca.h"
#include "altls/service.h"
#include "base/log.h"
#include "clientflow/direct.h"
#include "config/config.h"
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
  // Every thread the service starts inherits this mask, so the signals reach
  // only the sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  config::Client cfg;
  cfg.StateDir = o.stateDir;
  cfg.UlvoChainRPCs = o.rpcs;
  cfg.UlvoZoneRegistry = o.registry;
  cfg.UlvoChainMinAgree = o.agree;

  // The user started it, so there is no consent to ask; otherwise it comes up
  // as the launcher's bridge does, the flags replacing what they name.
  std::vector<clientflow::DirectOption> options{clientflow::WithStartedByUser(), clientflow::WithHTTPSUpgrade(),
                                                clientflow::WithCheckPage(), clientflow::WithProxyListen(o.proxyListen)};
  if (!o.zones.empty()) options.push_back(clientflow::WithZones(o.zones));
  if (o.ownCA) {
    options.push_back(clientflow::WithOwnBrowserCA());
  } else {
    options.push_back(clientflow::WithoutTrustedCA());
  }
  if (auto pieces = bridgeapp::PiecesFromFlags(o)) {
    options.push_back(clientflow::WithPieces(pieces->first, pieces->second));
  }

  auto started = clientflow::StartUlvoDirect(cfg, 0, "", clientflow::LogEvent(), std::move(options));
  if (!started) {
    base::Logf("tavro-bridge: %v", started.error());
    return 1;
  }
  std::shared_ptr<altls::Service> svc = started->service;

  std::string host = bridgeapp::HostOf(o.proxyListen);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  say("proxy", host + ":" + std::to_string(svc->ProxyPort()));
  say("pac-url", started->pacURL);
  if (svc->ProxyCA) {
    say("spki-list", joinComma(svc->ProxyCA->SPKIHashes()));
    say("root-cert", svc->ProxyCA->Dir() + "/root.crt");
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);
  base::Logf("tavro-bridge: stopping on %s", sig == SIGINT ? "SIGINT" : "SIGTERM");
  svc->Stop();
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
