/*
 * Each start-up helper returns a running object or throws std::runtime_error naming the step that
 * failed, so callers need no error checks of their own. The network has to be up first, because
 * StartService takes its RPC addresses and registry from it.
 */
#include "bench/localnet.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "altls/lookup/chainpins.h"

namespace tavro::bench {

using nlohmann::json;

const std::vector<std::string> kZones{"ulvo"};

std::unique_ptr<tavro::testing::Devnet> StartNetwork(const std::vector<std::string>& names, const std::string& addr,
                                                     const std::string& pin) {
  // Starts as an object so that an empty `names` is written as {} and not as null.
  json records = json::object();
  for (const std::string& name : names) {
    records[name] = {{"A", "300," + addr}};
    // For "page0.ulvo" the key is "_443._tcp.page0.ulvo"; 3 1 1 makes `pin` the SHA-256 of the
    // server's public key.
    records["_443._tcp." + name] = {{"TLSA", "300,3 1 1 " + pin}};
  }
  tavro::testing::Devnet::Options opts;
  opts.nodes = 3;
  opts.seed = json{{"zones", json::array({{{"name", "ulvo"}, {"lease", {0, 0}}}})}, {"names", records}}.dump();
  auto net = tavro::testing::Devnet::Start(opts);
  if (!net) throw std::runtime_error("local network: " + net.error().text());
  return std::move(*net);
}

std::shared_ptr<altls::LocalCA> OpenCA(const std::string& stateDir) {
  auto ca = altls::OpenLocalCA(stateDir, kZones);
  if (!ca) throw std::runtime_error("local authority: " + ca.error().text());
  return *ca;
}

std::unique_ptr<altls::Service> StartService(const tavro::testing::Devnet& net, altls::ServiceOptions opts) {
  // These three replace whatever the caller set in `opts`.
  opts.Direct = true;
  opts.Zones = kZones;
  opts.Chain = std::make_shared<altls::ChainPins>(net.rpcUrls(), net.registry());
  auto svc = std::make_unique<altls::Service>(std::move(opts));
  if (base::Error err = svc->Start()) throw std::runtime_error("service: " + err.text());
  return svc;
}

std::string ProxyAddr(const altls::Service& service) { return "127.0.0.1:" + std::to_string(service.ProxyPort()); }

}  // namespace tavro::bench
