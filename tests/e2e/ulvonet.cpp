/*
 * Builds the network the tests run against and starts bridge services on it. Start brings the two
 * origins up first, because their addresses and key pins are written into the JSON that seeds the
 * chain. StartBridge then wires a service to a chain reader and points its callbacks at an Events
 * object, which the tests read back as copies. Start reports failure through its Result, while
 * StartBridge throws.
 */
#include "e2e/ulvonet.h"


#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tavro::e2e {

namespace {

using nlohmann::json;
using tavro::testing::HttpReply;

std::unique_ptr<tavro::testing::TlsOrigin> Origin(std::string_view marker) {
  tavro::testing::TlsOriginOptions opts;
  // A separate address per origin lets both listen on port 443 at once.
  opts.host = tavro::testing::UniqueLoopbackAddress();
  opts.port = 443;
  opts.threads = 2;
  HttpReply page;
  page.body = "<!DOCTYPE html><html><head><title>e2e</title></head><body><p id=\"m\">" + std::string(marker) +
              "</p></body></html>";
  page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  opts.handler = tavro::testing::HttpResponder({{"/", page}});
  return std::make_unique<tavro::testing::TlsOrigin>(std::move(opts));
}

std::string A(const tavro::testing::TlsOrigin& o) { return "300," + o.endpoint().address().to_string(); }
// In TLSA terms 3 1 1 means the server's own certificate, its public key, by SHA-256, so `pin`
// must be a digest of the key and not of the certificate.
std::string TLSA(const std::string& pin) { return "300,3 1 1 " + pin; }

}  // namespace

// The lock lets a callback and a reading test run on different threads. Names are kept in order of
// arrival, duplicates included.
void Events::Verified(const std::string& name, const altls::PinSet&) {
  std::lock_guard lock(mu_);
  verified_.push_back(name);
}

void Events::Refused(const std::string& name, const base::Error& err) {
  std::lock_guard lock(mu_);
  refused_.emplace_back(name, err);
}

std::vector<std::string> Events::VerifiedNames() const {
  std::lock_guard lock(mu_);
  return verified_;
}

std::vector<std::pair<std::string, base::Error>> Events::Refusals() const {
  std::lock_guard lock(mu_);
  return refused_;
}

std::string TestBridge::ProxyAddress() const { return "127.0.0.1:" + std::to_string(ProxyPort()); }

std::string TestBridge::PACURL() const { return "http://" + ProxyAddress() + "/proxy.pac"; }

// The comma goes in only once something precedes it, so two digests give "a,b" and one gives "a".
std::string TestBridge::SPKIList() const {
  if (!ca) return "";
  std::string out;
  for (const auto& h : ca->SPKIHashes()) out += (out.empty() ? "" : ",") + h;
  return out;
}

base::Result<std::unique_ptr<UlvoNet>> UlvoNet::Start() {
  std::unique_ptr<UlvoNet> net(new UlvoNet);
  net->genuine_ = Origin(kGenuineMarker);
  net->impostor_ = Origin(kImpostorMarker);
  // This one pin is published for impostor.tavro as well, which is what makes the other origin's
  // key a mismatch there.
  const std::string pin = net->genuine_->cert().pin;

  // nlohmann::json turns a braced list into an object when every element is a pair starting with a
  // string; other lists become arrays, such as the lease [0, 0] below.
  json names = {
      {"site.tavro", {{"A", A(*net->genuine_)}}},
      {"_443._tcp.site.tavro", {{"TLSA", TLSA(pin)}}},
      {"impostor.tavro", {{"A", A(*net->impostor_)}}},
      {"_443._tcp.impostor.tavro", {{"TLSA", TLSA(pin)}}},
      {"nopin.tavro", {{"A", A(*net->genuine_)}}},
      {"split.tavro", {{"A", A(*net->genuine_)}}},
      {"_443._tcp.split.tavro", {{"TLSA", TLSA(pin)}}},
      {"splitpin.tavro", {{"A", A(*net->genuine_)}}},
      {"_443._tcp.splitpin.tavro", {{"TLSA", TLSA(pin)}}},
  };
  json zones = json::array();
  for (const auto& z : kZones) zones.push_back({{"name", z}, {"lease", {0, 0}}});

  tavro::testing::Devnet::Options opts;
  opts.nodes = 3;
  opts.seed = json{{"zones", zones}, {"names", names}}.dump();
  const std::string otherPin = net->impostor_->cert().pin;
  // Nodes count from 0, so key 2 is the third provider. It differs in the address of split.tavro
  // and the pin of splitpin.tavro, leaving two providers to one on each.
  opts.overlays = {{2, json{{"names",
                             {{"split.tavro", {{"A", "300,127.0.0.66"}}},
                              {"_443._tcp.splitpin.tavro", {{"TLSA", TLSA(otherPin)}}}}}}
                           .dump()}};
  net->devnet_ = TAVRO_TRY(tavro::testing::Devnet::Start(opts));
  return net;
}

std::shared_ptr<altls::ChainPins> UlvoNet::Chain(int agree) const {
  return std::make_shared<altls::ChainPins>(devnet_->rpcUrls(), devnet_->registry(), agree);
}

std::unique_ptr<TestBridge> UlvoNet::StartBridge(const ServiceOptions& opts) const {
  auto b = std::make_unique<TestBridge>();
  // Without an authority b->ca stays null, and that null is passed on as ProxyCA.
  if (opts.ownCA) {
    auto ca = altls::OpenLocalCA(b->state.path(), kZones);
    if (!ca) throw std::runtime_error("local authority: " + ca.error().text());
    b->ca = *ca;
  }
  altls::ServiceOptions s;
  s.Direct = true;
  s.Zones = kZones;
  s.Chain = Chain(opts.agree);
  s.ProxyCA = b->ca;
  s.UpgradeHTTP = opts.upgradeHTTP;
  if (opts.autoPieces) {
    s.Pieces = altls::DefaultPieces;
    s.PiecesAuto = true;
  }
  s.Threads = 2;
  s.OriginAddr = opts.originAddr;
  // The callbacks keep a raw pointer into the heap-allocated TestBridge, so it stays valid when
  // the unique_ptr moves to the caller. `service` is the last member of TestBridge and so is
  // destroyed first, while the events still exist; keep that order.
  Events* events = &b->events;
  s.OnVerified = [events](const std::string& name, const altls::PinSet& pins) { events->Verified(name, pins); };
  s.OnError = [events](const std::string& name, const base::Error& err) { events->Refused(name, err); };
  // The options are moved away here, so the callbacks and other settings must be in place before
  // this line.
  b->service = std::make_unique<altls::Service>(std::move(s));
  if (base::Error err = b->service->Start()) throw std::runtime_error("service: " + err.text());
  return b;
}

std::string PinBase64(std::string_view spkiDER) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(spkiDER.data()), spkiDER.size(), digest);
  // The 32-byte digest encodes to 44 characters plus a NUL, which fits in 64 bytes. The returned
  // count leaves the NUL out.
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

}  // namespace tavro::e2e
