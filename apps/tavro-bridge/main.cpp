// tavro-bridge: the Ulvo bridge for a browser you start yourself (and for
// benchmarks), in direct mode or, with --resolver, in resolver mode. It prints what the browser needs, logs every
// event as one line and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <pthread.h>

#include "altls/authority/activate.h"
#include "altls/lookup/chainpins.h"
#include "altls/authority/localca.h"
#include "altls/service.h"
#include "base/log.h"
#include "base/gofmt.h"
#include "clientflow/direct.h"
#include "clientflow/events.h"
#include "clientflow/prose.h"
#include "clientflow/stored.h"
#include "config/config.h"
#include "options.h"

namespace {

using namespace tavro;

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

std::string hostPort(std::string host, int port) {
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

// Prints one "key: value" line on standard output at once, so a script that
// waits for it sees it while the bridge runs.
void say(std::string_view key, std::string_view value) {
  std::printf("%.*s: %.*s\n", static_cast<int>(key.size()), key.data(), static_cast<int>(value.size()),
              value.data());
  std::fflush(stdout);
}

// Direct mode, as the launcher's bridge comes up (the flags replacing what
// they name): prints the proxy, the PAC URL and the authority.
std::shared_ptr<altls::Service> startDirect(const bridgeapp::BridgeOptions& o) {
  config::Client cfg;
  cfg.StateDir = o.stateDir;
  cfg.UlvoChainRPCs = o.rpcs;
  cfg.UlvoZoneRegistry = o.registry;
  cfg.UlvoChainMinAgree = o.agree;

  // The user started it, so there is no consent to ask.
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
    return nullptr;
  }
  std::shared_ptr<altls::Service> svc = started->service;
  say("proxy", hostPort(bridgeapp::HostOf(o.proxyListen), svc->ProxyPort()));
  say("pac-url", started->pacURL);
  if (const auto& ca = svc->Options().ProxyCA) {
    say("spki-list", joinComma(ca->SPKIHashes()));
    say("root-cert", ca->Dir() + "/root.crt");
  }
  return svc;
}

// Resolver mode: pins and addresses from the resolver (pins from the chain
// when providers and registry are given as well). There is no proxy front:
// prints the plain-HTTP and the TLS listener and the authority.
std::shared_ptr<altls::Service> startResolver(const bridgeapp::BridgeOptions& o) {
  clientflow::EventFunc event = clientflow::LogEvent();
  altls::WarnFunc warn = [event](std::string_view text) { event(true, std::string(text)); };
  const std::vector<std::string> zones = o.zones.empty() ? clientflow::DefaultAltTLSZones() : o.zones;

  altls::ServiceOptions so;
  so.Direct = false;
  so.ResolverAddr = o.resolver;
  so.Zones = zones;
  so.Listen = bridgeapp::HostOf(o.proxyListen);
  std::string mode = clientflow::LoadPiecesMode(o.stateDir);
  altls::Pieces pieces = clientflow::piecesFor(o.stateDir);
  if (auto flags = bridgeapp::PiecesFromFlags(o)) std::tie(mode, pieces) = *flags;
  so.Pieces = mode == "off" ? altls::Pieces{} : pieces;
  so.PiecesAuto = mode == "auto";
  if (!o.rpcs.empty() && !o.registry.empty()) {
    // One provider must not count twice towards an agreement.
    altls::DistinctProviders rpcs = altls::distinctProviders(o.rpcs);
    for (const auto& url : rpcs.repeated) {
      warn(base::Sprintf("the chain provider %s is configured more than once — it is asked once",
                         clientflow::hostsOf({url}).front()));
    }
    so.Chain = std::make_shared<altls::ChainPins>(std::move(rpcs.urls), o.registry, o.agree);
  }
  if (o.ownCA) {
    so.CA = altls::OwnBrowserCA(o.stateDir, zones, warn);
    if (!so.CA) return nullptr;
  }
  clientflow::relayEvents(so, event);
  auto svc = std::make_shared<altls::Service>(std::move(so));
  if (base::Error err = svc->Start()) {
    base::Logf("tavro-bridge: %v", err);
    return nullptr;
  }
  auto [httpPort, httpsPort] = svc->Ports();
  event(false, base::Sprintf("bridge up in resolver mode: pins %sfrom the resolver at %s",
                             svc->Options().Chain ? "from the chain, addresses " : "and addresses ", o.resolver));
  say("resolver", o.resolver);
  say("http", hostPort(svc->Options().Listen, httpPort));
  say("https", hostPort(svc->Options().Listen, httpsPort));
  if (const auto& ca = svc->Options().CA) {
    say("spki-list", joinComma(ca->SPKIHashes()));
    say("root-cert", ca->Dir() + "/root.crt");
  }
  return svc;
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

  std::shared_ptr<altls::Service> svc = o.resolver.empty() ? startDirect(o) : startResolver(o);
  if (!svc) return 1;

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
