// The local certificate authority: a self-signed root and an intermediate,
// both name-constrained to the network's zones, kept in "altls-ca" inside the
// state directory. The intermediate signs a short-lived leaf per host name.
//
// Everything except the installation mark is fixed once the authority is open,
// so Covers, Issue, IssueNoted, AcceptsLeaf and the read accessors may run from
// any number of threads at once. The mark is guarded by a lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "altls/authority/pki.h"
#include "altls/core/psl.h"
#include "base/error.h"

namespace tavro::altls {


// Extra subject attributes for a leaf.
struct LeafNote {
  // The leaf subject's single Organization, when not empty.
  std::string Organization;
  // The leaf subject's Organizational Unit values, in order.
  std::vector<std::string> Units;
};

// The root that this authority replaced during this run. Held in memory only.
struct Superseded {
  std::string Fingerprint;
  // The old root's subject Common Name.
  std::string Subject;
  // The old root certificate, PEM "CERTIFICATE".
  std::string PEM;
};

// A leaf as a server credential: the chain to send (leaf DER, then the
// intermediate DER; the root is never sent), the leaf's key and the parsed
// leaf. Move-only; wrap it in a shared_ptr to cache it.
struct LeafCredential {
  std::vector<std::string> Chain;
  pki::KeyPtr Key;
  pki::X509Ptr Leaf;
  // The parsed intermediate (Chain[1]), shared with the authority, so a
  // handshake never parses it again.
  pki::X509Ptr Intermediate;

  // The chain as concatenated PEM blocks, leaf first.
  std::string ChainPEM() const;
  // The private key as PKCS #8 PEM.
  std::string KeyPEM() const;
  // Installs certificate, chain and key on a TLS context or connection.
  base::Error UseIn(SSL_CTX* ctx) const;
  base::Error UseIn(SSL* ssl) const;
};

// A leaf made ready for a name but not signed yet: its key, validity,
// extensions and subject alternative name, everything but its subject (the
// slow parts of an issue, done while what the subject will say is learned).
struct PreparedLeaf {
  std::string Host;
  pki::KeyPtr Key;
  pki::X509Ptr Cert;
};

class LocalCA {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  LocalCA(const LocalCA&) = delete;
  LocalCA& operator=(const LocalCA&) = delete;

  // A copy of the permitted zones (normalised, sorted).
  std::vector<std::string> Zones() const { return zones_; }
  // The zones refused as public suffixes, in the order requested.
  std::vector<DroppedZone> DroppedZones() const { return dropped_; }
  // The root certificate, one PEM block of type "CERTIFICATE".
  std::string RootPEM() const;
  // SHA-256 of the root's DER as 64 lower-case hex characters.
  std::string RootFingerprint() const { return rootFingerprint_; }
  // Base64 SHA-256 of the SubjectPublicKeyInfo of the root, then of the
  // intermediate: the in-app browser's allow-list.
  std::vector<std::string> SPKIHashes() const;
  std::optional<altls::Superseded> Superseded() const { return superseded_; }

  // The installation mark: absent = unknown, empty = not installed, else the
  // fingerprint of the installed root.
  std::optional<std::string> InstalledMark() const;
  bool NeedsInstall() const;
  bool NeverInstalled() const;
  // Set the mark and save "ca.json". On a write error the in-memory mark is
  // already changed.
  base::Error MarkInstalled();
  base::Error MarkRemoved();

  bool Covers(std::string_view name) const;
  base::Result<LeafCredential> Issue(std::string_view name) const;
  base::Result<LeafCredential> IssueNoted(std::string_view name, const LeafNote& note) const;
  // IssueNoted in two steps: PrepareLeaf makes all but the subject, and
  // IssuePrepared adds the subject with the note and signs.
  base::Result<PreparedLeaf> PrepareLeaf(std::string_view name) const;
  base::Result<LeafCredential> IssuePrepared(PreparedLeaf leaf, const LeafNote& note) const;

  // Deletes the authority's five files; the directory and this object stay.
  base::Error Remove() const;
  // Checks that `der` was issued by this authority for `host` at `now` for
  // server authentication. No error means accepted.
  base::Error AcceptsLeaf(std::string_view der, std::string_view host, TimePoint now) const;

  const std::string& Dir() const { return dir_; }
  X509* RootCert() const { return rootCert_.get(); }
  X509* IntermediateCert() const { return interCert_.get(); }

 private:
  friend base::Result<std::shared_ptr<LocalCA>> OpenLocalCA(std::string_view, const std::vector<std::string>&);
  friend base::Result<std::shared_ptr<LocalCA>> LoadLocalCA(std::string_view);
  struct State;
  struct Pair;

  LocalCA() = default;
  std::optional<State> load();
  // Why the last load found no usable state although the directory held
  // some of the authority's files; empty when it found none at all.
  std::string damage_;
  // Why load() refused the directory's files (another user's, or writable by
  // others); empty when it did not.
  std::string refused_;
  // The fingerprint of the root that a damaged authority left behind: from
  // root.crt, else from ca.json; empty when neither tells.
  std::string leftRootFingerprint() const;
  base::Error generate();
  base::Error save();
  base::Error saveState();
  base::Error setMark(std::string mark);
  base::Error writePair(std::string_view name, X509* cert, EVP_PKEY* key) const;
  base::Result<Pair> readPair(std::string_view name) const;
  void supersededFrom();
  base::Result<pki::X509Ptr> caCertificate(std::string_view commonName, EVP_PKEY* key, X509* parent,
                                           EVP_PKEY* parentKey) const;
  void setCerts(pki::X509Ptr rootCert, pki::KeyPtr rootKey, pki::X509Ptr interCert, pki::KeyPtr interKey);

  std::string dir_;
  std::vector<std::string> zones_;
  std::vector<DroppedZone> dropped_;
  pki::X509Ptr rootCert_;
  pki::KeyPtr rootKey_;
  pki::X509Ptr interCert_;
  pki::KeyPtr interKey_;
  std::string rootFingerprint_;
  std::string interDER_;  // sent with every leaf
  std::optional<altls::Superseded> superseded_;

  mutable std::mutex markMu_;  // guards installed_
  std::mutex writeMu_;         // serialises writes of "ca.json"
  std::optional<std::string> installed_;
};

// Opens the authority for `zones` in stateDir/"altls-ca", creating it, or
// regenerating it when the stored zones differ (the old root is then recorded
// as superseded and the mark reset to empty).
base::Result<std::shared_ptr<LocalCA>> OpenLocalCA(std::string_view stateDir, const std::vector<std::string>& zones);
// Opens an existing authority without creating anything; nullptr when there is
// no usable state.
base::Result<std::shared_ptr<LocalCA>> LoadLocalCA(std::string_view stateDir);

// The label of a root in the trust stores: "ulvo local root " + the first 12
// characters of its fingerprint.
std::string RootNickname(std::string_view fingerprint);

// SHA-256 of `der` as 64 lower-case hex characters.
std::string fingerprint(std::string_view der);
// Trim, lower-case, strip leading and trailing dots, drop empties and repeats
// (first wins), sort ascending by bytes.
std::vector<std::string> normaliseZones(const std::vector<std::string>& zones);
bool sameZones(const std::vector<std::string>& a, const std::vector<std::string>& b);
// 16 bytes from the secure random source: a uniform integer in [0, 2^128).
base::Result<std::array<uint8_t, 16>> serialNumber();

}  // namespace tavro::altls
