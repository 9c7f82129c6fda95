#include "altls/authority/localca.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "altls/core/diagnosis.h"
#include "altls/authority/localca_forge_test.h"
#include "base/log.h"
#include "support/testsupport.h"

namespace tavro::altls {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace tavro::altls::testing;
namespace fs = std::filesystem;

using base::Error;
using Clock = std::chrono::system_clock;

std::shared_ptr<LocalCA> MustOpen(const std::string& stateDir, const std::vector<std::string>& zones) {
  auto ca = OpenLocalCA(stateDir, zones);
  EXPECT_TRUE(ca.has_value()) << (ca ? "" : ca.error().text());
  return ca ? *ca : nullptr;
}

unsigned Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

long Seconds(const ASN1_TIME* t) {
  struct tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return static_cast<long>(timegm(&tm));
}

bool HasExt(X509* cert, int nid, bool* critical = nullptr) {
  int i = X509_get_ext_by_NID(cert, nid, -1);
  if (i < 0) return false;
  if (critical) *critical = X509_EXTENSION_get_critical(X509_get_ext(cert, i)) == 1;
  return true;
}

std::vector<std::string> SubjectValues(X509* cert, int nid) {
  std::vector<std::string> out;
  X509_NAME* name = X509_get_subject_name(cert);
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  return out;
}

// Verifies `leaf` with the root as the only anchor and the intermediate as the
// only helper, without a host check, so only the chain's own rules (name
// constraints, validity, signatures) decide. Returns the verifier's error code.
int VerifyChain(const LocalCA& ca, X509* leaf) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.RootCert());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  sk_X509_push(untrusted, ca.IntermediateCert());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, untrusted);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  int ok = X509_verify_cert(ctx);
  int code = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return code;
}

class LocalCATest : public ::testing::Test {
 protected:
  std::string dir() const { return state_.path() + "/altls-ca"; }
  std::string file(const std::string& name) const { return dir() + "/" + name; }
  tavro::testing::TempDir state_;
};

TEST_F(LocalCATest, OpensWithNormalisedZonesAndWritesTheLayout) {
  auto ca = MustOpen(state_.path(), {" ULVO. ", "ulvo", "", "rt"});
  ASSERT_TRUE(ca);
  EXPECT_THAT(ca->Zones(), ElementsAre("rt", "ulvo"));
  EXPECT_TRUE(ca->DroppedZones().empty());
  EXPECT_FALSE(ca->Superseded());
  EXPECT_TRUE(ca->NeverInstalled());
  EXPECT_TRUE(ca->NeedsInstall());

  EXPECT_EQ(Mode(dir()), 0700u);
  for (const char* name : {"root.crt", "root.key", "intermediate.crt", "intermediate.key", "ca.json"}) {
    EXPECT_EQ(Mode(file(name)), 0600u) << name;
  }
  EXPECT_THAT(ReadAll(file("root.crt")), StartsWith("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_THAT(ReadAll(file("intermediate.crt")), StartsWith("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_THAT(ReadAll(file("root.key")), StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_THAT(ReadAll(file("intermediate.key")), StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(ReadAll(file("root.crt")), ca->RootPEM());
  EXPECT_EQ(ReadAll(file("ca.json")), "{\n"
                                      "  \"zones\": [\n"
                                      "    \"rt\",\n"
                                      "    \"ulvo\"\n"
                                      "  ],\n"
                                      "  \"root_fingerprint\": \"" +
                                          ca->RootFingerprint() +
                                          "\",\n"
                                          "  \"installed_fingerprint\": \"\"\n"
                                          "}\n");
  // The fingerprint is SHA-256 of the DER, as the openssl tool computes it too.
  EXPECT_EQ(ca->RootFingerprint(), fingerprint(pki::CertDER(ca->RootCert())));
  EXPECT_THAT(ca->RootFingerprint(), ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(RootNickname(ca->RootFingerprint()), "ulvo local root " + ca->RootFingerprint().substr(0, 12));
  // No temporary files are left behind by the atomic writes.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 5);
}

TEST_F(LocalCATest, DefaultZonesAreStoredSorted) {
  auto ca = MustOpen(state_.path(), {"ulvo", "tavro", "rt"});
  EXPECT_THAT(ca->Zones(), ElementsAre("rt", "tavro", "ulvo"));
  EXPECT_THAT(ReadAll(file("ca.json")), HasSubstr("\"rt\",\n    \"tavro\",\n    \"ulvo\""));
}

TEST_F(LocalCATest, CertificateProfiles) {
  auto ca = MustOpen(state_.path(), {"ulvo", "rt"});
  long now = static_cast<long>(time(nullptr));
  for (X509* cert : {ca->RootCert(), ca->IntermediateCert()}) {
    SCOPED_TRACE(SubjectValues(cert, NID_commonName).at(0));
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    EVP_PKEY* key = X509_get0_pubkey(cert);
    char group[64] = {};
    EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_LE(ASN1_STRING_length(X509_get0_serialNumber(cert)), 17);  // ≤ 128 bits (+ sign byte)
    EXPECT_NEAR(Seconds(X509_get0_notBefore(cert)), now - 3600, 60);
    EXPECT_EQ(Seconds(X509_get0_notAfter(cert)) - Seconds(X509_get0_notBefore(cert)), 1825L * 86400 + 3600);
    EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_FALSE(HasExt(cert, NID_ext_key_usage));
    EXPECT_FALSE(HasExt(cert, NID_subject_alt_name));
    BASIC_CONSTRAINTS* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
    ASSERT_TRUE(bc);
    EXPECT_TRUE(bc->ca);
    EXPECT_EQ(bc->pathlen, nullptr);
    BASIC_CONSTRAINTS_free(bc);

    bool critical = false;
    ASSERT_TRUE(HasExt(cert, NID_name_constraints, &critical));
    EXPECT_TRUE(critical);
    auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, nullptr, nullptr));
    ASSERT_TRUE(nc);
    std::vector<std::string> permitted;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
      GENERAL_NAME* gn = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)->base;
      ASSERT_EQ(gn->type, GEN_DNS);
      permitted.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                             ASN1_STRING_length(gn->d.dNSName));
    }
    EXPECT_THAT(permitted, ElementsAre("rt", "ulvo"));
    std::vector<std::pair<int, std::string>> excluded;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->excludedSubtrees); ++i) {
      GENERAL_NAME* gn = sk_GENERAL_SUBTREE_value(nc->excludedSubtrees, i)->base;
      ASN1_STRING* s = gn->type == GEN_IPADD ? gn->d.iPAddress : gn->d.rfc822Name;
      excluded.emplace_back(gn->type,
                            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)));
    }
    EXPECT_THAT(excluded, ElementsAre(std::pair(GEN_IPADD, std::string(8, '\0')),
                                      std::pair(GEN_IPADD, std::string(32, '\0')), std::pair(GEN_EMAIL, std::string())));
    NAME_CONSTRAINTS_free(nc);
  }
  EXPECT_THAT(SubjectValues(ca->RootCert(), NID_commonName), ElementsAre("ulvo local root"));
  EXPECT_THAT(SubjectValues(ca->IntermediateCert(), NID_commonName), ElementsAre("ulvo local intermediate"));
  EXPECT_EQ(X509_check_issued(ca->RootCert(), ca->RootCert()), X509_V_OK);
  EXPECT_EQ(X509_check_issued(ca->RootCert(), ca->IntermediateCert()), X509_V_OK);
  EXPECT_EQ(X509_verify(ca->IntermediateCert(), X509_get0_pubkey(ca->RootCert())), 1);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca->RootCert()), X509_get0_serialNumber(ca->IntermediateCert())),
            0);
}

TEST_F(LocalCATest, LeafProfileAndCredential) {
  auto ca = MustOpen(state_.path(), {"ulvo"});
  auto plain = ca->Issue("A.ulvo.:443");
  ASSERT_TRUE(plain) << plain.error().text();
  X509* leaf = plain->Leaf.get();
  EXPECT_THAT(SubjectValues(leaf, NID_commonName), ElementsAre("a.ulvo"));
  EXPECT_TRUE(SubjectValues(leaf, NID_organizationName).empty());
  EXPECT_TRUE(SubjectValues(leaf, NID_organizationalUnitName).empty());
  EXPECT_EQ(Seconds(X509_get0_notAfter(leaf)) - Seconds(X509_get0_notBefore(leaf)), 25L * 3600);
  EXPECT_EQ(X509_get_key_usage(leaf), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_FALSE(HasExt(leaf, NID_basic_constraints));
  EXPECT_FALSE(HasExt(leaf, NID_name_constraints));
  EXPECT_EQ(X509_check_host(leaf, "a.ulvo", 0, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr), 1);
  ASSERT_EQ(plain->Chain.size(), 2u);
  EXPECT_EQ(plain->Chain[0], pki::CertDER(leaf));
  EXPECT_EQ(plain->Chain[1], pki::CertDER(ca->IntermediateCert()));
  EXPECT_EQ(X509_check_private_key(leaf, plain->Key.get()), 1);
  EXPECT_EQ(VerifyChain(*ca, leaf), X509_V_OK);

  auto noted = ca->IssueNoted("b.ulvo", LeafNote{"Tavro: checked", {"unit one", "unit two"}});
  ASSERT_TRUE(noted);
  EXPECT_THAT(SubjectValues(noted->Leaf.get(), NID_organizationName), ElementsAre("Tavro: checked"));
  EXPECT_THAT(SubjectValues(noted->Leaf.get(), NID_organizationalUnitName), ElementsAre("unit one", "unit two"));
  // Each issue is a fresh key.
  EXPECT_NE(EVP_PKEY_eq(noted->Key.get(), plain->Key.get()), 1);

  // The credential loads into a TLS context and connection as a server uses it,
  // with the intermediate as the chain.
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  EXPECT_FALSE(plain->UseIn(tls));
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get0_chain_certs(tls, &chain);
  ASSERT_EQ(sk_X509_num(chain), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), ca->IntermediateCert()), 0);
  SSL* conn = SSL_new(tls);
  EXPECT_FALSE(noted->UseIn(conn));
  EXPECT_EQ(X509_cmp(SSL_get_certificate(conn), noted->Leaf.get()), 0);
  SSL_free(conn);
  SSL_CTX_free(tls);
  EXPECT_THAT(plain->ChainPEM(), StartsWith("-----BEGIN CERTIFICATE-----"));
  EXPECT_THAT(plain->KeyPEM(), StartsWith("-----BEGIN PRIVATE KEY-----"));
}

// The name constraints, proven by OpenSSL's verifier rather than by reading
// our own fields back: a leaf for a zone name passes; a leaf for an internet
// name or an IP address, signed by the same intermediate, does not.
TEST_F(LocalCATest, NameConstraintsHoldAgainstForgedLeaves) {
  auto ca = MustOpen(state_.path(), {"ulvo"});
  pki::KeyPtr interKey = ReadKey(file("intermediate.key"));
  ASSERT_TRUE(interKey);
  X509* inter = ca->IntermediateCert();

  auto inZone = ForgeLeaf(inter, interKey.get(), {"a.ulvo", {"a.ulvo"}});
  EXPECT_EQ(VerifyChain(*ca, inZone.get()), X509_V_OK);

  auto internet = ForgeLeaf(inter, interKey.get(), {"example.com", {"example.com"}});
  EXPECT_EQ(VerifyChain(*ca, internet.get()), X509_V_ERR_PERMITTED_VIOLATION);

  auto lookalike = ForgeLeaf(inter, interKey.get(), {"a.ulvo.evil", {"a.ulvo.evil"}});
  EXPECT_EQ(VerifyChain(*ca, lookalike.get()), X509_V_ERR_PERMITTED_VIOLATION);

  auto ip = ForgeLeaf(inter, interKey.get(), {"a.ulvo", {"a.ulvo"}, {"127.0.0.1"}});
  EXPECT_EQ(VerifyChain(*ca, ip.get()), X509_V_ERR_EXCLUDED_VIOLATION);
  auto ip6 = ForgeLeaf(inter, interKey.get(), {"a.ulvo", {"a.ulvo"}, {"::1"}});
  EXPECT_EQ(VerifyChain(*ca, ip6.get()), X509_V_ERR_EXCLUDED_VIOLATION);

  // AcceptsLeaf runs the same verifier: the in-zone forgery with an IP is refused.
  Error err = ca->AcceptsLeaf(pki::CertDER(ip.get()), "a.ulvo", Clock::now());
  EXPECT_THAT(err.text(), StartsWith("this device's authority did not issue that certificate: "));
}

TEST_F(LocalCATest, AcceptsLeaf) {
  auto ca = MustOpen(state_.path(), {"ulvo"});
  auto leaf = ca->Issue("a.ulvo");
  ASSERT_TRUE(leaf);
  const std::string der = leaf->Chain[0];
  tavro::testing::TempDir otherState;
  auto other = MustOpen(otherState.path(), {"ulvo"});
  auto foreign = other->Issue("a.ulvo");
  ASSERT_TRUE(foreign);
  pki::KeyPtr interKey = ReadKey(file("intermediate.key"));
  auto clientOnly = ForgeLeaf(ca->IntermediateCert(), interKey.get(), {"a.ulvo", {"a.ulvo"}, {}, "clientAuth"});
  auto now = Clock::now();

  struct Case {
    const char* what;
    std::string der;
    std::string host;
    Clock::time_point when;
    std::string want;  // empty: accepted; else a prefix of the error text
  };
  const Case cases[] = {
      {"accepted", der, "a.ulvo", now, ""},
      {"host normalised", der, " A.ULVO.:443 ", now, ""},
      {"empty certificate, empty host", "", "", now, "no certificate was presented"},
      {"garbage", "\x30\x03garbage", "a.ulvo", now, "the certificate does not parse: "},
      {"trailing bytes", der + "x", "a.ulvo", now, "the certificate does not parse: "},
      {"no host", der, "  ", now, "no host to check the certificate against"},
      {"outside zones", der, "example.com", now, "example.com is outside the zones this device's authority covers"},
      {"other host in zone", der, "b.ulvo", now, "this device's authority did not issue that certificate: "},
      {"expired", der, "a.ulvo", now + std::chrono::hours(26),
       "this device's authority did not issue that certificate: certificate has expired"},
      {"not yet valid", der, "a.ulvo", now - std::chrono::hours(2),
       "this device's authority did not issue that certificate: certificate is not yet valid"},
      {"another authority", foreign->Chain[0], "a.ulvo", now,
       "this device's authority did not issue that certificate: "},
      {"not for servers", pki::CertDER(clientOnly.get()), "a.ulvo", now,
       "this device's authority did not issue that certificate: unsuitable certificate purpose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = ca->AcceptsLeaf(c.der, c.host, c.when);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_THAT(err.text(), StartsWith(c.want));
    }
  }
  EXPECT_EQ(ca->AcceptsLeaf("", "", now).text(), "no certificate was presented");
}

TEST_F(LocalCATest, Covers) {
  auto ca = MustOpen(state_.path(), {"ulvo", "rt"});
  struct {
    const char* name;
    bool want;
  } cases[] = {{"Shop.ULVO.:443", true}, {"ulvo", true},     {"a.b.rt", true},       {"ulvox", false},
               {"x.ulvo.evil", false},   {"xulvo", false},   {"", false},            {"  ", false},
               {"[::1]:443", false},     {"rt.com", false},  {"a.rt:8443", true}};
  for (const auto& c : cases) EXPECT_EQ(ca->Covers(c.name), c.want) << c.name;
}

TEST_F(LocalCATest, IssueOutsideZonesIsNotCovered) {
  auto ca = MustOpen(state_.path(), {"ulvo", "rt"});
  auto leaf = ca->Issue("Example.COM:443");
  ASSERT_FALSE(leaf);
  EXPECT_TRUE(base::Is(leaf.error(), ErrNotCovered));
  EXPECT_EQ(leaf.error().text(),
            "altls: name is outside the permitted zones: \"example.com\" is outside the permitted zones [rt ulvo]");
  EXPECT_TRUE(base::Is(ca->Issue("").error(), ErrNotCovered));
}

TEST_F(LocalCATest, RefusesToOpenWithoutZones) {
  auto none = OpenLocalCA(state_.path(), {" ", "..", ""});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoZones));
  EXPECT_EQ(none.error().text(), "altls: refusing to create a certificate authority with no permitted zones");

  auto suffixes = OpenLocalCA(state_.path(), {"com", "example.org"});
  ASSERT_FALSE(suffixes);
  EXPECT_TRUE(base::Is(suffixes.error(), ErrNoZones));
  EXPECT_THAT(suffixes.error().text(),
              StartsWith("altls: refusing to create a certificate authority with no permitted zones: public-suffix "
                         "filter: dropped com (refused: com is a public suffix"));
  EXPECT_THAT(suffixes.error().text(), HasSubstr("example.org (refused: org is a public suffix"));
  EXPECT_FALSE(fs::exists(dir())) << "nothing is created for a refused zone list";
}

TEST_F(LocalCATest, DropsPublicSuffixZones) {
  auto ca = MustOpen(state_.path(), {"ulvo", "example.com"});
  EXPECT_THAT(ca->Zones(), ElementsAre("ulvo"));
  ASSERT_EQ(ca->DroppedZones().size(), 1u);
  EXPECT_EQ(ca->DroppedZones()[0].Zone, "example.com");
  EXPECT_EQ(ca->DroppedZones()[0].Suffix, "com");
  EXPECT_FALSE(ca->Covers("a.example.com"));
}

TEST_F(LocalCATest, DirectoryThatCannotBeCreated) {
  WriteAll(state_.path() + "/file", "x");
  auto ca = OpenLocalCA(state_.path() + "/file/state", {"ulvo"});
  ASSERT_FALSE(ca);
  EXPECT_THAT(ca.error().text(), StartsWith("altls: ca directory: mkdir "));
}

TEST_F(LocalCATest, ReopeningWithTheSameZonesKeepsTheRoot) {
  auto first = MustOpen(state_.path(), {"ulvo", "rt"});
  std::string fp = first->RootFingerprint();
  std::string key = ReadAll(file("root.key"));
  auto again = MustOpen(state_.path(), {"RT", " ulvo."});
  EXPECT_EQ(again->RootFingerprint(), fp);
  EXPECT_FALSE(again->Superseded());
  EXPECT_EQ(ReadAll(file("root.key")), key);
  EXPECT_EQ(again->SPKIHashes(), first->SPKIHashes());
  // Leaves from the reopened authority chain to the same root.
  auto leaf = again->Issue("x.rt");
  ASSERT_TRUE(leaf);
  EXPECT_FALSE(first->AcceptsLeaf(leaf->Chain[0], "x.rt", Clock::now()));
}

// What the process log received while `fn` ran.
std::string LoggedDuring(const std::function<void()>& fn) {
  std::FILE* f = std::tmpfile();
  base::SetLogOutput(f);
  fn();
  base::SetLogOutput(nullptr);
  std::string out(static_cast<size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  out.resize(std::fread(out.data(), 1, out.size(), f));
  std::fclose(f);
  return out;
}

TEST_F(LocalCATest, ADamagedAuthorityStartsAfreshWithAWarningNamingTheOldRoot) {
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* why;
  };
  const Case cases[] = {
      {"ca.json unparsable", [this] { WriteAll(file("ca.json"), "{not json"); },
       "(ca.json does not parse)"},
      {"ca.json gone", [this] { std::filesystem::remove(file("ca.json")); }, "(ca.json is missing)"},
      {"root key damaged", [this] { WriteAll(file("root.key"), "garbage"); },
       "(the root: altls: root.key is not PEM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir());
    std::string oldFp;
    std::string quiet = LoggedDuring([&] { oldFp = MustOpen(state_.path(), {"ulvo"})->RootFingerprint(); });
    EXPECT_EQ(quiet, "") << "a new directory is no damage";
    c.damage();
    std::string newFp;
    std::string log = LoggedDuring([&] { newFp = MustOpen(state_.path(), {"ulvo"})->RootFingerprint(); });
    EXPECT_NE(newFp, oldFp);
    EXPECT_THAT(log, HasSubstr("ulvo-internet WARN: the local authority in \"" + dir() + "\" is damaged " + c.why));
    EXPECT_THAT(log, HasSubstr("the old root with fingerprint " + oldFp + " is no longer tracked"));
    // Reopening the new authority is quiet again.
    EXPECT_EQ(LoggedDuring([&] { MustOpen(state_.path(), {"ulvo"}); }), "");
  }
}

TEST_F(LocalCATest, ZoneChangeRegeneratesAndRecordsTheSupersededRoot) {
  auto first = MustOpen(state_.path(), {"ulvo"});
  ASSERT_FALSE(first->MarkInstalled());
  std::string oldFp = first->RootFingerprint();
  std::string oldPEM = first->RootPEM();
  std::string oldRootKey = ReadAll(file("root.key"));
  std::string oldInterKey = ReadAll(file("intermediate.key"));

  auto second = MustOpen(state_.path(), {"ulvo", "rt"});
  EXPECT_NE(second->RootFingerprint(), oldFp);
  ASSERT_TRUE(second->Superseded());
  EXPECT_EQ(second->Superseded()->Fingerprint, oldFp);
  EXPECT_EQ(second->Superseded()->Subject, "ulvo local root");
  EXPECT_EQ(second->Superseded()->PEM, oldPEM);
  EXPECT_NE(ReadAll(file("root.key")), oldRootKey);
  EXPECT_NE(ReadAll(file("intermediate.key")), oldInterKey);
  EXPECT_TRUE(second->NeverInstalled());
  EXPECT_TRUE(second->NeedsInstall());
  EXPECT_THAT(ReadAll(file("ca.json")), HasSubstr("\"installed_fingerprint\": \"\""));
  // The old authority's leaves no longer verify against the new one.
  auto oldLeaf = first->Issue("a.ulvo");
  EXPECT_TRUE(second->AcceptsLeaf(oldLeaf->Chain[0], "a.ulvo", Clock::now()));
}

TEST_F(LocalCATest, InstallationMark) {
  auto ca = MustOpen(state_.path(), {"ulvo"});
  EXPECT_EQ(ca->InstalledMark(), std::optional<std::string>(""));

  ASSERT_FALSE(ca->MarkInstalled());
  EXPECT_FALSE(ca->NeedsInstall());
  EXPECT_FALSE(ca->NeverInstalled());
  EXPECT_THAT(ReadAll(file("ca.json")), HasSubstr("\"installed_fingerprint\": \"" + ca->RootFingerprint() + "\""));
  EXPECT_EQ(Mode(file("ca.json")), 0600u);
  auto loaded = LoadLocalCA(state_.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->InstalledMark(), ca->RootFingerprint());

  ASSERT_FALSE(ca->MarkRemoved());
  EXPECT_TRUE(ca->NeverInstalled());
  EXPECT_EQ((*LoadLocalCA(state_.path()))->InstalledMark(), std::optional<std::string>(""));

  // Another root's fingerprint recorded: needs install, but was installed once.
  std::string json = ReadAll(file("ca.json"));
  json.replace(json.find("\"installed_fingerprint\": \"\""), 27,
               "\"installed_fingerprint\": \"" + std::string(64, 'a') + "\"");
  WriteAll(file("ca.json"), json);
  auto other = MustOpen(state_.path(), {"ulvo"});
  EXPECT_TRUE(other->NeedsInstall());
  EXPECT_FALSE(other->NeverInstalled());

  // A null mark means unknown: neither question is answered yes.
  WriteAll(file("ca.json"), "{\"zones\": [\"ulvo\"], \"root_fingerprint\": \"x\", \"installed_fingerprint\": null}");
  auto unknown = MustOpen(state_.path(), {"ulvo"});
  EXPECT_EQ(unknown->RootFingerprint(), ca->RootFingerprint());
  EXPECT_FALSE(unknown->InstalledMark());
  EXPECT_FALSE(unknown->NeedsInstall());
  EXPECT_FALSE(unknown->NeverInstalled());
  // Reopening keeps the unknown mark as it is.
  auto missingKey = MustOpen(state_.path(), {"ulvo"});
  EXPECT_FALSE(missingKey->InstalledMark());

  // A failed save still changes the mark in memory and reports the error.
  fs::remove(file("ca.json"));
  fs::create_directory(file("ca.json"));
  Error err = unknown->MarkInstalled();
  EXPECT_TRUE(err);
  EXPECT_EQ(unknown->InstalledMark(), unknown->RootFingerprint());
}

TEST_F(LocalCATest, MarkIsSafeUnderConcurrentUse) {
  auto ca = MustOpen(state_.path(), {"ulvo"});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) {
      EXPECT_FALSE(i % 2 ? ca->MarkRemoved() : ca->MarkInstalled());
    }
    stop = true;
  });
  while (!stop) {
    auto mark = ca->InstalledMark();
    ASSERT_TRUE(mark);
    EXPECT_TRUE(mark->empty() || *mark == ca->RootFingerprint());
    auto leaf = ca->Issue("c.ulvo");
    ASSERT_TRUE(leaf);
  }
  writer.join();
  auto loaded = LoadLocalCA(state_.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->InstalledMark(), std::optional<std::string>(""));
}

// A damaged or partial directory counts as no state: a fresh authority is
// generated without a superseded record, and LoadLocalCA finds nothing.
TEST_F(LocalCATest, DamagedDirectoriesAreRegenerated) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> damage;
  };
  const Case cases[] = {
      {"missing intermediate.key", [](const std::string& d) { fs::remove(d + "/intermediate.key"); }},
      {"missing root.crt", [](const std::string& d) { fs::remove(d + "/root.crt"); }},
      {"missing ca.json", [](const std::string& d) { fs::remove(d + "/ca.json"); }},
      {"garbage root.crt", [](const std::string& d) { WriteAll(d + "/root.crt", "not a certificate\n"); }},
      {"garbage inside PEM", [](const std::string& d) {
         WriteAll(d + "/root.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
       }},
      {"key block of garbage", [](const std::string& d) {
         WriteAll(d + "/root.key", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
       }},
      {"empty key file", [](const std::string& d) { WriteAll(d + "/intermediate.key", ""); }},
      {"ca.json not JSON", [](const std::string& d) { WriteAll(d + "/ca.json", "{\"zones\": [\"ulvo\""); }},
      {"ca.json an array", [](const std::string& d) { WriteAll(d + "/ca.json", "[\"ulvo\"]"); }},
      {"zones a string", [](const std::string& d) { WriteAll(d + "/ca.json", "{\"zones\": \"ulvo\"}"); }},
      {"zone a number", [](const std::string& d) { WriteAll(d + "/ca.json", "{\"zones\": [1]}"); }},
      {"mark a number", [](const std::string& d) {
         WriteAll(d + "/ca.json", "{\"zones\": [\"ulvo\"], \"installed_fingerprint\": 5}");
       }},
      {"fingerprint an object", [](const std::string& d) {
         WriteAll(d + "/ca.json", "{\"zones\": [\"ulvo\"], \"root_fingerprint\": {}}");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tavro::testing::TempDir state;
    std::string d = state.path() + "/altls-ca";
    auto first = MustOpen(state.path(), {"ulvo"});
    ASSERT_FALSE(first->MarkInstalled());
    c.damage(d);
    auto loaded = LoadLocalCA(state.path());
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    auto again = MustOpen(state.path(), {"ulvo"});
    ASSERT_TRUE(again);
    EXPECT_NE(again->RootFingerprint(), first->RootFingerprint());
    EXPECT_FALSE(again->Superseded());
    EXPECT_TRUE(again->NeverInstalled());
    for (const char* name : {"root.crt", "root.key", "intermediate.crt", "intermediate.key", "ca.json"}) {
      EXPECT_EQ(Mode(d + "/" + name), 0600u) << name;
    }
    auto leaf = again->Issue("a.ulvo");
    ASSERT_TRUE(leaf);
    EXPECT_FALSE(again->AcceptsLeaf(leaf->Chain[0], "a.ulvo", Clock::now()));
  }
}

// A key file left readable by others (by hand, or by an older program) is
// replaced by a private one, never rewritten in place.
TEST_F(LocalCATest, KeyFilesNeverStayReadableByOthers) {
  fs::create_directories(dir());
  WriteAll(file("root.key"), "old");
  fs::permissions(file("root.key"), fs::perms(0644));
  auto ca = MustOpen(state_.path(), {"ulvo"});
  EXPECT_EQ(Mode(file("root.key")), 0600u);
  EXPECT_THAT(ReadAll(file("root.key")), StartsWith("-----BEGIN EC PRIVATE KEY-----"));
}

// A working authority whose keys were left readable by others (0644 after a
// copy, say) goes on with the same root, its keys narrowed to 0600, and says
// so.
TEST_F(LocalCATest, KeysReadableByOthersAreNarrowedWithAWarning) {
  const std::string fp = MustOpen(state_.path(), {"ulvo"})->RootFingerprint();
  fs::permissions(file("root.key"), fs::perms(0644));
  fs::permissions(file("intermediate.key"), fs::perms(0640));
  std::string log = LoggedDuring([&] { EXPECT_EQ(MustOpen(state_.path(), {"ulvo"})->RootFingerprint(), fp); });
  EXPECT_EQ(Mode(file("root.key")), 0600u);
  EXPECT_EQ(Mode(file("intermediate.key")), 0600u);
  EXPECT_THAT(log, HasSubstr("ulvo-internet WARN: the private key " + file("root.key") +
                             " was readable by others (mode 0644) — it is now readable only by you (0600)"));
  EXPECT_THAT(log, HasSubstr(file("intermediate.key") + " was readable by others (mode 0640)"));
}

// An authority another user could have written is neither used nor replaced:
// opening it fails with the reason, and its files stay as they are. As root
// here: the other user is nobody.
TEST_F(LocalCATest, AnAuthorityAnotherUserCouldHaveWrittenIsRefused) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string why;
  };
  const Case cases[] = {
      {"the directory of another user", [this] { ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0); },
       dir() + " is owned by another user (uid 65534)"},
      {"a directory others may write", [this] { fs::permissions(dir(), fs::perms(0777)); },
       dir() + " is writable by others (mode 0777)"},
      {"a state directory others may write", [this] { fs::permissions(state_.path(), fs::perms(0777)); },
       state_.path() + " is writable by others (mode 0777)"},
      {"a key of another user", [this] { ASSERT_EQ(::chown(file("root.key").c_str(), 65534, 65534), 0); },
       file("root.key") + " is owned by another user (uid 65534)"},
      {"a key others may write", [this] { fs::permissions(file("intermediate.key"), fs::perms(0666)); },
       file("intermediate.key") + " is writable by others (mode 0666)"},
      {"ca.json of another user", [this] { ASSERT_EQ(::chown(file("ca.json").c_str(), 65534, 65534), 0); },
       file("ca.json") + " is owned by another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    fs::permissions(state_.path(), fs::perms(0700));
    MustOpen(state_.path(), {"ulvo"});
    const std::string key = ReadAll(file("root.key"));
    c.plant();
    auto opened = OpenLocalCA(state_.path(), {"ulvo"});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "the local authority is refused: " + c.why +
                                         " — its files must belong to you and be writable only by you");
    auto loaded = LoadLocalCA(state_.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), opened.error().text());
    EXPECT_EQ(ReadAll(file("root.key")), key) << "the authority was replaced";
  }
}

TEST_F(LocalCATest, LoadLocalCA) {
  auto nothing = LoadLocalCA(state_.path());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_FALSE(fs::exists(dir()));

  auto ca = MustOpen(state_.path(), {"ulvo", "example.com"});
  auto loaded = LoadLocalCA(state_.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_THAT((*loaded)->Zones(), ElementsAre("ulvo"));
  EXPECT_TRUE((*loaded)->DroppedZones().empty());
  EXPECT_FALSE((*loaded)->Superseded());
  EXPECT_EQ((*loaded)->RootFingerprint(), ca->RootFingerprint());
  EXPECT_EQ((*loaded)->InstalledMark(), std::optional<std::string>(""));
}

TEST_F(LocalCATest, SPKIHashes) {
  auto ca = MustOpen(state_.path(), {"ulvo"});
  auto hashes = ca->SPKIHashes();
  ASSERT_EQ(hashes.size(), 2u);
  std::vector<std::string> want;
  for (X509* cert : {ca->RootCert(), ca->IntermediateCert()}) {
    // Computed independently: the public key's DER, hashed and Base64-encoded by BIO.
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
    unsigned char md[32];
    SHA256(der, static_cast<size_t>(n), md);
    OPENSSL_free(der);
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO_push(b64, mem);
    BIO_write(b64, md, 32);
    (void)BIO_flush(b64);
    char* text = nullptr;
    long len = BIO_get_mem_data(mem, &text);
    want.emplace_back(text, static_cast<size_t>(len));
    BIO_free_all(b64);
  }
  EXPECT_EQ(hashes, want);
  EXPECT_EQ(hashes[0].size(), 44u);
  EXPECT_NE(hashes[0], hashes[1]);
}

TEST_F(LocalCATest, RemoveDeletesTheFilesAndToleratesMissingOnes) {
  auto ca = MustOpen(state_.path(), {"ulvo"});
  std::string fp = ca->RootFingerprint();
  EXPECT_FALSE(ca->Remove());
  EXPECT_TRUE(fs::exists(dir()));
  EXPECT_TRUE(fs::is_empty(dir()));
  EXPECT_FALSE(ca->Remove());
  EXPECT_TRUE(ca->Covers("a.ulvo"));  // the object in memory stays usable
  auto fresh = MustOpen(state_.path(), {"ulvo"});
  EXPECT_NE(fresh->RootFingerprint(), fp);
  EXPECT_FALSE(fresh->Superseded());

  // A file that cannot be deleted is reported; the others are still removed.
  fs::remove(file("ca.json"));
  fs::create_directory(file("ca.json"));
  WriteAll(file("ca.json") + "/keep", "x");
  Error err = fresh->Remove();
  EXPECT_THAT(err.text(), HasSubstr("ca.json"));
  EXPECT_FALSE(fs::exists(file("root.key")));
  EXPECT_FALSE(fs::exists(file("intermediate.crt")));
}

TEST(NormaliseZones, Cases) {
  EXPECT_THAT(normaliseZones({" ULVO. ", "ulvo", "", "rt", "..x..", "\tRT\n"}), ElementsAre("rt", "ulvo", "x"));
  EXPECT_TRUE(normaliseZones({}).empty());
  EXPECT_TRUE(sameZones({"Ulvo", "rt"}, {"rt.", "ulvo", "ULVO"}));
  EXPECT_FALSE(sameZones({"ulvo"}, {"ulvo", "rt"}));
  EXPECT_THAT(normaliseZones({"b", "B", "a", "Z"}), ElementsAre("a", "b", "z"));
}

TEST(SerialNumber, IsRandom) {
  auto a = serialNumber();
  auto b = serialNumber();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tavro::altls
