/*
 * Keeps a root and an intermediate authority on disk and issues 24-hour server certificates under
 * them for names inside a list of zones. OpenLocalCA cleans the zones, checks the directories and
 * loads the stored files: equal zones reuse the stored pair, changed zones or damage lead to a new
 * one, and a refused file stops everything. Issuing has two steps, PrepareLeaf for the key and
 * extensions and IssuePrepared for the subject and signature. The installation mark changes at run
 * time under markMu_, while writeMu_ orders writes of the state file and is taken first when both
 * are needed.
 */
#include "altls/authority/localca.h"
#include "altls/authority/pki.h"
#include "altls/authority/x509build.h"

#include "base/hex.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "altls/core/diagnosis.h"
#include "altls/core/hostonly.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/statefile.h"
#include "base/atomicfile.h"

namespace tavro::altls {

using base::Error;
using base::Errorf;
using base::Fail;


namespace {

using pki::AddDNSSubjectAltName;
using pki::AddExt;
using pki::AddNameConstraints;
using pki::AddNameEntry;
using pki::CommonName;
using pki::HandleFree;
using pki::IsASCII;
using pki::KeyPtr;
using pki::KeySEC1PEM;
using pki::NewCertificate;
using pki::NewKey;
using pki::NewLeafKey;
using pki::SignAndReparse;
using pki::SSLError;
using pki::X509Ptr;

constexpr std::string_view kDirName = "altls-ca";
constexpr std::string_view kStateFile = "ca.json";
constexpr std::string_view kRootCN = "ulvo local root";
constexpr std::string_view kInterCN = "ulvo local intermediate";
constexpr long kBackdate = 3600;                   // 1 hour, for clocks that lag
constexpr long kCAValidity = 1825L * 24 * 3600;    // 5 × 365 days
constexpr long kLeafValidity = 24L * 3600;         // 24 hours

// An empty directory gives the bare name, and a trailing slash is not doubled: "a" and "a/" joined
// with "b" both give "a/b".
std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string Base64(const unsigned char* p, size_t n) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. A 32-byte digest needs 4 * 11 + 1 = 45, and the resize below cuts it
  // to 44.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// mkdir -p with 0700 for every directory it creates.
Error MakeDirs(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Errorf("mkdir %s: not a directory", path);
  }
  size_t slash = path.find_last_of('/');
  // Parents are made first, and the recursion ends at an existing directory or at a path with no
  // further slash. The test for a slash above position 0 keeps "/x" from recursing into an empty
  // path.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirs(path.substr(0, slash))) return err;
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call. It also covers a trailing slash: for "a/b/" the recursion has already made "a/b".
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Errorf("mkdir %s: %s", path, std::strerror(errno));
  return {};
}

// A file of the authority's directory that another user could have put
// there; the authority is then not used at all.
const base::ErrorKind errRefused{"refused"};

// A file of the authority's directory, read as a state file; a key that
// others may read is narrowed to 0600, with a warning.
base::Result<std::string> ReadFile(const std::string& path, bool secret = false) {
  base::StateFile f = base::ReadStateFile(path, {.secret = secret});
  switch (f.status) {
    case base::StateFile::Missing:
      return Fail(Errorf("open %s: %s", path, std::strerror(ENOENT)));
    case base::StateFile::Damaged:
      return Fail(Error::New(f.problem));
    case base::StateFile::Refused:
      // The refused kind is attached to this status alone, and load relies on it to tell a file
      // that must stop the authority from one that may be replaced.
      return Fail(Error::Make(f.problem, {&errRefused}));
    case base::StateFile::Fine:
      break;
  }
  // A non-zero value is the mode the file had before, printed as four octal digits, so decimal 420
  // reads 0644.
  if (f.narrowed) {
    base::Logf("ulvo-internet WARN: the private key %s was readable by others (mode %s) — it is now readable only "
               "by you (0600)",
               path, fmt::format("{:04o}", f.narrowed));
  }
  return std::move(f.text);
}

// Writes the whole file through a fresh 0600 file in the same directory and
// renames it into place, so a key is never readable by others (even when an
// older copy had wider permissions) and a crash never leaves half a file.
Error WriteFilePrivate(const std::string& path, std::string_view data) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "d/root.key" the temporary name follows "d/.root.key.XXXXXX". It stays in the target's
  // directory because a rename cannot cross file systems.
  auto failed = base::ReplaceFileAtomic(path, data, Join(dir, "." + name + ".XXXXXX"));
  // An empty result means success; otherwise it names the step that failed and the errno saved
  // there, which the messages use instead of the current errno.
  if (!failed) return {};
  if (failed->step == "create") return Errorf("open %s: %s", path, std::strerror(failed->errnum));
  if (failed->step == "rename") return Errorf("rename %s: %s", path, std::strerror(failed->errnum));
  return Errorf("write %s: %s", path, std::strerror(failed->errnum));
}

std::string Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// ---- LeafCredential ----------------------------------------------------------

std::string LeafCredential::ChainPEM() const {
  // Keeps the order of Chain, which IssuePrepared fills with the leaf first and the intermediate
  // second, the order a TLS server presents them in.
  std::string out;
  for (const std::string& der : Chain) out += pki::PEMBlock("CERTIFICATE", der);
  return out;
}

std::string LeafCredential::KeyPEM() const {
  std::unique_ptr<BIO, HandleFree> bio(BIO_new(BIO_s_mem()));
  // A missing key or a failed write gives an empty string, so callers have to test for it. No
  // cipher is passed, so the text holds the key unencrypted.
  if (!bio || !Key || !PEM_write_bio_PrivateKey(bio.get(), Key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return {};
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the memory BIO and go away with it, so they are copied into the result
  // before it is released.
  return std::string(data, static_cast<size_t>(std::max(0L, n)));
}

namespace {
// Shared body for a whole SSL_CTX and for a single SSL connection; the callables supply the
// matching OpenSSL function for each target.
template <typename Target, typename UseCert, typename UseKey, typename AddChain, typename Check>
Error UseCredential(const LeafCredential& c, Target* t, UseCert useCert, UseKey useKey, AddChain addChain,
                    Check check) {
  if (!c.Leaf || !c.Key) return Error::New("altls: empty leaf credential");
  if (useCert(t, c.Leaf.get()) != 1 || useKey(t, c.Key.get()) != 1) return SSLError("tls: certificate");
  // Starts at 1 because entry 0 is the leaf, already set through useCert; adding it again would
  // present it twice.
  for (size_t i = 1; i < c.Chain.size(); ++i) {
    pki::X509Ptr parsed;
    // Entry 1 reuses the intermediate that is already parsed, when there is one. Other entries are
    // parsed here, and `parsed` keeps them alive until addChain has run.
    X509* cert = i == 1 ? c.Intermediate.get() : nullptr;
    if (!cert) {
      auto p = pki::ParseCertDER(c.Chain[i]);
      if (!p) return p.error();
      parsed = std::move(*p);
      cert = parsed.get();
    }
    if (addChain(t, cert) != 1) return SSLError("tls: certificate chain");
  }
  // Confirms that the private key belongs to the leaf now, so a mismatch shows up here and not in
  // a later handshake.
  if (check(t) != 1) return SSLError("tls: private key");
  return {};
}
}  // namespace

Error LeafCredential::UseIn(SSL_CTX* ctx) const {
  // The chain call is wrapped in a lambda because OpenSSL offers it as a macro, which cannot be
  // passed as a function. Its add1 form takes its own reference, so the context does not depend on
  // this credential staying alive.
  return UseCredential(
      *this, ctx, SSL_CTX_use_certificate, SSL_CTX_use_PrivateKey,
      [](SSL_CTX* c, X509* x) { return static_cast<int>(SSL_CTX_add1_chain_cert(c, x)); },
      SSL_CTX_check_private_key);
}

Error LeafCredential::UseIn(SSL* ssl) const {
  return UseCredential(
      *this, ssl, SSL_use_certificate, SSL_use_PrivateKey,
      [](SSL* s, X509* x) { return static_cast<int>(SSL_add1_chain_cert(s, x)); }, SSL_check_private_key);
}

// ---- package-level helpers ---------------------------------------------------

std::string fingerprint(std::string_view der) {
  // The digest covers the whole DER certificate, not just the key or the name, so a regenerated
  // root gets a different fingerprint even for the same zones. The result is 64 lower-case hex
  // digits.
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  return base::HexLower(md, sizeof md);
}

std::string RootNickname(std::string_view fp) {
  // Only the first 12 digits are shown, and a shorter fingerprint is used whole.
  return "ulvo local root " + std::string(fp.substr(0, std::min<size_t>(12, fp.size())));
}

// Gives each list one canonical form so that lists can be compared: trimmed, lower case, without
// outer dots, free of duplicates and sorted. For example {" B.tavro. ", ".a.tavro", "b.tavro"}
// becomes {"a.tavro", "b.tavro"}.
std::vector<std::string> normaliseZones(const std::vector<std::string>& zones) {
  std::vector<std::string> out;
  for (const std::string& raw : zones) {
    std::string z = Trim(raw);
    // Only A to Z are lowered, independent of the locale, and other bytes pass through unchanged.
    std::transform(z.begin(), z.end(), z.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    size_t b = z.find_first_not_of('.');
    // A name that is empty or consists only of dots has nothing left and is skipped.
    if (b == std::string::npos) continue;
    // For ".foo." the first kept position is 1 and the last is 3, so 3 - 1 + 1 = 3 characters
    // remain.
    z = z.substr(b, z.find_last_not_of('.') - b + 1);
    if (std::find(out.begin(), out.end(), z) == out.end()) out.push_back(std::move(z));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Order, case, outer dots and repeats do not count as a change, so rewriting the same list in
// another form keeps the existing root and its installation.
bool sameZones(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return normaliseZones(a) == normaliseZones(b);
}

base::Result<std::array<uint8_t, 16>> serialNumber() { return pki::RandomSerial(); }

// ---- LocalCA -----------------------------------------------------------------

struct LocalCA::State {
  // Zones exactly as read from the state file; users normalise them before comparing or keeping
  // them.
  std::vector<std::string> zones;
  // Three meanings: no value is unknown, an empty string is not installed, and any other text is
  // the fingerprint of the root that was marked as installed.
  std::optional<std::string> installed;
};

struct LocalCA::Pair {
  X509Ptr cert;
  KeyPtr key;
};

std::string LocalCA::RootPEM() const { return pki::PEMBlock("CERTIFICATE", pki::CertDER(rootCert_.get())); }

// Gives the Base64 SHA-256 of each certificate's DER public-key structure, root first. A
// certificate that is absent or fails to encode is left out, so the list can be shorter than two.
std::vector<std::string> LocalCA::SPKIHashes() const {
  std::vector<std::string> out;
  for (X509* cert : {rootCert_.get(), interCert_.get()}) {
    if (!cert) continue;
    // A null pointer makes i2d_X509_PUBKEY allocate the buffer, which then has to be released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (n <= 0) continue;
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(n), md);
    OPENSSL_free(der);
    out.push_back(Base64(md, sizeof md));
  }
  return out;
}

std::optional<std::string> LocalCA::InstalledMark() const {
  std::lock_guard lock(markMu_);
  return installed_;
}

bool LocalCA::NeedsInstall() const {
  std::lock_guard lock(markMu_);
  // An unknown mark does not ask for an installation, but an empty one does, since it differs from
  // every real fingerprint.
  return installed_.has_value() && *installed_ != rootFingerprint_;
}

bool LocalCA::NeverInstalled() const {
  std::lock_guard lock(markMu_);
  return installed_.has_value() && installed_->empty();
}

Error LocalCA::MarkInstalled() { return setMark(rootFingerprint_); }

// Stores an empty string rather than no value, because a missing mark would be read back as
// unknown and let TrustedCA accept the root.
Error LocalCA::MarkRemoved() { return setMark(std::string()); }

// Readers of the mark wait only for the assignment, never for the file write;
// writes of "ca.json" are serialised so the file ends with the last mark set.
Error LocalCA::setMark(std::string mark) {
  // writeMu_ is held across both the change and the save, so two callers cannot write their marks
  // to the file in the opposite order.
  std::lock_guard write(writeMu_);
  {
    // This scope has to end before saveState, which takes markMu_ again through InstalledMark.
    std::lock_guard lock(markMu_);
    installed_ = std::move(mark);
  }
  // If the write fails the error is returned, but the mark in memory keeps its new value.
  return saveState();
}

bool LocalCA::Covers(std::string_view name) const {
  std::string host = hostOnly(name);
  if (host.empty()) return false;
  for (const std::string& zone : zones_) {
    if (host == zone) return true;
    if (host.size() > zone.size() && host.ends_with(zone) && host[host.size() - zone.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

base::Result<LeafCredential> LocalCA::Issue(std::string_view name) const { return IssueNoted(name, LeafNote{}); }

base::Result<LeafCredential> LocalCA::IssueNoted(std::string_view name, const LeafNote& note) const {
  return IssuePrepared(TAVRO_TRY(PrepareLeaf(name)), note);
}

// Does the part of issuing that needs only the host name. The result is unsigned and useless to a
// client until IssuePrepared has completed it.
base::Result<PreparedLeaf> LocalCA::PrepareLeaf(std::string_view name) const {
  std::string host = hostOnly(name);
  if (!Covers(host)) return Fail(Errorf("%w: %q is outside the permitted zones %v", ErrNotCovered, host, zones_));
  // A dNSName is stored as an IA5String, which holds ASCII only, so an international name has to
  // arrive in its encoded "xn--" form.
  if (!IsASCII(host)) return Fail(Errorf("x509: SAN dNSName %q cannot be encoded as an IA5String", host));

  KeyPtr key = TAVRO_TRY(NewLeafKey());
  X509Ptr cert = TAVRO_TRY(NewCertificate(key.get(), kBackdate, kLeafValidity));
  // The issuer must equal the intermediate's subject, because verifiers match these two names when
  // they build the chain.
  if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(interCert_.get()))) {
    return Fail(SSLError("x509: issuer"));
  }
  if (Error err = AddExt(cert.get(), interCert_.get(), NID_key_usage, "critical,digitalSignature")) return Fail(err);
  if (Error err = AddExt(cert.get(), interCert_.get(), NID_ext_key_usage, "serverAuth")) return Fail(err);
  // The key identifier is copied from the intermediate's subject key identifier, the extension
  // caCertificate adds to every authority it makes.
  if (Error err = AddExt(cert.get(), interCert_.get(), NID_authority_key_identifier, "keyid")) return Fail(err);
  if (Error err = AddDNSSubjectAltName(cert.get(), host)) return Fail(err);
  return PreparedLeaf{.Host = std::move(host), .Key = std::move(key), .Cert = std::move(cert)};
}

// Takes the prepared leaf by value and uses it up: its key and certificate move into the
// credential, so each preparation gives one certificate.
base::Result<LeafCredential> LocalCA::IssuePrepared(PreparedLeaf leaf, const LeafNote& note) const {
  X509* cert = leaf.Cert.get();
  if (cert == nullptr || !leaf.Key) return Fail(Error::New("x509: no prepared leaf"));
  // This is the certificate's own name object, not a copy, so the entries added below change the
  // certificate directly. They all have to be in place before signing, as the signature covers the
  // subject.
  X509_NAME* subject = X509_get_subject_name(cert);
  if (!note.Organization.empty()) {
    if (Error err = AddNameEntry(subject, NID_organizationName, note.Organization)) return Fail(err);
  }
  for (const std::string& unit : note.Units) {
    if (Error err = AddNameEntry(subject, NID_organizationalUnitName, unit)) return Fail(err);
  }
  if (Error err = AddNameEntry(subject, NID_commonName, leaf.Host)) return Fail(err);
  // The signed object is used as it is: parsing its own encoding again would
  // only repeat the public-key decoding, the slowest step of an issue.
  if (X509_sign(cert, interKey_.get(), EVP_sha256()) <= 0) return Fail(SSLError("x509: signing"));
  // Encoded only after signing, so that the bytes include the signature.
  std::string leafDER = pki::CertDER(cert);
  if (leafDER.empty()) return Fail(SSLError("x509: encoding the leaf"));

  LeafCredential out;
  // The root is left out, since a client that trusts it already holds it and does not need it from
  // the server.
  out.Chain = {std::move(leafDER), interDER_};
  out.Key = std::move(leaf.Key);
  out.Leaf = std::move(leaf.Cert);
  out.Intermediate = pki::Ref(interCert_.get());
  return out;
}

Error LocalCA::Remove() const {
  Error first;
  for (std::string_view name : {"root.key", "intermediate.key", "root.crt", "intermediate.crt", "ca.json"}) {
    std::string path = Join(dir_, name);
    // Goes on after a failure so that as many files as possible are deleted, and reports only the
    // first error. A file that is already gone counts as removed, so calling this twice is fine.
    if (unlink(path.c_str()) != 0 && errno != ENOENT && !first) {
      first = Errorf("remove %s: %s", path, std::strerror(errno));
    }
  }
  return first;
}

// Tells whether a presented certificate was issued by this authority for this host and is valid at
// `now`. An empty error means yes; every failed check or setup step returns an error instead.
Error LocalCA::AcceptsLeaf(std::string_view der, std::string_view hostName, TimePoint now) const {
  if (der.empty()) return Error::New("no certificate was presented");
  auto leaf = pki::ParseCertDER(der);
  if (!leaf) return Errorf("the certificate does not parse: %w", leaf.error());
  std::string host = hostOnly(hostName);
  if (host.empty()) return Error::New("no host to check the certificate against");
  // Checked before the signature work, so a host outside the zones gets a message about zones
  // rather than a verification error.
  if (!Covers(host)) return Errorf("%s is outside the zones this device's authority covers", host);

  auto verifyError = [](std::string_view text) {
    return Errorf("this device's authority did not issue that certificate: %w", Error::New(std::string(text)));
  };
  std::unique_ptr<X509_STORE, HandleFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), HandleFree> untrusted(sk_X509_new_null());
  // Declared after the store and the stack because it points to both: locals are destroyed in
  // reverse order, so the context goes first.
  std::unique_ptr<X509_STORE_CTX, HandleFree> ctx(X509_STORE_CTX_new());
  // Only this authority's root is added to the store, so the system's trusted roots play no part.
  // The intermediate goes into the untrusted list, where it can help to build a path but is not
  // trusted by itself.
  if (!store || !untrusted || !ctx || !X509_STORE_add_cert(store.get(), rootCert_.get()) ||
      !sk_X509_push(untrusted.get(), interCert_.get()) ||
      !X509_STORE_CTX_init(ctx.get(), store.get(), leaf->get(), untrusted.get())) {
    return verifyError(pki::LastError("could not set up verification"));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Names come from the subject alternative names only, as browsers do.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // Verification then also requires a matching host name and a certificate fit for a TLS server;
  // without these a valid certificate for another name would pass.
  if (!X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) ||
      !X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER)) {
    return verifyError(pki::LastError("could not set up verification"));
  }
  // Uses the caller's time instead of the system clock for the validity periods.
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
  if (X509_verify_cert(ctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    // Empties OpenSSL's per-thread error queue, so that entries left by this verification do not
    // turn up in the text of a later, unrelated error.
    ERR_clear_error();
    return verifyError(X509_verify_cert_error_string(code));
  }
  return {};
}

// The single place where the pair is replaced, because the root fingerprint and the intermediate's
// DER are derived from it and must change with it.
void LocalCA::setCerts(X509Ptr rootCert, KeyPtr rootKey, X509Ptr interCert, KeyPtr interKey) {
  rootCert_ = std::move(rootCert);
  rootKey_ = std::move(rootKey);
  interCert_ = std::move(interCert);
  interKey_ = std::move(interKey);
  // Reads the member and not the parameter, which is empty after the move above.
  rootFingerprint_ = fingerprint(pki::CertDER(rootCert_.get()));
  interDER_ = pki::CertDER(interCert_.get());
}

// Builds either authority certificate: without a parent it is self-signed and becomes the root,
// with one it is signed by parentKey. It reads zones_, so these must be set beforehand.
base::Result<X509Ptr> LocalCA::caCertificate(std::string_view commonName, EVP_PKEY* key, X509* parent,
                                             EVP_PKEY* parentKey) const {
  X509Ptr cert = TAVRO_TRY(NewCertificate(key, kBackdate, kCAValidity));
  if (Error err = AddNameEntry(X509_get_subject_name(cert.get()), NID_commonName, commonName)) return Fail(err);
  X509* issuer = parent ? parent : cert.get();
  if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer))) return Fail(SSLError("x509: issuer"));
  if (Error err = AddExt(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign")) return Fail(err);
  if (Error err = AddExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE")) return Fail(err);
  if (Error err = AddExt(cert.get(), issuer, NID_subject_key_identifier, "hash")) return Fail(err);
  // Only the intermediate names its issuer's key. The identifier is read from the parent, which
  // therefore needs the subject key identifier added above.
  if (parent) {
    if (Error err = AddExt(cert.get(), issuer, NID_authority_key_identifier, "keyid")) return Fail(err);
  }
  // Applies to root and intermediate alike, so a verifier that ignores constraints on an installed
  // root can still find them in the presented chain.
  if (Error err = AddNameConstraints(cert.get(), zones_)) return Fail(err);
  return SignAndReparse(cert.get(), parentKey ? parentKey : key);
}

// The root is made first because its key signs the intermediate. The members are replaced only
// when both certificates exist, so a failure before that leaves them as they were.
Error LocalCA::generate() {
  auto rootKey = NewKey();
  if (!rootKey) return rootKey.error();
  auto root = caCertificate(kRootCN, rootKey->get(), nullptr, nullptr);
  if (!root) return root.error();
  auto interKey = NewKey();
  if (!interKey) return interKey.error();
  auto inter = caCertificate(kInterCN, interKey->get(), root->get(), rootKey->get());
  if (!inter) return inter.error();
  setCerts(std::move(*root), std::move(*rootKey), std::move(*inter), std::move(*interKey));
  return save();
}

Error LocalCA::save() {
  if (Error err = writePair("root", rootCert_.get(), rootKey_.get())) return err;
  if (Error err = writePair("intermediate", interCert_.get(), interKey_.get())) return err;
  // The state file goes last: in a fresh directory, an interrupted save leaves certificate or key
  // files without it, which load reports as damage and not as a complete authority.
  std::lock_guard write(writeMu_);
  return saveState();
}

// Caller holds writeMu_.
Error LocalCA::saveState() {
  // Works on a copy taken under markMu_, so readers of the mark are not held up while the file is
  // written.
  std::optional<std::string> mark = InstalledMark();
  nlohmann::ordered_json state;
  state["zones"] = nlohmann::ordered_json::array();
  for (const std::string& z : zones_) state["zones"].push_back(z);
  state["root_fingerprint"] = rootFingerprint_;
  // Unknown is written as null and not installed as an empty string; load depends on the
  // difference.
  if (mark) {
    state["installed_fingerprint"] = *mark;
  } else {
    state["installed_fingerprint"] = nullptr;
  }
  // The replace handler substitutes invalid UTF-8 in a zone, where the default would throw an
  // exception.
  std::string text = state.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  return WriteFilePrivate(Join(dir_, kStateFile), text);
}

Error LocalCA::writePair(std::string_view name, X509* cert, EVP_PKEY* key) const {
  std::string certPEM = pki::PEMBlock("CERTIFICATE", pki::CertDER(cert));
  if (certPEM.empty()) return SSLError("x509: encoding the certificate");
  if (Error err = WriteFilePrivate(Join(dir_, std::string(name) + ".crt"), certPEM)) return err;
  std::string keyPEM = KeySEC1PEM(key);
  // Tested before the write, so a key that cannot be encoded does not replace the stored file with
  // an empty one.
  if (keyPEM.empty()) return SSLError("x509: marshalling the EC private key");
  return WriteFilePrivate(Join(dir_, std::string(name) + ".key"), keyPEM);
}

base::Result<LocalCA::Pair> LocalCA::readPair(std::string_view name) const {
  std::string certText = TAVRO_TRY(ReadFile(Join(dir_, std::string(name) + ".crt")));
  auto certBlock = pki::FirstPEMBlock(certText);
  if (!certBlock) return Fail(Errorf("altls: %s.crt is not PEM", name));
  X509Ptr cert = TAVRO_TRY(pki::ParseCertDER(certBlock->bytes));
  // The secret flag is what gets a key file with too wide permissions narrowed; certificates are
  // public and are read without it.
  std::string keyText = TAVRO_TRY(ReadFile(Join(dir_, std::string(name) + ".key"), /*secret=*/true));
  auto keyBlock = pki::FirstPEMBlock(keyText);
  if (!keyBlock) return Fail(Errorf("altls: %s.key is not PEM", name));
  // d2i_PrivateKey moves the pointer it is given past the bytes it reads, so it gets a separate
  // variable.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(keyBlock->bytes.data());
  KeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(keyBlock->bytes.size())));
  if (!key) return Fail(Error::New("x509: failed to parse EC private key: " + pki::LastError("malformed")));
  return Pair{std::move(cert), std::move(key)};
}

// No value has three causes, told apart by two members: refused_ set means stop, damage_ set alone
// means the files are unusable, and both empty means nothing was set up. Callers test refused_
// first.
std::optional<LocalCA::State> LocalCA::load() {
  damage_.clear();
  refused_.clear();
  auto text = ReadFile(Join(dir_, kStateFile));
  auto damaged = [&](std::string why) -> std::optional<State> {
    damage_ = std::move(why);
    return std::nullopt;
  };
  // Handled before other read failures, which would otherwise lead to the authority being
  // replaced.
  if (!text && text.error().Is(errRefused)) {
    refused_ = text.error().text();
    return std::nullopt;
  }
  if (!text) {
    // No state file: a fresh directory, unless other files of ours are here.
    for (const char* name : {"root.crt", "root.key", "intermediate.crt", "intermediate.key"}) {
      // Any one of the four files shows that an authority existed here, so its loss is reported
      // rather than passed off as a first start.
      struct stat sb;
      if (stat(Join(dir_, name).c_str(), &sb) == 0) return damaged(std::string(kStateFile) + " is missing");
    }
    return std::nullopt;
  }
  // With exceptions off, bad JSON gives a discarded value, which the next line turns into damage.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return damaged(std::string(kStateFile) + " does not parse");
  State st;
  // A missing or null list is read as no zones. In OpenLocalCA that never equals the requested
  // list, so a new root follows.
  if (auto it = doc.find("zones"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return damaged(std::string(kStateFile) + " has no list of zones");
    for (const auto& z : *it) {
      if (!z.is_string()) return damaged(std::string(kStateFile) + " has no list of zones");
      st.zones.push_back(z.get<std::string>());
    }
  }
  // Only the type is checked, because setCerts computes the fingerprint from root.crt itself. The
  // stored text serves leftRootFingerprint when the certificate cannot be read.
  if (auto it = doc.find("root_fingerprint"); it != doc.end() && !it->is_null() && !it->is_string()) {
    return damaged(std::string(kStateFile) + " has a root fingerprint that is not text");
  }
  // A missing or null mark leaves `installed` without a value, meaning unknown.
  if (auto it = doc.find("installed_fingerprint"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return damaged(std::string(kStateFile) + " has an installation mark that is not text");
    st.installed = it->get<std::string>();
  }
  auto root = readPair("root");
  // A refused pair sets damage_ as well on the next line, which is why refused_ has to be looked
  // at first.
  if (!root && root.error().Is(errRefused)) refused_ = root.error().text();
  if (!root) return damaged("the root: " + root.error().text());
  auto inter = readPair("intermediate");
  if (!inter && inter.error().Is(errRefused)) refused_ = inter.error().text();
  if (!inter) return damaged("the intermediate: " + inter.error().text());
  // Reached only when both pairs were read, so the members never hold a new root beside an old
  // intermediate.
  setCerts(std::move(root->cert), std::move(root->key), std::move(inter->cert), std::move(inter->key));
  std::lock_guard lock(markMu_);
  installed_ = st.installed;
  return st;
}

// Names the old root as well as it still can: from root.crt if that parses, otherwise from the
// state file, otherwise as an empty string. It must run before generate overwrites both files.
std::string LocalCA::leftRootFingerprint() const {
  if (auto text = ReadFile(Join(dir_, "root.crt"))) {
    if (auto block = pki::FirstPEMBlock(*text)) {
      if (auto cert = pki::ParseCertDER(block->bytes)) return fingerprint(pki::CertDER(cert->get()));
    }
  }
  if (auto text = ReadFile(Join(dir_, kStateFile))) {
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) {
      if (auto it = doc.find("root_fingerprint"); it != doc.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return {};
}

void LocalCA::supersededFrom() {
  // Records the old root's fingerprint, name and certificate while the members still hold them;
  // generate replaces all three, so this has to come first.
  superseded_ = altls::Superseded{rootFingerprint_, CommonName(rootCert_.get()), RootPEM()};
  // The old root may still be installed somewhere, so its keys are deleted before the new ones are
  // made and do not stay on disk if generating fails.
  unlink(Join(dir_, "root.key").c_str());
  unlink(Join(dir_, "intermediate.key").c_str());
}

namespace {

Error refusedError(const std::string& why) {
  return Errorf("the local authority is refused: %s — its files must belong to you and be writable only by you", why);
}

// The state directory and the authority's own, where they exist: a key
// another user could have written (or could replace) is never used or made.
Error checkDirs(std::string_view stateDir, const std::string& dir) {
  for (const std::string& d : {std::string(stateDir), dir}) {
    // An empty state directory means relative paths, so there is no name to check; the authority's
    // own directory is still checked.
    if (d.empty()) continue;
    if (Error err = base::CheckStateDir(d)) return refusedError(err.text());
  }
  return {};
}

}  // namespace

base::Result<std::shared_ptr<LocalCA>> OpenLocalCA(std::string_view stateDir, const std::vector<std::string>& zones) {
  std::vector<std::string> normal = normaliseZones(zones);
  // Both zone checks come before any disk access, so a call without usable zones creates nothing
  // and leaves an existing authority alone.
  if (normal.empty()) return Fail(Error(ErrNoZones));
  auto [kept, dropped] = filterPublicSuffixZones(normal);
  if (kept.empty()) return Fail(Errorf("%w: %s", ErrNoZones, DroppedZonesNote(dropped, "en")));

  std::shared_ptr<LocalCA> ca(new LocalCA());
  ca->dir_ = Join(stateDir, kDirName);
  // Checked before MakeDirs, so nothing is created inside a directory that is going to be refused.
  if (Error err = checkDirs(stateDir, ca->dir_)) return Fail(err);
  if (Error err = MakeDirs(ca->dir_)) return Fail(Errorf("altls: ca directory: %w", err));
  std::sort(kept.begin(), kept.end());
  ca->zones_ = std::move(kept);
  ca->dropped_ = std::move(dropped);

  std::optional<LocalCA::State> previous = ca->load();
  // Must precede the branches below, which would otherwise overwrite the refused files with a new
  // authority.
  if (!ca->refused_.empty()) return Fail(refusedError(ca->refused_));
  // The stored root stays in use together with the mark that load read, so no new installation is
  // needed.
  if (previous && sameZones(previous->zones, ca->zones_)) return ca;
  if (previous) ca->supersededFrom();
  if (!previous && !ca->damage_.empty()) {
    // Starting afresh replaces a root that may be installed in trust stores,
    // where it would stay untracked: say so, and which root it was.
    std::string old = ca->leftRootFingerprint();
    base::Logf("ulvo-internet WARN: the local authority in %q is damaged (%s), so it starts afresh with a new "
               "root; the old root %s is no longer tracked — if it was installed in a trust store, remove it there",
               ca->dir_, ca->damage_, old.empty() ? std::string("(fingerprint unknown)") : "with fingerprint " + old);
  }
  {
    std::lock_guard lock(ca->markMu_);
    // A new root is not installed anywhere yet. The mark is cleared before generate because its
    // save writes the mark to the state file.
    ca->installed_ = std::string();
  }
  if (Error err = ca->generate()) return Fail(err);
  return ca;
}

// Only reads: it creates no directory, key or root. A null pointer inside a successful result
// means that load had no state to give, so callers test both the result and the pointer.
base::Result<std::shared_ptr<LocalCA>> LoadLocalCA(std::string_view stateDir) {
  std::shared_ptr<LocalCA> ca(new LocalCA());
  ca->dir_ = Join(stateDir, kDirName);
  if (Error err = checkDirs(stateDir, ca->dir_)) return Fail(err);
  std::optional<LocalCA::State> st = ca->load();
  if (!ca->refused_.empty()) return Fail(refusedError(ca->refused_));
  if (!st) return std::shared_ptr<LocalCA>();
  // The zones come from the state file here, not from the caller, and are normalised because
  // Covers compares them directly with the host.
  ca->zones_ = normaliseZones(st->zones);
  return ca;
}

}  // namespace tavro::altls
