// The world of the end-to-end tests: a local Ulvo network of three anvil
// providers that agree (except on one name), two TLS origins on port 443 of
// their own loopback addresses, and bridge services configured against them.
//
// Names on the chain:
//   site.tavro      the genuine origin, its key pinned
//   impostor.tavro  the other origin, which presents a key that is not the pin
//   nopin.tavro     the genuine origin's address, no pin published
//   split.tavro     pinned like site.tavro, but the third provider gives
//                   another address: two of three agree, three never do
//   splitpin.tavro  the same with the third provider publishing another pin
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "altls/lookup/chainpins.h"
#include "altls/authority/localca.h"
#include "altls/service.h"
#include "support/devnet.h"
#include "support/testsupport.h"
#include "support/tls_origin.h"

namespace tavro::e2e {

// Text in each origin's page that shows which one answered.
inline constexpr std::string_view kGenuineMarker = "tavro-e2e-genuine-page";
inline constexpr std::string_view kImpostorMarker = "tavro-e2e-impostor-page";

inline const std::vector<std::string> kZones{"ulvo", "tavro", "rt"};

// What a service reported through its callbacks.
class Events {
 public:
  void Verified(const std::string& name, const altls::PinSet& pins);
  void Refused(const std::string& name, const base::Error& err);
  std::vector<std::string> VerifiedNames() const;
  std::vector<std::pair<std::string, base::Error>> Refusals() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> verified_;
  std::vector<std::pair<std::string, base::Error>> refused_;
};

struct ServiceOptions {
  // Terminate tunnels with an authority of the service's own; without it
  // tunnels pass through to the origins.
  bool ownCA = true;
  // Providers that must agree (0: the default rule).
  int agree = 0;
  bool upgradeHTTP = true;
  // The product's default: fetch normally, in pieces only for sites whose
  // transfers stall.
  bool autoPieces = true;
  // Where the service dials a name's origin instead of the chain's address
  // (a relay in front of it, say); empty means the chain's address.
  altls::OriginAddrFunc originAddr;
};

// A started bridge service with its authority's directory and its events.
struct TestBridge {
  tavro::testing::TempDir state;
  std::shared_ptr<altls::LocalCA> ca;
  Events events;
  std::unique_ptr<altls::Service> service;

  int ProxyPort() const { return service->ProxyPort(); }
  // "127.0.0.1:port" of the proxy front.
  std::string ProxyAddress() const;
  std::string PACURL() const;
  // The authority's SPKI digests joined with ","; empty without authority.
  std::string SPKIList() const;
};

class UlvoNet {
 public:
  // Starts the origins and the network; fails with the reason.
  static base::Result<std::unique_ptr<UlvoNet>> Start();

  const tavro::testing::TlsOrigin& Genuine() const { return *genuine_; }
  const tavro::testing::TlsOrigin& Impostor() const { return *impostor_; }
  const std::vector<std::string>& RPCs() const { return devnet_->rpcUrls(); }
  const std::string& Registry() const { return devnet_->registry(); }

  // A fresh chain reader for the network.
  std::shared_ptr<altls::ChainPins> Chain(int agree = 0) const;
  // A started service in direct mode on any free proxy port.
  std::unique_ptr<TestBridge> StartBridge(const ServiceOptions& opts = {}) const;

 private:
  UlvoNet() = default;
  std::unique_ptr<tavro::testing::TlsOrigin> genuine_;
  std::unique_ptr<tavro::testing::TlsOrigin> impostor_;
  std::unique_ptr<tavro::testing::Devnet> devnet_;
};

// Base64 of the SHA-256 of a DER SubjectPublicKeyInfo (curl's pin form).
std::string PinBase64(std::string_view spkiDER);

}  // namespace tavro::e2e
